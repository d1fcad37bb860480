#include "publishing/sftp_client.h"

#include "publishing/sftp_failures.h"

#include "core/atomic_file.h"
#include "core/io_errors.h"
#include "core/posix_file.h"

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace brennic::publishing {

namespace {

// A fixed preference list, so that the negotiated host-key type, and with it
// the fingerprint, is the same for the connection test and every upload.
constexpr const char* HOSTKEY_ALGORITHMS =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256";

constexpr const char* NO_HOSTKEY_TEXT =
    "Aún no se ha aceptado la clave del servidor: abre «Configurar SFTP…» y prueba la conexión.";

constexpr std::size_t CHUNK = 32768;

struct SessionCloser {
    void operator()(ssh_session s) const
    {
        ssh_disconnect(s);
        ssh_free(s);
    }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionCloser>;

// The cause in Spanish, then the layer's own text of the last failure.
std::string layer_failure(ssh_session s, SftpStage stage, const std::string& context = {})
{
    const char* e = s ? ssh_get_error(s) : nullptr;
    return sftp_failure_text(stage, (e && *e) ? std::string(e) : std::string(), context);
}

// Transport with key exchange done; no authentication yet. No SSH config or
// known-hosts file is read.
SessionPtr connect_transport(const std::string& host, int port, int timeout, const std::string& user = {})
{
    SessionPtr s(ssh_new());
    if (!s)
        throw SftpError("No se ha podido crear la sesión SSH.");
    bool process_config = false;
    unsigned int uport = static_cast<unsigned int>(port);
    long secs = timeout;
    ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &process_config);
    ssh_options_set(s.get(), SSH_OPTIONS_HOST, host.c_str());
    ssh_options_set(s.get(), SSH_OPTIONS_PORT, &uport);
    ssh_options_set(s.get(), SSH_OPTIONS_TIMEOUT, &secs);
    ssh_options_set(s.get(), SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(s.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    if (ssh_options_set(s.get(), SSH_OPTIONS_HOSTKEYS, HOSTKEY_ALGORITHMS) != SSH_OK)
        throw SftpError(layer_failure(s.get(), SftpStage::Connect));
    // After the host: a "user@" in the host text must not choose the user.
    if (!user.empty())
        ssh_options_set(s.get(), SSH_OPTIONS_USER, user.c_str());
    if (ssh_connect(s.get()) != SSH_OK)
        throw SftpError(layer_failure(s.get(), SftpStage::Connect));
    return s;
}

std::string base64_unpadded(const unsigned char* data, std::size_t n)
{
    static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < n; i += 3) {
        std::uint32_t v = std::uint32_t(data[i]) << 16;
        if (i + 1 < n)
            v |= std::uint32_t(data[i + 1]) << 8;
        if (i + 2 < n)
            v |= data[i + 2];
        out += A[(v >> 18) & 63];
        out += A[(v >> 12) & 63];
        if (i + 1 < n)
            out += A[(v >> 6) & 63];
        if (i + 2 < n)
            out += A[v & 63];
    }
    return out;
}

std::string server_fingerprint(ssh_session s)
{
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(s, &key) != SSH_OK)
        throw SftpError(layer_failure(s, SftpStage::Connect, "El servidor no ha presentado su clave. "));
    unsigned char* hash = nullptr;
    std::size_t len = 0;
    const int rc = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len);
    ssh_key_free(key);
    if (rc != 0)
        throw SftpError("No se puede calcular la huella de la clave del servidor.");
    std::string fp = "SHA256:" + base64_unpadded(hash, len);
    ssh_clean_pubkey_hash(&hash);
    return fp;
}

bool is_file_status(int code)
{
    switch (code) {
    case SSH_FX_NO_SUCH_FILE:
    case SSH_FX_PERMISSION_DENIED:
    case SSH_FX_FAILURE:
    case SSH_FX_NO_SUCH_PATH:
    case SSH_FX_FILE_ALREADY_EXISTS:
    case SSH_FX_WRITE_PROTECT:
    case SSH_FX_NO_MEDIA:
        return true;
    default:
        return false;
    }
}

const char* status_text(int code)
{
    switch (code) {
    case SSH_FX_NO_SUCH_FILE:
    case SSH_FX_NO_SUCH_PATH:
        return "no existe";
    case SSH_FX_PERMISSION_DENIED:
    case SSH_FX_WRITE_PROTECT:
        return "permiso denegado";
    case SSH_FX_FILE_ALREADY_EXISTS:
        return "ya existe";
    default:
        return "el servidor ha rechazado la operación";
    }
}

void put_u32(std::vector<unsigned char>& b, std::uint32_t v)
{
    b.push_back(static_cast<unsigned char>(v >> 24));
    b.push_back(static_cast<unsigned char>(v >> 16));
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}

void put_string(std::vector<unsigned char>& b, const std::string& s)
{
    put_u32(b, static_cast<std::uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}

std::uint32_t get_u32(const unsigned char* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Reads exactly n bytes of the channel, looking every `slice_ms` whether to
// give up; false on a closed channel or once `give_up` says so.
bool read_exact(ssh_channel ch, unsigned char* dst, std::size_t n, int slice_ms, const std::function<bool()>& give_up)
{
    while (n > 0) {
        const int got = ssh_channel_read_timeout(ch, dst, static_cast<std::uint32_t>(n), 0, slice_ms);
        if (got < 0 || (got == 0 && (ssh_channel_is_eof(ch) || give_up())))
            return false;
        if (got == 0)
            continue;
        dst += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// The folder that holds `path`: "." for a bare name, "/" at the root.
std::string parent_of(const std::string& path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const auto cut = p.find_last_of('/');
    if (cut == std::string::npos)
        return ".";
    return cut == 0 ? "/" : p.substr(0, cut);
}

RemoteStat remote_stat(const sftp_attributes_struct* a)
{
    RemoteStat st;
    st.is_dir = a->type == SSH_FILEXFER_TYPE_DIRECTORY;
    st.is_file = a->type == SSH_FILEXFER_TYPE_REGULAR;
    st.size = a->size;
    if (a->flags & SSH_FILEXFER_ATTR_ACMODTIME)
        st.mtime = static_cast<std::int64_t>(a->mtime);
    return st;
}

// `name` followed by "." and the sixteen hexadecimal digits of one upload's
// temporary, then ".part".
bool is_part_of(const std::string& entry, const std::string& name)
{
    constexpr std::size_t HEX_LEN = 16;
    const std::string suffix = ".part";
    if (entry.size() != name.size() + 1 + HEX_LEN + suffix.size() || entry.compare(0, name.size(), name) != 0 ||
        entry[name.size()] != '.' || entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    return std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(name.size() + 1),
                       entry.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Said after a failed move once the file it was to replace is gone.
std::string replaced_away(const std::string& to)
{
    return " El archivo anterior «" + to + "» ya se había borrado para dejarle sitio.";
}

// Sixteen hexadecimal digits from the system's random source.
std::string unique_hex()
{
    std::random_device rd;
    static const char* HEX = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t v = rd();
        for (int k = 0; k < 4; ++k)
            s += HEX[(v >> (4 * k)) & 15];
    }
    return s;
}

}  // namespace

bool SftpFileError::missing() const
{
    return status_ == SSH_FX_NO_SUCH_FILE || status_ == SSH_FX_NO_SUCH_PATH;
}

bool SftpFileError::denied() const
{
    return status_ == SSH_FX_PERMISSION_DENIED || status_ == SSH_FX_WRITE_PROTECT;
}

PassphraseRequired::PassphraseRequired() : UserError("La clave privada está cifrada: hace falta su frase de paso.") {}

PrivateKey::PrivateKey(ssh_key_struct* key) : key_(key, [](ssh_key_struct* k) { ssh_key_free(k); }) {}

namespace {

// Bytes of the connection that the server has acknowledged, plus those it
// has sent; none where the socket does not tell (not TCP).
std::optional<std::uint64_t> bytes_moved(int fd)
{
    tcp_info info{};
    socklen_t len = sizeof info;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return std::nullopt;
    return info.tcpi_bytes_acked + info.tcpi_bytes_received;
}

}  // namespace

// libssh waits without end for an SFTP reply once logged in. The watch
// bounds each wait: when a request has had no answer and no byte of the
// connection has moved for `limit`, it shuts the socket down from its own
// thread, which ends libssh's wait with an error on the caller's thread. It holds a duplicate of the socket, so the
// descriptor it shuts down is never one reused by someone else.
// Bytes a connection must move within one reply wait to count as a transfer
// under way: a link of 70 B/s does at 60 s, keep-alives (about 90 bytes each)
// unless sent more than once a second.
constexpr std::uint64_t REPLY_WAIT_MIN_BYTES = 4096;

class ReplyWatch {
public:
    ReplyWatch(int fd, std::chrono::milliseconds limit) : fd_(fd >= 0 ? ::dup(fd) : -1), limit_(limit)
    {
        thread_ = std::thread([this] { run(); });
    }
    ~ReplyWatch()
    {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    ReplyWatch(const ReplyWatch&) = delete;
    ReplyWatch& operator=(const ReplyWatch&) = delete;

    // A request starts, or a reply moved on: the wait counts from now.
    void arm()
    {
        {
            std::lock_guard lock(m_);
            deadline_ = std::chrono::steady_clock::now() + limit_;
        }
        cv_.notify_all();
    }
    void disarm()
    {
        std::lock_guard lock(m_);
        deadline_.reset();
    }
    bool fired() const { return fired_; }
    long long seconds() const { return std::chrono::duration_cast<std::chrono::seconds>(limit_).count(); }

private:
    void run()
    {
        // Often enough that a stall is seen soon after the limit.
        const auto poll = std::clamp(limit_ / 8, std::chrono::milliseconds(100), std::chrono::milliseconds(1000));
        std::unique_lock lock(m_);
        while (!stop_) {
            if (!deadline_) {
                cv_.wait(lock);
                continue;
            }
            cv_.wait_until(lock, std::min(*deadline_, std::chrono::steady_clock::now() + poll));
            if (stop_ || !deadline_)
                continue;
            // A slow link is no silent server: while bytes still go out or
            // come in, the wait starts again. Keep-alives of a server whose
            // SFTP side hangs move a few dozen bytes now and then; a transfer
            // must move more than they do within one wait.
            const std::optional<std::uint64_t> moved = bytes_moved(fd_);
            if (moved && (!moved_ || *moved < *moved_)) {
                moved_ = moved;
            } else if (moved && *moved - *moved_ >= REPLY_WAIT_MIN_BYTES) {
                moved_ = moved;
                deadline_ = std::chrono::steady_clock::now() + limit_;
                continue;
            }
            if (std::chrono::steady_clock::now() >= *deadline_) {
                fired_ = true;
                deadline_.reset();
                if (fd_ >= 0)
                    ::shutdown(fd_, SHUT_RDWR);
            }
        }
    }

    int fd_;
    std::chrono::milliseconds limit_;
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::optional<std::uint64_t> moved_;
    bool stop_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

namespace {

// Arms the watch for one request and disarms it on every way out.
struct Armed {
    explicit Armed(ReplyWatch* w) : watch(w)
    {
        if (watch)
            watch->arm();
    }
    ~Armed()
    {
        if (watch)
            watch->disarm();
    }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
    ReplyWatch* watch;
};

}  // namespace

SftpConnection::SftpConnection(ssh_session_struct* session, sftp_session_struct* sftp,
                               std::unique_ptr<ReplyWatch> watch)
    : session_(session), sftp_(sftp), watch_(std::move(watch))
{
}

SftpConnection::SftpConnection(SftpConnection&& other) noexcept
    : session_(other.session_), sftp_(other.sftp_), watch_(std::move(other.watch_))
{
    other.session_ = nullptr;
    other.sftp_ = nullptr;
}

SftpConnection::~SftpConnection()
{
    {
        // Closing sends to the server too: bounded like any request.
        Armed a(watch_.get());
        if (sftp_)
            sftp_free(sftp_);
        if (session_) {
            ssh_disconnect(session_);
            ssh_free(session_);
        }
    }
    watch_.reset();
}

int SftpConnection::reply_ms() const
{
    return static_cast<int>(watch_ ? watch_->seconds() * 1000 : SFTP_REPLY_TIMEOUT * 1000);
}

void SftpConnection::touch()
{
    if (watch_)
        watch_->arm();
}

std::string SftpConnection::no_reply_text(const std::string& what, const std::string& path) const
{
    return "El servidor ha dejado de responder: ninguna respuesta en " + std::to_string(watch_->seconds()) +
           " s. Detalle: SFTP: " + what + " «" + path + "».";
}

void SftpConnection::fail(const std::string& what, const std::string& path, int code)
{
    if (watch_ && watch_->fired())
        throw SftpError(no_reply_text(what, path));
    if (code < 0)
        code = sftp_get_error(sftp_);
    const bool alive = ssh_is_connected(session_) && ssh_channel_is_open(sftp_->channel);
    if (alive && is_file_status(code))
        throw SftpFileError("SFTP: " + what + " «" + path + "»: " +
                                (code == SSH_FX_FAILURE ? refusal_cause(path) : std::string(status_text(code))) + ".",
                            code);
    throw SftpError(layer_failure(session_, SftpStage::Transfer, "SFTP: " + what + " «" + path + "»: "));
}

// The server's general failure status says nothing of its cause (a full
// disc, a read-only file system); the state of the file system where it
// happened does. Another request: the caller has read the status first.
std::string SftpConnection::refusal_cause(const std::string& path)
{
    Armed armed(watch_.get());
    for (const std::string& at : {path, parent_of(path)}) {
        sftp_statvfs_t v = sftp_statvfs(sftp_, at.c_str());
        if (!v)
            continue;
        const bool read_only = (v->f_flag & SSH_FXE_STATVFS_ST_RDONLY) != 0;
        const bool full = v->f_bavail * std::max<std::uint64_t>(v->f_frsize, 1) < (1u << 20) ||
                          (v->f_files > 0 && v->f_favail == 0);
        sftp_statvfs_free(v);
        if (read_only)
            return "la carpeta del servidor es de solo lectura";
        if (full)
            return "no queda espacio libre en el disco del servidor";
        break;
    }
    return status_text(SSH_FX_FAILURE);
}

RemoteStat SftpConnection::stat(const std::string& path)
{
    Armed armed(watch_.get());
    sftp_->errnum = 0;
    sftp_attributes a = sftp_stat(sftp_, path.c_str());
    if (!a)
        fail("no se puede consultar", path);
    const RemoteStat st = remote_stat(a);
    sftp_attributes_free(a);
    return st;
}

std::vector<RemoteEntry> SftpConnection::list(const std::string& dir)
{
    Armed armed(watch_.get());
    sftp_->errnum = 0;
    sftp_dir d = sftp_opendir(sftp_, dir.c_str());
    if (!d)
        fail("no se puede listar la carpeta", dir);
    std::vector<RemoteEntry> out;
    for (;;) {
        touch();
        sftp_attributes a = sftp_readdir(sftp_, d);
        if (!a)
            break;
        out.push_back(RemoteEntry{a->name ? std::string(a->name) : std::string(), remote_stat(a)});
        sftp_attributes_free(a);
    }
    const bool complete = sftp_dir_eof(d) != 0;
    const int code = sftp_get_error(sftp_);
    sftp_closedir(d);
    if (!complete)
        fail("no se puede listar la carpeta", dir, code);
    return out;
}

void SftpConnection::mkdir(const std::string& path)
{
    Armed armed(watch_.get());
    sftp_->errnum = 0;
    if (sftp_mkdir(sftp_, path.c_str(), 0777) != 0) {
        int code = sftp_get_error(sftp_);
        // libssh follows the server's general failure with a look-up of the
        // new folder, whose "no such file" then stands as the error: with
        // the parent there, the refusal was the server's.
        if (code == SSH_FX_NO_SUCH_FILE || code == SSH_FX_NO_SUCH_PATH) {
            sftp_attributes a = sftp_stat(sftp_, parent_of(path).c_str());
            if (a) {
                sftp_attributes_free(a);
                code = SSH_FX_FAILURE;
            }
        }
        fail("no se puede crear la carpeta", path, code);
    }
}

void SftpConnection::remove(const std::string& path)
{
    Armed armed(watch_.get());
    sftp_->errnum = 0;
    if (sftp_unlink(sftp_, path.c_str()) != 0)
        fail("no se puede borrar", path);
}

void SftpConnection::rename(const std::string& from, const std::string& to)
{
    Armed armed(watch_.get());
    sftp_->errnum = 0;
    if (sftp_rename(sftp_, from.c_str(), to.c_str()) != 0)
        fail("no se puede renombrar a «" + to + "» el archivo", from);
}

// libssh 0.10 has no call for this extension: the request is sent on the
// channel directly. Every other request of this connection is synchronous,
// so the next packet on the channel is the answer to this one.
bool SftpConnection::posix_rename(const std::string& from, const std::string& to)
{
    if (!sftp_extension_supported(sftp_, "posix-rename@openssh.com", "1"))
        return false;
    Armed armed(watch_.get());
    const std::uint32_t id = ++sftp_->id_counter;
    std::vector<unsigned char> body;
    body.push_back(200);  // SSH_FXP_EXTENDED
    put_u32(body, id);
    put_string(body, "posix-rename@openssh.com");
    put_string(body, from);
    put_string(body, to);
    std::vector<unsigned char> packet;
    put_u32(packet, static_cast<std::uint32_t>(body.size()));
    packet.insert(packet.end(), body.begin(), body.end());
    if (ssh_channel_write(sftp_->channel, packet.data(), static_cast<std::uint32_t>(packet.size())) !=
        static_cast<int>(packet.size()))
        fail("no se puede renombrar a «" + to + "» el archivo", from);

    // The watch ends the wait: a slow reply still moving is waited for.
    const auto give_up = [this] { return !watch_ || watch_->fired(); };
    unsigned char head[4];
    if (!read_exact(sftp_->channel, head, 4, reply_ms(), give_up))
        throw SftpError(watch_ && watch_->fired() ? no_reply_text("no se puede renombrar a «" + to + "» el archivo", from)
                                                  : std::string("SFTP: el servidor no ha respondido al cambio de nombre."));
    const std::uint32_t len = get_u32(head);
    if (len < 9 || len > 262144)
        throw SftpError("SFTP: respuesta no válida del servidor.");
    std::vector<unsigned char> reply(len);
    if (!read_exact(sftp_->channel, reply.data(), len, reply_ms(), give_up))
        throw SftpError(watch_ && watch_->fired() ? no_reply_text("no se puede renombrar a «" + to + "» el archivo", from)
                                                  : std::string("SFTP: el servidor no ha respondido al cambio de nombre."));
    if (reply[0] != 101 || get_u32(&reply[1]) != id)  // SSH_FXP_STATUS for our id
        throw SftpError("SFTP: respuesta no válida del servidor.");
    const auto code = static_cast<int>(get_u32(&reply[5]));
    if (code == SSH_FX_OK)
        return true;
    if (code == SSH_FX_OP_UNSUPPORTED)
        return false;
    // A refusal (the source gone, no permission) is no reason to fall back:
    // removing the destination then would only lose it.
    if (is_file_status(code))
        fail("no se puede renombrar a «" + to + "» el archivo", from, code);
    throw SftpError("SFTP: el servidor ha rechazado el cambio de nombre.");
}

void SftpConnection::replace(const std::string& from, const std::string& to)
{
    if (posix_rename(from, to))
        return;
    // Only a server without the atomic rename comes here. `to` goes only
    // while `from` is there to take its place: one removed meanwhile (by
    // another upload of the name) would cost the published file for nothing.
    const std::string what = "no se puede renombrar a «" + to + "» el archivo";
    try {
        stat(from);
    } catch (const SftpFileError& e) {
        fail(what, from, e.status());
    }
    bool removed = false;
    try {
        remove(to);
        removed = true;
    } catch (const SftpFileError&) {
        // Usually: there was nothing to replace yet.
    }
    try {
        rename(from, to);
    } catch (const SftpFileError& e) {
        if (!removed)
            throw;
        throw SftpFileError(e.what() + replaced_away(to), e.status());
    }
}

void SftpConnection::create_exclusive(const std::string& path, const std::string& content)
{
    Armed armed(watch_.get());
    sftp_->errnum = 0;
    sftp_file f = sftp_open(sftp_, path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!f)
        fail("no se puede crear", path);
    // The file is ours once created; what it says is only a hint to others.
    if (!content.empty())
        (void)sftp_write(f, content.data(), content.size());
    sftp_close(f);
}

void SftpConnection::read_chunks(sftp_file& f, const std::string& path,
                                 const std::function<bool(const char*, std::size_t)>& take)
{
    std::vector<char> buf(CHUNK);
    for (;;) {
        touch();
        const ssize_t n = sftp_read(f, buf.data(), buf.size());
        if (n < 0) {
            const int code = sftp_get_error(sftp_);
            sftp_close(f);
            f = nullptr;
            fail("no se puede leer", path, code);
        }
        if (n == 0 || !take(buf.data(), static_cast<std::size_t>(n)))
            return;
    }
}

std::string SftpConnection::read_file(const std::string& path, std::size_t limit)
{
    Armed armed(watch_.get());
    sftp_->errnum = 0;
    sftp_file f = sftp_open(sftp_, path.c_str(), O_RDONLY, 0);
    if (!f)
        fail("no se puede abrir", path);
    std::string out;
    read_chunks(f, path, [&](const char* data, std::size_t n) {
        out.append(data, n);
        return out.size() <= limit;
    });
    sftp_close(f);
    return out;
}

void SftpConnection::write_file(const std::string& path, const std::string& bytes)
{
    Armed armed(watch_.get());
    sftp_->errnum = 0;
    sftp_file f = sftp_open(sftp_, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!f)
        fail("no se puede crear", path);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // sftp_write may take less than asked.
        touch();
        const ssize_t n = sftp_write(f, bytes.data() + done, std::min(CHUNK, bytes.size() - done));
        if (n <= 0) {
            const int code = sftp_get_error(sftp_);
            sftp_close(f);
            fail("no se puede escribir", path, code);
        }
        done += static_cast<std::size_t>(n);
    }
    if (sftp_close(f) != 0)
        fail("no se puede cerrar", path);
}

void SftpConnection::put(const std::string& local_path, const std::string& remote_path)
{
    std::ifstream in(std::filesystem::path(local_path), std::ios::binary);
    if (!in)
        throw UserError("No se puede leer el archivo «" + local_path + "».");
    Armed armed(watch_.get());
    sftp_->errnum = 0;
    sftp_file f = sftp_open(sftp_, remote_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!f)
        fail("no se puede crear", remote_path);
    std::vector<char> buf(CHUNK);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        std::size_t done = 0;
        while (done < got) {
            touch();
            const ssize_t n = sftp_write(f, buf.data() + done, got - done);
            if (n <= 0) {
                const int code = sftp_get_error(sftp_);
                sftp_close(f);
                fail("no se puede escribir", remote_path, code);
            }
            done += static_cast<std::size_t>(n);
        }
    }
    if (in.bad()) {
        sftp_close(f);
        throw UserError("No se puede leer el archivo «" + local_path + "».");
    }
    if (sftp_close(f) != 0)
        fail("no se puede cerrar", remote_path);
}

// Downloads through the one writer, so a failed transfer leaves an earlier
// copy as it was, and the copy keeps its mode, ACL and link like any file
// this program saves.
void SftpConnection::get(const std::string& remote_path, const std::string& local_path, std::uint64_t limit)
{
    Armed armed(watch_.get());
    sftp_->errnum = 0;
    sftp_file f = sftp_open(sftp_, remote_path.c_str(), O_RDONLY, 0);
    if (!f)
        fail("no se puede abrir", remote_path);
    const std::string local_what = "No se puede guardar «" + local_path + "»";
    auto close_remote = [&] {
        if (f) {
            sftp_close(f);
            f = nullptr;
        }
    };
    try {
        replace_file_with(local_path, [&](const std::string&, int out) {
            std::uint64_t total = 0;
            read_chunks(f, remote_path, [&](const char* data, std::size_t n) {
                total += n;
                if (total > limit)
                    throw SftpTooLarge("SFTP: «" + remote_path + "» tiene más de " + std::to_string(limit)
                                       + " bytes.");
                write_all(out, data, n, local_what);
                return true;
            });
            close_remote();
        });
    } catch (const WriteRefused& e) {
        close_remote();
        throw IoError(local_what, e.code().value(), e.cause());
    } catch (const std::system_error& e) {
        close_remote();
        if (e.code().category() != std::generic_category() && e.code().category() != std::system_category())
            throw;
        throw IoError(local_what, e.code().value());
    } catch (...) {
        close_remote();
        throw;
    }
}

std::string sftp_fingerprint(const std::string& host, int port, int timeout)
{
    SessionPtr s = connect_transport(host, port, timeout);
    return server_fingerprint(s.get());
}

PrivateKey sftp_load_key(const std::string& path, const std::optional<std::string>& passphrase)
{
    // libssh gets the very bytes that were checked, so the file cannot change
    // or grow between the check and the load.
    const KeyFileText text = read_checked_key_file(path);
    // A key sealed in PKCS#8 shows its size only once opened.
    if (passphrase)
        check_opened_key_text(path, text.view(), *passphrase);
    struct Asked {
        bool asked = false;
    } asked;
    // Called only when the key is encrypted and no passphrase was given.
    ssh_auth_callback ask = [](const char*, char*, size_t, int, int, void* userdata) -> int {
        static_cast<Asked*>(userdata)->asked = true;
        return -1;
    };
    ssh_key key = nullptr;
    const int rc = ssh_pki_import_privkey_base64(text.c_str(), passphrase ? passphrase->c_str() : nullptr,
                                                 passphrase ? nullptr : ask, &asked, &key);
    if (rc == SSH_OK && key)
        return PrivateKey(key);
    if (asked.asked)
        throw PassphraseRequired();
    throw UserError("No se ha podido cargar la clave privada «" + path +
                    "»: la frase de paso no es correcta o el archivo no contiene una clave admitida.");
}

SftpConnection sftp_open(const SftpConfig& cfg, const std::optional<std::string>& password,
                         const std::optional<PrivateKey>& pkey, int timeout, int reply_timeout)
{
    if (cfg.hostkey.empty())
        throw UserError(NO_HOSTKEY_TEXT);
    SessionPtr s = connect_transport(cfg.host, cfg.port, timeout, cfg.user);
    const std::string received = server_fingerprint(s.get());
    if (received != cfg.hostkey)
        throw UserError("La clave del servidor ha cambiado (posible suplantación). Esperada " + cfg.hostkey +
                        ", recibida " + received + ".");
    // Declared after the session, so it stops before the socket closes.
    auto watch = std::make_unique<ReplyWatch>(ssh_get_fd(s.get()), std::chrono::seconds(std::max(reply_timeout, 1)));
    const auto open_failure = [&](SftpStage stage) {
        if (watch->fired())
            return SftpError("El servidor ha dejado de responder: ninguna respuesta en " +
                             std::to_string(watch->seconds()) + " s al iniciar la sesión.");
        return SftpError(layer_failure(s.get(), stage));
    };
    sftp_session sftp = nullptr;
    {
        Armed armed(watch.get());
        const int rc = pkey ? ssh_userauth_publickey(s.get(), nullptr, pkey->get())
                            : ssh_userauth_password(s.get(), nullptr, password ? password->c_str() : "");
        if (rc != SSH_AUTH_SUCCESS)
            throw open_failure(pkey ? SftpStage::Key : SftpStage::Password);
        sftp = sftp_new(s.get());
        if (!sftp)
            throw open_failure(SftpStage::Channel);
        if (sftp_init(sftp) != SSH_OK) {
            const SftpError failure = open_failure(SftpStage::Channel);
            sftp_free(sftp);
            throw failure;
        }
    }
    return SftpConnection(s.release(), sftp, std::move(watch));
}

void sftp_mkdirs(SftpConnection& sftp, const std::string& path)
{
    std::string cur = (!path.empty() && path[0] == '/') ? "/" : "";
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        const std::string part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".")
            continue;
        cur += (cur.empty() || cur == "/") ? part : "/" + part;
        try {
            sftp.stat(cur);
        } catch (const SftpFileError&) {
            try {
                sftp.mkdir(cur);
            } catch (const SftpFileError&) {
                // Made meanwhile by another upload to the same new folder.
                bool made = false;
                try {
                    made = sftp.stat(cur).is_dir;
                } catch (const SftpFileError&) {
                }
                if (!made)
                    throw;
            }
        }
    }
}

std::string web_safe_name(const std::string& name)
{
    const QString d = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()))
                          .normalized(QString::NormalizationForm_KD);
    std::string out;
    bool in_run = false;
    for (const QChar c : d) {
        const char16_t u = c.unicode();
        if (u >= 128)
            continue;  // dropped before runs are looked at
        const char ch = static_cast<char>(u);
        const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                        ch == '.' || ch == '_' || ch == '-';
        if (ok) {
            out += ch;
            in_run = false;
        } else if (!in_run) {
            out += '_';
            in_run = true;
        }
    }
    const auto b = out.find_first_not_of("._");
    if (b == std::string::npos)
        return "solar";
    const auto e = out.find_last_not_of("._");
    return out.substr(b, e - b + 1);
}

std::string remote_folder(const SftpConfig& cfg)
{
    std::string d = cfg.dir.empty() ? "." : cfg.dir;
    while (!d.empty() && d.back() == '/')
        d.pop_back();
    return d.empty() ? "/" : d;
}

std::string remote_join(const std::string& rdir, const std::string& name)
{
    std::string d = rdir;
    while (!d.empty() && d.back() == '/')
        d.pop_back();
    return d + "/" + name;
}

std::string public_link(const std::string& url, const std::string& remote_name)
{
    const char* ws = " \t\r\n\f\v";
    const auto b = url.find_first_not_of(ws);
    if (b == std::string::npos)
        return {};
    std::string base = url.substr(b, url.find_last_not_of(ws) - b + 1);
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    std::string out = base + "/";
    static const char* HEX = "0123456789ABCDEF";
    for (const unsigned char c : remote_name) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

// An upload that was cut off leaves its temporary under a name no later
// upload uses: those of `dest` that are old enough go. Only a file of
// exactly that form and age, so a young one of an upload under way, or
// anything the user put there, stays. Refusals leave them for next time.
// The age is counted by the server's clock, from the time stamp it gave
// `own` when it was made: ours may be minutes off.
void _sftp_remove_stale_parts(SftpConnection& c, const std::string& dest, const std::string& own)
{
    const std::string dir = parent_of(dest);
    const std::string name = dest.substr(dest.find_last_of('/') + 1);
    const std::string own_name = own.substr(own.find_last_of('/') + 1);
    std::vector<RemoteEntry> entries;
    try {
        entries = c.list(dir);
    } catch (const SftpFileError&) {
        return;
    }
    std::optional<std::int64_t> now;
    for (const RemoteEntry& e : entries)
        if (e.name == own_name)
            now = e.st.mtime;
    if (!now)
        return;  // no clock of the server to judge by
    for (const RemoteEntry& e : entries) {
        if (!e.st.is_file || !e.st.mtime || e.name == own_name || *now - *e.st.mtime <= SFTP_LEFTOVER_AGE_S ||
            !is_part_of(e.name, name))
            continue;
        try {
            c.remove(remote_join(dir, e.name));
        } catch (const SftpFileError&) {
            // Gone meanwhile, or not ours to remove.
        }
    }
}

std::string sftp_upload(const SftpConfig& cfg, const std::string& local_path, const std::string& remote_name,
                        const std::optional<std::string>& password, const std::optional<PrivateKey>& pkey,
                        int reply_timeout)
{
    {
        SftpConnection c = sftp_open(cfg, password, pkey, 15, reply_timeout);
        const std::string rdir = remote_folder(cfg);
        sftp_mkdirs(c, rdir);
        const std::string dest = remote_join(rdir, remote_name);
        // A name of its own: two uploads of one name must not write into,
        // or move away, each other's temporary file. Made before the sweep,
        // whose clock it is.
        const std::string part = dest + "." + unique_hex() + ".part";
        c.create_exclusive(part);
        try {
            _sftp_remove_stale_parts(c, dest, part);
            c.put(local_path, part);
            try {
                c.replace(part, dest);
            } catch (const SftpFileError& e) {
                bool gone = false;
                if (e.missing()) {
                    try {
                        c.stat(part);
                    } catch (const SftpFileError& s) {
                        gone = s.missing();
                    }
                }
                if (!gone)
                    throw;
                // Another upload of this name took it for one that was cut
                // off and removed it.
                const std::string away = replaced_away(dest);
                throw SftpFileError("SFTP: no se puede renombrar a «" + dest + "» el archivo «" + part +
                                        "»: ya no existe; lo ha borrado otra subida del mismo nombre." +
                                        (std::string_view(e.what()).ends_with(away) ? away : std::string()),
                                    SSH_FX_NO_SUCH_FILE);
            }
        } catch (...) {
            try {
                c.remove(part);
            } catch (const std::exception&) {
                // Not there, or the connection is gone.
            }
            throw;
        }
    }
    return public_link(cfg.url, remote_name);
}

}  // namespace brennic::publishing
