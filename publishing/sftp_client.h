#pragma once
// Publishing to the observer's own web space over SSH-2/SFTP.
//
// Trust on first use with an explicitly accepted fingerprint: no known-hosts
// file is read; every connection compares the server's key with the record's
// `hostkey` before any credential is sent. Free functions without shared
// state: each call opens its own connection, so they may run on any thread.
#include "core/errors.h"
#include "publishing/key_file_check.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct ssh_key_struct;
struct ssh_session_struct;
struct sftp_session_struct;
struct sftp_file_struct;

namespace brennic::publishing {

// The connection settings, built by the caller from its settings store or
// its form; `auth` and `key` are only read by the caller.
struct SftpConfig {
    std::string host;
    int port = 22;
    std::string user;
    std::string auth = "password";
    std::string key;
    std::string dir;
    std::string url;
    std::string hostkey;
    bool operator==(const SftpConfig&) const = default;
};

// A failure of the SSH/SFTP layer, carrying its own text.
class SftpError : public UserError {
public:
    using UserError::UserError;
};

// A failure status of the server that concerns a file: no such file,
// permission denied, the file exists, a general failure.
class SftpFileError : public SftpError {
public:
    explicit SftpFileError(const std::string& message, int status = 0) : SftpError(message), status_(status) {}
    // The file (or a folder on its path) does not exist.
    bool missing() const;
    // The server refused for want of permission.
    bool denied() const;
    // The server's status code.
    int status() const { return status_; }

private:
    int status_;
};

// A file that is larger than the caller's limit.
class SftpTooLarge : public SftpError {
public:
    using SftpError::SftpError;
};

// Loading an encrypted private key without a passphrase.
class PassphraseRequired : public UserError {
public:
    PassphraseRequired();
};

// A loaded private key; copies share the key, which is never changed after
// loading, so a copy may be handed to a worker thread.
class PrivateKey {
public:
    explicit PrivateKey(ssh_key_struct* key);
    ssh_key_struct* get() const { return key_.get(); }

private:
    std::shared_ptr<ssh_key_struct> key_;
};

struct RemoteStat {
    bool is_dir = false;
    bool is_file = false;  // a regular file
    std::uint64_t size = 0;
    std::optional<std::int64_t> mtime;  // seconds since the epoch, when the server tells it
};

struct RemoteEntry {
    std::string name;
    RemoteStat st;
};

// Age, in seconds, after which a temporary or lock file of this program
// counts as left by a transfer that did not finish, by the server's clock
// (see _sftp_remove_stale_parts and _sftp_lock).
inline constexpr std::int64_t SFTP_LEFTOVER_AGE_S = 120;

// Longest wait, in seconds, for any reply of the server once logged in,
// counted while no byte of the connection moves (a slow link is no silent
// server); a request without one fails with a Spanish sentence.
inline constexpr int SFTP_REPLY_TIMEOUT = 60;

class ReplyWatch;

// An authenticated transport and its SFTP channel. Closing (the destructor)
// closes the channel first and then the transport and its TCP connection.
class SftpConnection {
public:
    SftpConnection(ssh_session_struct* session, sftp_session_struct* sftp, std::unique_ptr<ReplyWatch> watch);
    SftpConnection(SftpConnection&& other) noexcept;
    SftpConnection& operator=(SftpConnection&&) = delete;
    SftpConnection(const SftpConnection&) = delete;
    ~SftpConnection();

    // Every operation raises SftpFileError for a file status of the server
    // and SftpError for anything else (a lost connection).
    RemoteStat stat(const std::string& path);
    // The entries of a folder, "." and ".." included as the server gives them.
    std::vector<RemoteEntry> list(const std::string& dir);
    void mkdir(const std::string& path);
    void remove(const std::string& path);
    void rename(const std::string& from, const std::string& to);
    // Replaces `to` in one step. False when the server lacks the extension;
    // a refusal raises SftpFileError.
    bool posix_rename(const std::string& from, const std::string& to);
    // Creates the file holding `content`; SftpFileError when it exists
    // already. A failed write of the content is ignored.
    void create_exclusive(const std::string& path, const std::string& content = {});
    // Stops once more than `limit` bytes have come: a longer result means
    // the file is larger than the limit.
    std::string read_file(const std::string& path, std::size_t limit = SIZE_MAX);
    // Creates or truncates the file and writes all bytes.
    void write_file(const std::string& path, const std::string& bytes);
    void put(const std::string& local_path, const std::string& remote_path);
    // Local failures are IoError, naming their cause; more than `limit`
    // bytes raise SftpTooLarge. The local file is replaced only when all
    // bytes reached the disc.
    void get(const std::string& remote_path, const std::string& local_path, std::uint64_t limit = UINT64_MAX);
    // Moves `from` over `to`: POSIX rename; only where the server lacks it,
    // remove `to`, once `from` is seen to be there, and rename. A failed
    // move after that removal says that `to` is gone.
    void replace(const std::string& from, const std::string& to);

