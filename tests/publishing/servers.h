#pragma once
// Real servers for the publishing tests: an OpenSSH server on 127.0.0.1 and a
// Secret Service on a private D-Bus, each started by the test process in a
// temporary folder of its own and stopped when the process ends.
//
// Login user: as root under CI=true a test user with a generated password
// (created here, removed at the end); elsewhere the current user with keys
// only, and the password cases skip. Under CI=true nothing skips: a server or
// user that cannot be set up fails the test.
#include "publishing/sftp_client.h"

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brennic::testing {

bool under_ci();

// A loopback port that was free a moment ago; nobody listens on it.
int free_port();

// A socket listening on a loopback port that takes connections and never
// speaks; closed at the end. `fd()` lets a test accept or poll on it.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int fd() const { return fd_; }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A loopback relay to `port`: what the client sends goes on at about
// `bytes_per_second`, a little at a time through a small receive buffer, the
// replies at full speed. A poor link whose bytes keep moving.
class SlowRelay {
public:
    SlowRelay(int port, std::size_t bytes_per_second);
    ~SlowRelay();
    SlowRelay(const SlowRelay&) = delete;
    SlowRelay& operator=(const SlowRelay&) = delete;
    int port() const { return listener_.port(); }

private:
    void pump(int client);

    SilentListener listener_;
    int target_;
    std::size_t rate_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> pumps_;  // touched by the accepting thread only
    std::thread accepting_;
};

// A folder removed with everything in it.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A small tmpfs mounted on a new folder, unmounted at the end: a full or
// read-only disc for a test. Needs root; `ok()` says whether it is there.
class SmallDisk {
public:
    explicit SmallDisk(std::size_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool ok() const { return mounted_; }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }
    // Remounts it read-only, keeping what was written.
    bool make_read_only();

private:
    TempFolder root_;
    std::string path_;
    std::string error_;
    bool mounted_ = false;
};

// A process, told apart from a later one of the same id by its start time.
struct ProcessId {
    int pid = 0;
    long long start = 0;
    bool operator==(const ProcessId&) const = default;
};
// The process of that id as it is now; none once it has ended, also while
// it waits to be reaped.
std::optional<ProcessId> live_process(int pid);

std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& bytes);
// Runs a shell command line; its standard output, or none when it failed.
std::optional<std::string> run(const std::string& command);

// A distinctive password and passphrase: tests look for them where no
// secret may appear.
inline const std::string SECRET_PASSWORD = "Zq7-contrasenya-SFTP-91xK";
inline const std::string SECRET_PASSPHRASE = "Wv3-frase-de-pas-clau-58pR";

class SshServer {
public:
    // `posix_rename` false starts the server without that SFTP extension;
    // `unprivileged` runs the SFTP sessions of a root login as the system's
    // unprivileged user, so permission refusals hold for them;
    // `keepalives` makes the server ask the client every second whether it
    // is still there, as many hosting servers do; `extra_config` is added
    // to its sshd_config (lines ending in a new line).
    explicit SshServer(bool posix_rename = true, bool unprivileged = false, bool keepalives = false,
                       std::string extra_config = {});
    ~SshServer();
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    // One server of each kind per test process; failures to start are
    // reported by `ok()` and `error()`.
    static SshServer& shared();
    static SshServer& without_posix_rename();
    // Its SFTP sessions never run as root.
    static SshServer& unprivileged();
    // Sends a keep-alive every second.
    static SshServer& with_keepalives();

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    int port() const { return port_; }
    const std::string& user() const { return user_; }
    // Only with a test user of our own.
    const std::optional<std::string>& password() const { return password_; }
    // The login folder: where "." points on the server.
    const std::string& home() const { return home_; }
    // Host key that the server presents, and one of another server.
    const std::string& fingerprint() const { return fingerprint_; }
    const std::string& other_fingerprint() const { return other_fingerprint_; }
    // Client key files: "ed25519", "ecdsa", "rsa", "encrypted" (ed25519
    // under SECRET_PASSPHRASE).
    std::string key(const std::string& kind) const;
    std::string log() const;
    // Stops (SIGSTOP) or resumes (SIGCONT) every session process of the
    // server, the listener apart: a server that has gone silent mid-session.
    // With `sftp_only`, only the SFTP subsystem's processes (the session's
    // leaves: the server forks one for each session's command): the SSH side
    // still answers (keep-alives) while SFTP requests go unanswered.
    // Resuming reaches also those stopped that have left the listener's
    // tree since (their session ended).
    void pause_sessions(bool stop, bool sftp_only = false) const;
    // The listener's descendants: the processes of its sessions.
    std::vector<int> session_processes() const;
    // Hands what the test made at `path` (and below) to the login user.
    void give(const std::string& path) const;

