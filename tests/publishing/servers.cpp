/*
 * Supplies the real services the publishing tests talk to: an sshd on loopback with its own keys
 * and settings, a slowed TCP relay, a small tmpfs, and a secret service on a private bus. Most of
 * the constructors here report failure through an error text, so that a test can decide to skip or
 * fail. Files live in temporary folders that go with their owner. The common sshd instances start
 * on first use and are stopped by a googletest environment after the last test. Processes are
 * tracked by pid and start time, read from /proc.
 */
#include "servers.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

// POSIX leaves this declaration to the program; posix_spawn gets it so that sshd inherits the
// environment.
extern char** environ;

namespace brennic::testing {

namespace fs = std::filesystem;

namespace {

std::string random_hex(int n)
{
    std::random_device rd;
    static const char* HEX = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i)
        s += HEX[rd() & 15];
    return s;
}


bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit)
{
    // The steady clock keeps the limit right when the system time is changed. The condition is
    // tested before the first sleep, so one that already holds costs no delay.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// useradd and userdel refuse while another process holds the account files'
// lock (parallel tests): try again for a while.
bool run_retrying(const std::string& command)
{
    // Sixty tries with pauses of 250 ms give about 15 s, plus the time the command itself takes.
    for (int i = 0; i < 60; ++i) {
        if (run(command))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
}

// Every process's parent, from /proc.
std::vector<std::pair<int, int>> process_parents()
{
    std::vector<std::pair<int, int>> parent;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = read_text(e.path().string() + "/stat");
        // The name stands in parentheses and may itself hold spaces or a ')', so the fields are
        // read after the last one: "12 (a) b) S 7" gives state S and parent 7. A process that
        // ended since the listing yields an empty text and is skipped.
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream in(stat.substr(close + 1));
        std::string state;
        int ppid = 0;
        in >> state >> ppid;
        parent.emplace_back(std::stoi(name), ppid);
    }
    return parent;
}

std::string fingerprint_of(const std::string& pub)
{
    const auto out = run("ssh-keygen -l -E sha256 -f '" + pub + "'");
    if (!out)
        return {};
    // ssh-keygen -l prints the key length, the fingerprint, the comment and the type, so the
    // second word is the one wanted.
    std::istringstream in(*out);
    std::string bits, fp;
    in >> bits >> fp;
    return fp;
}

// Servers live until the process ends; the environment stops them after the
// last test, also when a test failed.
struct Servers {
    std::unique_ptr<SshServer> shared;
    std::unique_ptr<SshServer> plain;
    std::unique_ptr<SshServer> unprivileged;
    std::unique_ptr<SshServer> keepalives;
};
Servers& servers()
{
    // Created on the first call, so it does not depend on the order in which static objects of
    // different sources are set up.
    static Servers s;
    return s;
}
class StopServers : public ::testing::Environment {
public:
    void TearDown() override
    {
        servers().shared.reset();
        servers().plain.reset();
        servers().unprivileged.reset();
        servers().keepalives.reset();
    }
};
// Registered during static initialisation, before the tests run. googletest takes ownership of the
// object, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const stop_servers = ::testing::AddGlobalTestEnvironment(new StopServers);

}  // namespace

// Asks the system for a port by binding to port 0, and returns 0 if that fails. The port is
// released again on return, so another process may take it before the caller does; SshServer's
// constructor therefore makes several attempts, each with a new port.
int free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// Listens but accepts nothing itself. The kernel still completes the handshake for queued clients,
// so they connect and then hear nothing. SlowRelay uses the same socket and does its own
// accepting.
SilentListener::SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0))
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("loopback listener");
    port_ = ntohs(a.sin_port);
}

SilentListener::~SilentListener()
{
    if (fd_ >= 0)
        ::close(fd_);
}