    sftp_session_struct* channel() const { return sftp_; }

private:
    // `code`: the server's status, read before a later request overwrote it.
    [[noreturn]] void fail(const std::string& what, const std::string& path, int code = -1);
    std::string refusal_cause(const std::string& path);
    std::string no_reply_text(const std::string& what, const std::string& path) const;
    // A reply moved on: the wait for the next one starts now.
    void touch();
    int reply_ms() const;
    // Reads the open remote file `f` chunk by chunk into `take` until its end
    // or until `take` returns false. A failed read closes `f` (and sets it to
    // null) before it throws.
    void read_chunks(sftp_file_struct*& f, const std::string& path,
                     const std::function<bool(const char*, std::size_t)>& take);

    ssh_session_struct* session_;
    sftp_session_struct* sftp_;
    // Bounds every wait for the server; stopped after the session closes.
    std::unique_ptr<ReplyWatch> watch_;
};

// "SHA256:" and 43 base64 characters of the SHA-256 digest of the server's
// host key blob. No authentication.
std::string sftp_fingerprint(const std::string& host, int port = 22, int timeout = 15);

// Raises PassphraseRequired for an encrypted key without passphrase and
// UserError for a wrong passphrase, an unreadable or unsupported file, or
// a key over the bounds of key_file_check.h (checked before any passphrase;
// the size of a key sealed in PKCS#8 once the passphrase opens it).
// Slow for an encrypted key: run it off the GUI thread.
PrivateKey sftp_load_key(const std::string& path, const std::optional<std::string>& passphrase = {});

// Strict connection: refuses without an accepted fingerprint (no TCP
// connection) and on a changed key (no credential sent); authenticates once,
// by key when `pkey` is given, else by password. `timeout` bounds connecting
// and the key exchange, `reply_timeout` every later wait for the server.
SftpConnection sftp_open(const SftpConfig& cfg, const std::optional<std::string>& password = {},
                         const std::optional<PrivateKey>& pkey = {}, int timeout = 15,
                         int reply_timeout = SFTP_REPLY_TIMEOUT);

// Creates every missing folder of `path`; "." parts dropped, ".." kept.
void sftp_mkdirs(SftpConnection& sftp, const std::string& path);

// ASCII letters, digits, ".", "_" and "-" only; "solar" when nothing is left.
std::string web_safe_name(const std::string& name);

// The remote folder of a record: `dir` or ".", without trailing "/", "/"
// when nothing is left.
std::string remote_folder(const SftpConfig& cfg);
// `name` inside the remote folder `rdir`.
std::string remote_join(const std::string& rdir, const std::string& name);
// The public link of an uploaded name, empty without a public address.
std::string public_link(const std::string& url, const std::string& remote_name);

// Uploads under a temporary name of its own (the name, a random part and
// ".part"), moves it into place and removes it after a failure; returns the
// public link (empty without a public address). Temporaries of this name
// older than SFTP_LEFTOVER_AGE_S, left by uploads that were cut off, are
// removed first; younger ones may belong to an upload under way and stay.
// Its own temporary gone before the move (another upload took it for a
// cut-off one) fails with a sentence saying so.
std::string sftp_upload(const SftpConfig& cfg, const std::string& local_path, const std::string& remote_name,
                        const std::optional<std::string>& password = {},
                        const std::optional<PrivateKey>& pkey = {}, int reply_timeout = SFTP_REPLY_TIMEOUT);

// The sweep of sftp_upload: removes the temporaries of `dest` older than
// SFTP_LEFTOVER_AGE_S, counting by the server's clock, which is read from
// the time stamp of `own`, this upload's temporary just made.
void _sftp_remove_stale_parts(SftpConnection& sftp, const std::string& dest, const std::string& own);

}  // namespace brennic::publishing