    // A record for this server with the accepted key; `dir` absolute.
    publishing::SftpConfig cfg(const std::string& dir = {}) const;

private:
    bool start(bool posix_rename, bool keepalives);
    // The command of the SFTP subsystem.
    std::string subsystem(bool posix_rename) const;
    bool make_user();
    // Ends every session, then the listener.
    void stop();

    TempFolder root_;
    std::string error_;
    std::string extra_config_;
    int port_ = 0;
    int pid_ = -1;
    std::string user_;
    bool own_user_ = false;
    // The user the SFTP sessions run as when not the login user's.
    std::optional<unsigned> session_uid_;
    unsigned session_gid_ = 0;
    std::optional<std::string> password_;
    std::string home_;
    std::string fingerprint_;
    std::string other_fingerprint_;
    // What pause_sessions stopped and has not resumed.
    mutable std::vector<ProcessId> stopped_;
};

// Stops the server's session processes while it lives and resumes them
// however the test ends, so later tests find a working server.
class PausedSessions {
public:
    explicit PausedSessions(const SshServer& srv, bool sftp_only = false) : srv_(srv), sftp_only_(sftp_only)
    {
        srv_.pause_sessions(true, sftp_only_);
    }
    ~PausedSessions() { srv_.pause_sessions(false, sftp_only_); }
    PausedSessions(const PausedSessions&) = delete;
    PausedSessions& operator=(const PausedSessions&) = delete;

private:
    const SshServer& srv_;
    bool sftp_only_;
};

// The Secret Service of gnome-keyring on a bus of its own; sets
// DBUS_SESSION_BUS_ADDRESS of this process while it runs.
class SecretStore {
public:
    SecretStore();
    ~SecretStore();
    SecretStore(const SecretStore&) = delete;
    SecretStore& operator=(const SecretStore&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // Folders where the keyring files lie.
    const std::string& home() const { return root_.path(); }
    // Stores a secret under another service with the command-line tool's
    // protocol (libsecret from a second process).
    bool store_other(const std::string& service, const std::string& user, const std::string& secret);

private:
    TempFolder root_;
    std::string error_;
    std::string address_;
    void* pipe_ = nullptr;  // FILE* to the session's standard input
};

}  // namespace brennic::testing

// Skips (outside CI) or fails (under CI) when the server is not usable.
#define REQUIRE_SERVER(server)                                               \
    do {                                                                     \
        if (!(server).ok()) {                                                \
            if (::brennic::testing::under_ci())                              \
                FAIL() << "servidor SSH de prueba: " << (server).error();    \
            GTEST_SKIP() << "sin servidor SSH de prueba: " << (server).error(); \
        }                                                                    \
    } while (0)

// A test that needs a small disc skips where none can be mounted.
#define REQUIRE_DISK(disk)                                                  \
    do {                                                                    \
        if (!(disk).ok())                                                   \
            GTEST_SKIP() << "sin disco pequeño de prueba: " << (disk).error(); \
    } while (0)

#define REQUIRE_PASSWORD(server)                                                              \
    do {                                                                                      \
        REQUIRE_SERVER(server);                                                               \
        if (!(server).password()) {                                                           \
            if (::brennic::testing::under_ci())                                               \
                FAIL() << "no hay usuario de prueba con contraseña";                          \
            GTEST_SKIP() << "las pruebas con contraseña necesitan root y CI=true (usuario de prueba)"; \
        }                                                                                     \
    } while (0)