SlowRelay::SlowRelay(int port, std::size_t bytes_per_second) : target_(port), rate_(bytes_per_second)
{
    // Small, so the client's bytes leave its side only as fast as they go
    // on; accepted connections take it from the listener.
    const int small = 4096;
    ::setsockopt(listener_.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // pumps_ is filled and joined on this one thread, so it needs no lock. Each accepted
    // connection gets its own pump thread, and all are joined once stop_ ends the loop.
    accepting_ = std::thread([this] {
        while (!stop_) {
            pollfd p{listener_.fd(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int client = ::accept(listener_.fd(), nullptr, nullptr);
            if (client >= 0)
                pumps_.emplace_back([this, client] { pump(client); });
        }
        for (std::thread& t : pumps_)
            t.join();
    });
}

SlowRelay::~SlowRelay()
{
    // The accepting thread joins the pumps before it ends, so this one join waits for all of them.
    // The flag has to be set first, or the join would not return.
    stop_ = true;
    accepting_.join();
}

// Carries one connection between the client and the target port. Only the direction from client to
// server is slowed; replies pass as they come. When either side closes or a send fails, both
// sockets are closed.
void SlowRelay::pump(int client)
{
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(target_));
    if (server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const auto tick = std::chrono::milliseconds(20);
        // There are 50 ticks of 20 ms in a second, so 100000 bytes a second allow 2000 per tick.
        // The minimum of 1 matters: a recv of 0 bytes returns 0, which the loop would take for a
        // closed connection.
        const std::size_t step = std::max<std::size_t>(rate_ / 50, 1);
        std::vector<char> buf(65536);
        // send may take only part of the bytes, so it is repeated until all are gone or the other
        // side fails.
        const auto send_all = [](int fd, const char* p, std::size_t n) {
            while (n > 0) {
                const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
                if (w <= 0)
                    return false;
                p += w;
                n -= static_cast<std::size_t>(w);
            }
            return true;
        };
        auto next = std::chrono::steady_clock::now();
        bool open = true;
        while (open && !stop_) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            const auto now = std::chrono::steady_clock::now();
            const bool may_read_client = now >= next;
            // With no events asked for, waiting client bytes do not wake the poll during the
            // pause. poll still reports POLLHUP and POLLERR, so a broken connection is noticed.
            if (!may_read_client)
                p[0].events = 0;
            using std::chrono::duration_cast, std::chrono::milliseconds;
            // The cast drops the fraction, so 1 is added: with 7.6 ms left the wait is 8 ms rather
            // than 7, which would wake too early. When reading is allowed, 50 ms bounds the time
            // until stop_ is looked at.
            const int wait_ms =
                may_read_client ? 50 : static_cast<int>(duration_cast<milliseconds>(next - now).count()) + 1;
            if (::poll(p, 2, wait_ms) < 0)
                break;
            if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(server, buf.data(), buf.size(), 0);
                open = n > 0 && send_all(client, buf.data(), static_cast<std::size_t>(n));
            }
            if (open && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                const ssize_t n = ::recv(client, buf.data(), step, 0);
                open = n > 0 && send_all(server, buf.data(), static_cast<std::size_t>(n));
                // Counted from the end of the send, so time lost in a slow send is not made up by
                // a burst afterwards.
                next = std::chrono::steady_clock::now() + tick;
            }
        }
    }
    if (server >= 0)
        ::close(server);
    ::close(client);
}

// Gives the pid together with the start time, because the system reuses pids: two results are
// equal only for the same process. Nothing is returned for a process that is gone or has already
// exited.
std::optional<ProcessId> live_process(int pid)
{
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    // After the name: the state is the third field, the start time the 22nd.
    std::istringstream in(stat.substr(close + 1));
    std::string field, state;
    in >> state;
    // Skips fields 4 to 21, which is 18 words, so that the next one read is the 22nd.
    for (int i = 4; i < 22 && in >> field; ++i) {
    }
    long long start = 0;
    // A zombie (Z) or dead (X) process still has an entry in /proc, but it has ended and counts as
    // not alive.
    if (!(in >> start) || state == "Z" || state == "X")
        return std::nullopt;
    return ProcessId{pid, start};
}

bool under_ci()
{
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

TempFolder::TempFolder()
{
    std::string tmpl = (fs::temp_directory_path() / "brennic-pub-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself. On failure path_ stays empty, which the
    // classes that hold a TempFolder test before using it.
    if (::mkdtemp(tmpl.data()))
        path_ = tmpl;
}

TempFolder::~TempFolder()
{
    // With an error code remove_all does not throw on file system errors, which would end the
    // program from within a destructor.
    std::error_code ec;
    if (!path_.empty())
        fs::remove_all(path_, ec);
}

// Mounts a tmpfs of the given size, so that a test can fill a disk up for real. Each failure
// leaves mounted_ unset and a reason in error_; without root no mount is tried.
SmallDisk::SmallDisk(std::size_t bytes)
{
    if (root_.path().empty()) {
        error_ = "no se puede crear la carpeta temporal";
        return;
    }
    path_ = root_.path() + "/disk";
    fs::create_directories(path_);
    ::chmod(root_.path().c_str(), 0755);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
    if (::geteuid() != 0) {
        error_ = "hace falta root para montar un tmpfs";
        return;
    }
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        error_ = std::string("mount tmpfs: ") + std::strerror(errno);
        return;
    }
    mounted_ = true;
}

bool SmallDisk::make_read_only()
{
    // A remount replaces the flags, so nosuid and nodev are repeated to keep them.
    return mounted_ && ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                               nullptr) == 0;
}

SmallDisk::~SmallDisk()
{
    // A lazy unmount works even while a file on the disk is still open. It must come before root_
    // removes the folder, which happens after this body.
    if (mounted_)
        ::umount2(path_.c_str(), MNT_DETACH);
}

std::string read_text(const std::string& path)
{
    // A missing or unreadable file gives an empty string. Callers here count on that, for
    // processes that have ended and for logs not yet written.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Returns the standard output if the command exits with 0, and nothing otherwise. An empty string
// is therefore a success without output, so callers test the optional and not the text.
std::optional<std::string> run(const std::string& command)
{
    FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!p)
        return std::nullopt;
    std::string out;
    char buf[4096];
    std::size_t n;
    // Read to the end before pclose, or a command with much output would be cut off while still
    // writing.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int status = ::pclose(p);
    if (status != 0)
        return std::nullopt;
    return out;
}

SshServer::SshServer(bool posix_rename, bool unprivileged, bool keepalives, std::string extra_config)
    : extra_config_(std::move(extra_config))
{
    // Each early return leaves a reason in error_ and the server not running. What was set up
    // until then is undone by the destructor.
    if (root_.path().empty()) {
        error_ = "no se puede crear la carpeta temporal";
        return;
    }
    ::chmod(root_.path().c_str(), 0755);
    home_ = root_.path() + "/home";
    fs::create_directories(home_);
    if (!make_user())
        return;
    // Applies only to root without an account of its own. In other cases the sessions already run
    // as an ordinary login user, and session_uid_ stays unset.
    if (unprivileged && ::geteuid() == 0 && !own_user_) {
        // Root logs in; its sessions drop to nobody, whom no test file
        // favours unless handed over.
        const passwd* nobody = ::getpwnam("nobody");
        session_uid_ = nobody ? nobody->pw_uid : 65534u;
        session_gid_ = nobody ? nobody->pw_gid : 65534u;
        if (!fs::exists("/usr/bin/setpriv") || !fs::exists("/usr/lib/openssh/sftp-server")) {
            error_ = "hacen falta setpriv y sftp-server";
            return;
        }
        // Sessions of that uid could not write to a home owned by root.
        run("chown " + std::to_string(*session_uid_) + " '" + home_ + "'");
    }
    const std::string& r = root_.path();
    std::string keys;
    // For each kind one pair identifies the server and one the client. The client's public halves
    // are gathered for authorized_keys, so any of the three kinds can log in.
    for (const char* kind : {"ed25519", "ecdsa", "rsa"}) {
        const std::string bits = std::string(kind) == "rsa" ? " -b 2048" : "";
        if (!run("ssh-keygen -q -t " + std::string(kind) + bits + " -N '' -C host -f '" + r + "/host_" + kind + "'")) {
            error_ = "ssh-keygen no funciona";
            return;
        }
        if (!run("ssh-keygen -q -t " + std::string(kind) + bits + " -N '' -C client -f '" + r + "/" + kind + "'")) {
            error_ = "ssh-keygen no funciona";
            return;
        }
        keys += read_text(r + "/" + kind + ".pub");
    }
    // The encrypted key is authorised like the others but needs its passphrase. The other_host key
    // is not in sshd's configuration; it provides a well-formed fingerprint that does not belong
    // to this server.
    if (!run("ssh-keygen -q -t ed25519 -N '" + SECRET_PASSPHRASE + "' -C client -f '" + r + "/encrypted'") ||
        !run("ssh-keygen -q -t ed25519 -N '' -C other -f '" + r + "/other_host'")) {
        error_ = "ssh-keygen no funciona";
        return;
    }
    keys += read_text(r + "/encrypted.pub");
    write_text(r + "/authorized_keys", keys);
    ::chmod((r + "/authorized_keys").c_str(), 0644);
    for (const char* kind : {"ed25519", "ecdsa", "rsa", "encrypted"})
        ::chmod((r + "/" + kind).c_str(), 0644);  // read by the tests only
    // This is the fingerprint that cfg() hands to clients as the expected host key.
    fingerprint_ = fingerprint_of(r + "/host_ed25519.pub");
    other_fingerprint_ = fingerprint_of(r + "/other_host.pub");
    if (fingerprint_.empty() || other_fingerprint_.empty()) {
        error_ = "ssh-keygen -l no funciona";
        return;
    }
    if (::geteuid() == 0)
        fs::create_directories("/run/sshd");  // privilege separation
    // start() picks a new port each time, so an attempt that failed because its port was taken can
    // be repeated.
    for (int attempt = 0; attempt < 8; ++attempt)
        if (start(posix_rename, keepalives))
            return;
    if (error_.empty())
        error_ = "sshd no arranca: " + log();
}

// Chooses who logs in. Root under CI creates an account for this server, with a password; in other
// cases it is the current user, and password_ stays unset because the tests cannot know it.
bool SshServer::make_user()
{
    if (::geteuid() == 0 && under_ci()) {
        // The pid and the random part keep parallel test processes apart. The name has at most 3 +
        // 5 + 6 = 14 characters, within the 32 Linux allows.
        user_ = "brt" + std::to_string(::getpid() % 100000) + random_hex(6);
        // The account gets no login shell; the SFTP server inside sshd, which subsystem() picks
        // for it, does not need one.
        if (!run_retrying("useradd -M -d '" + home_ + "' -s /usr/sbin/nologin " + user_)) {
            error_ = "useradd ha fallado";
            return false;
        }
        // Set as soon as the account exists, so the destructor removes it even when a later step
        // fails.
        own_user_ = true;
        password_ = SECRET_PASSWORD + random_hex(8);
        FILE* p = ::popen("chpasswd 2>/dev/null", "w");
        if (!p) {
            error_ = "chpasswd no funciona";
            return false;
        }
        // Passed through the pipe, so the password does not show up among the arguments in the
        // process list.
        std::fprintf(p, "%s:%s\n", user_.c_str(), password_->c_str());
        if (::pclose(p) != 0) {
            error_ = "chpasswd ha fallado";
            return false;
        }
        if (!run("chown " + user_ + " '" + home_ + "'")) {
            error_ = "chown ha fallado";
            return false;
        }
        return true;
    }
    const passwd* pw = ::getpwuid(::geteuid());
    if (!pw) {
        error_ = "usuario actual desconocido";
        return false;
    }
    user_ = pw->pw_name;
    return true;
}

// Makes one attempt to run sshd on a fresh port, and returns true once its log says that it is
// listening. After a failure the child has been reaped and pid_ is -1, so the call can be
// repeated.
bool SshServer::start(bool posix_rename, bool keepalives)
{
    const std::string& r = root_.path();
    port_ = free_port();
    const std::string log_file = r + "/sshd.log";
    std::error_code ec;
    // An earlier attempt's log could already hold the line that is waited for below.
    fs::remove(log_file, ec);
    std::ostringstream c;
    // For most keywords sshd keeps the first value it reads, so extra_config_ at the end adds
    // settings rather than replacing these. StrictModes is off because the key file lies below a
    // temporary folder, whose owner and modes sshd would otherwise check.
    c << "Port " << port_ << "\nListenAddress 127.0.0.1\n"
      << "HostKey " << r << "/host_rsa\nHostKey " << r << "/host_ecdsa\nHostKey " << r << "/host_ed25519\n"
      << "PidFile none\nAuthorizedKeysFile " << r << "/authorized_keys\n"
      << "UsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
      << "PermitRootLogin yes\nStrictModes no\nUseDNS no\nLogLevel DEBUG1\nMaxStartups 64\n"
      << "MaxAuthTries 10\n"
      << (keepalives ? "ClientAliveInterval 1\nClientAliveCountMax 1000\n" : "")
      << "Subsystem sftp " << subsystem(posix_rename) << "\n"
      << extra_config_;
    write_text(r + "/sshd_config", c.str());
    const std::string cfg = r + "/sshd_config";
    // With -D sshd stays in the foreground, so the spawned pid is the listener itself and can be
    // signalled and waited for. sshd has to be started by its absolute path.
    std::vector<std::string> args = {"/usr/sbin/sshd", "-D", "-f", cfg, "-E", log_file};
    // The pointers lead into the strings of args, so args must not change until the spawn is done.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        error_ = "no se puede ejecutar /usr/sbin/sshd";
        return false;
    }
    pid_ = pid;
    bool exited = false;
    const bool listening = wait_for(
        [&] {
            int st = 0;
            // Looks without blocking whether sshd has already ended, for example because its port
            // is taken. This also reaps it, and exited records that it must not be signalled or
            // waited for again.
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                exited = true;
                return true;
            }
            return read_text(log_file).find("Server listening on") != std::string::npos;
        },
        std::chrono::seconds(10));
    if (exited || !listening) {
        if (!exited) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        error_ = "sshd no arranca: " + read_text(log_file);
        return false;
    }
    error_.clear();
    return true;
}

std::string SshServer::subsystem(bool posix_rename) const
{
    // -d sets the starting folder, and -P posix-rename refuses that request, which makes the
    // server behave like one without the extension.
    const std::string options = " -d " + home_ + (posix_rename ? "" : " -P posix-rename");
    if (!session_uid_)
        return "internal-sftp" + options;
    // setpriv changes the user and group, drops the other groups and then runs the server. That
    // takes a separate program, so sshd's built-in server cannot be used here.
    return "/usr/bin/setpriv --reuid=" + std::to_string(*session_uid_) + " --regid=" +
           std::to_string(session_gid_) + " --clear-groups /usr/lib/openssh/sftp-server" +
           options;
}

// The sessions go first, stopped ones too: the listener's end leaves them
// running, and a stopped one for ever.
void SshServer::stop()
{
    if (pid_ <= 0)
        return;
    // Processes stopped earlier may no longer descend from the listener, so the saved list is the
    // start. A process found in both lists is merely signalled twice.
    std::vector<ProcessId> sessions = stopped_;
    // Collected while the listener still runs: once it has ended, its children get another parent
    // and the tree can no longer be followed.
    for (const int p : session_processes())
        if (const std::optional<ProcessId> id = live_process(p))
            sessions.push_back(*id);
    const auto running = [&] {
        std::vector<ProcessId> out;
        // The start time is compared too, so a pid that now belongs to another process gets no
        // signal.
        for (const ProcessId& id : sessions)
            if (live_process(id.pid) == id)
                out.push_back(id);
        return out;
    };
    // SIGTERM first, then SIGKILL for what is left after five seconds. The SIGCONT is needed
    // because a stopped process acts on SIGTERM only once it continues.
    for (const int sig : {SIGTERM, SIGKILL}) {
        for (const ProcessId& id : running()) {
            ::kill(id.pid, sig);
            ::kill(id.pid, SIGCONT);
        }
        if (wait_for([&] { return running().empty(); }, std::chrono::seconds(5)))
            break;
    }
    stopped_.clear();
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

SshServer::~SshServer()
{
    // The sessions run as the account, so they have to end before it is deleted.
    stop();
    if (own_user_) {
        run_retrying("userdel -f " + user_);
    }
}

// Created on the first call and then reused, which saves making keys and starting sshd for each
// test. A server that failed to start is kept as well and not tried again, so its error text stays
// available.
SshServer& SshServer::shared()
{
    if (!servers().shared)
        servers().shared = std::make_unique<SshServer>(true);
    return *servers().shared;
}

SshServer& SshServer::without_posix_rename()
{
    if (!servers().plain)
        servers().plain = std::make_unique<SshServer>(false);
    return *servers().plain;
}

SshServer& SshServer::unprivileged()
{
    // The second argument asks for sessions under a different uid than the login's.
    if (!servers().unprivileged)
        servers().unprivileged = std::make_unique<SshServer>(true, true);
    return *servers().unprivileged;
}

SshServer& SshServer::with_keepalives()
{
    // Differs from shared() only in that sshd sends a keepalive message each second to a silent
    // client.
    if (!servers().keepalives)
        servers().keepalives = std::make_unique<SshServer>(true, false, true);
    return *servers().keepalives;
}

std::string SshServer::key(const std::string& kind) const
{
    // The kind is the file name of a client key, such as "rsa" or "encrypted"; the result is the
    // path of its private half.
    return root_.path() + "/" + kind;
}

std::string SshServer::log() const
{
    return read_text(root_.path() + "/sshd.log");
}

// Finds the listener's descendants, without the listener, from one reading of the process table.
// Empty when the server is not running.
std::vector<int> SshServer::session_processes() const
{
    if (pid_ <= 0)
        return {};
    const std::vector<std::pair<int, int>> parent = process_parents();
    std::vector<int> tree = {pid_};
    // The list grows while it is walked, so children are found level by level. With listener 10,
    // 11 below 10 and 12 below 11 it becomes 10, 11, 12, and the erase leaves 11 and 12.
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (const auto& [pid, ppid] : parent)
            if (ppid == tree[i])
                tree.push_back(pid);
    tree.erase(tree.begin());
    return tree;
}

// Stops or resumes the session processes, so that a test can have a server that is connected but
// does not answer. What was stopped is remembered, because it may leave the listener's tree before
// it is resumed.
void SshServer::pause_sessions(bool stop, bool sftp_only) const
{
    std::vector<int> tree = session_processes();
    const std::vector<std::pair<int, int>> parent = process_parents();
    const auto has_child = [&](int p) {
        return std::any_of(parent.begin(), parent.end(), [p](const auto& e) { return e.second == p; });
    };
    // With sftp_only just the processes without children remain. The sshd processes above them go
    // on running and keep the connection alive.
    std::erase_if(tree, [&](int p) { return sftp_only && has_child(p); });
    if (stop) {
        // The identity is read before the signal and kept only if the signal was delivered, so
        // stopped_ names processes that were really told to stop.
        for (const int p : tree)
            if (const std::optional<ProcessId> id = live_process(p); id && ::kill(p, SIGSTOP) == 0)
                stopped_.push_back(*id);
        return;
    }
    for (const int p : tree)
        ::kill(p, SIGCONT);
    // A stopped SFTP child whose session ended meanwhile is no longer the
    // listener's descendant, yet waits for this.
    for (const ProcessId& id : stopped_)
        if (live_process(id.pid) == id)
            ::kill(id.pid, SIGCONT);
    stopped_.clear();
}

// Hands a path and all below it to the user the sessions run as. Where that is the user running
// the tests, neither branch applies and nothing needs to change.
void SshServer::give(const std::string& path) const
{
    if (own_user_)
        run("chown -R " + user_ + " '" + path + "'");
    else if (session_uid_)
        run("chown -R " + std::to_string(*session_uid_) + " '" + path + "'");
}

publishing::SftpConfig SshServer::cfg(const std::string& dir) const
{
    // Fills in address, user, folder and the expected host key. It sets no password or key, so a
    // test adds the one it wants to use.
    publishing::SftpConfig c;
    c.host = "127.0.0.1";
    c.port = port_;
    c.user = user_;
    c.dir = dir;
    c.hostkey = fingerprint_;
    return c;
}

// Starts a private D-Bus session with a keyring daemon and points this process at it. The session
// lasts as long as the pipe to it stays open.
SecretStore::SecretStore()
{
    const std::string& r = root_.path();
    if (r.empty()) {
        error_ = "no se puede crear la carpeta temporal";
        return;
    }
    fs::create_directories(r + "/run");
    ::chmod((r + "/run").c_str(), 0700);
    const std::string script = r + "/session.sh";
    // The script waits up to 400 * 0.05 = 20 s for the service's name to appear on the bus. It
    // writes the address under another name and renames it, so a reader never sees half of it.
    // Then cat blocks until the pipe closes, and the daemon is ended.
    write_text(script,
               "printf '%s' 'clave-del-llavero' | gnome-keyring-daemon --foreground --unlock --components=secrets "
               ">/dev/null 2>&1 &\n"
               "k=$!\n"
               "i=0\n"
               "while ! dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
               "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do\n"
               "  i=$((i+1)); [ $i -gt 400 ] && exit 1; sleep 0.05\n"
               "done\n"
               "echo \"$DBUS_SESSION_BUS_ADDRESS\" > '" + r + "/address.tmp' && mv '" + r + "/address.tmp' '" + r +
               "/address'\n"
               "cat >/dev/null\n"
               "kill $k\n");
    // HOME and the XDG folders point into the temporary folder, which keeps the daemon away from
    // the user's own keyring files.
    const std::string command = "env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY HOME='" + r + "' XDG_RUNTIME_DIR='" + r +
                                "/run' XDG_DATA_HOME='" + r + "/data' XDG_CONFIG_HOME='" + r +
                                "/config' XDG_CACHE_HOME='" + r + "/cache' dbus-run-session -- sh '" + script +
                                "' >/dev/null 2>&1";
    FILE* p = ::popen(command.c_str(), "w");
    if (!p) {
        error_ = "no se puede ejecutar dbus-run-session";
        return;
    }
    // Kept before the wait, so the destructor also closes a session that did not come up in time.
    pipe_ = p;
    if (!wait_for([&] { return fs::exists(r + "/address"); }, std::chrono::seconds(20))) {
        error_ = "el servicio de secretos no arranca";
        return;
    }
    address_ = read_text(r + "/address");
    // echo ends the address with a line break, which must not get into the variable.
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r'))
        address_.pop_back();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

SecretStore::~SecretStore()
{
    // As the program's event loop would: glib's pending work on the default
    // context drops its last hold on the bus connection.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // Closing the pipe gives cat its end of input, and pclose then waits until the session is
    // over. The temporary folder is removed only after that.
    if (pipe_)
        ::pclose(static_cast<FILE*>(pipe_));  // ends the session and its bus
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// Stores an entry through secret-tool, as a different program would, on the bus named in the
// environment; a SecretStore must therefore be running. The secret goes through standard input and
// not the command line, and the tool's exit status gives the result.
bool SecretStore::store_other(const std::string& service, const std::string& user, const std::string& secret)
{
    FILE* p = ::popen(("secret-tool store --label=otra service '" + service + "' username '" + user + "'").c_str(),
                      "w");
    if (!p)
        return false;
    std::fputs(secret.c_str(), p);
    return ::pclose(p) == 0;
}

}  // namespace brennic::testing
