#include "publishing/observation_log.h"

#include "core/atomic_file.h"
#include "core/io_errors.h"
#include "servers.h"

#include "../support/child_text.h"
#include "../support/file_modes.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

using namespace brennic;
using namespace brennic::publishing;
using namespace brennic::testing;
namespace fs = std::filesystem;

namespace {

const std::string BUSY =
    "El registro de observaciones está en uso por otra persona. Vuelve a probar dentro de un momento.";
const std::string BUSY_OWN = "El registro de observaciones está en uso por otra ventana de este programa abierta en "
                             "este equipo. Vuelve a probar dentro de un momento.";

ObservationLogRow row(const std::string& nom, const std::string& hora = "10:30")
{
    ObservationLogRow r;
    r.nom = nom;
    r.fitxer = nom + ".jpg";
    r.data = "2024-05-10";
    r.hora_ut = hora;
    r.wolf = 10;
    r.grups = 1;
    return r;
}

// A remote folder of the test's own, made and owned by the login user.
struct LogFixture : ::testing::Test {
    SshServer& srv = SshServer::shared();
    std::string base;
    std::optional<PrivateKey> key;

    void SetUp() override
    {
        REQUIRE_SERVER(srv);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        base = srv.home() + "/" + info->test_suite_name() + "_" + info->name();
        fs::create_directories(base);
        srv.give(base);
        key = sftp_load_key(srv.key("ed25519"));
    }
    SftpConfig cfg() const { return srv.cfg(base + "//"); }
    std::string log() const { return base + "/" + LOG_NAME; }
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(base))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

TEST_F(LogFixture, FirstUpdateThenSecond_MergedAndOnlyTheLogRemains)
{
    for (SshServer* server : {&SshServer::shared(), &SshServer::without_posix_rename()}) {
        REQUIRE_SERVER(*server);
        const std::string dir = server->home() + "/" + "two_updates";
        fs::create_directories(dir);
        server->give(dir);
        const SftpConfig c = server->cfg(dir);
        const PrivateKey k = sftp_load_key(server->key("ed25519"));
        sftp_update_log(c, row("b"), std::nullopt, k);
        const std::string first = read_text(dir + "/" + LOG_NAME);
        EXPECT_EQ(first, log_merge(std::nullopt, row("b")));
        sftp_update_log(c, row("a"), std::nullopt, k);
        EXPECT_EQ(read_text(dir + "/" + LOG_NAME), log_merge(first, row("a")));
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir))
            left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{LOG_NAME});
    }
}

TEST_F(LogFixture, ParallelUpdaters_AllRowsKept)
{
    constexpr int N = 4;
    std::vector<std::thread> threads;
    std::vector<std::string> errors(N);
    for (int i = 0; i < N; ++i)
        threads.emplace_back([&, i] {
            try {
                sftp_update_log(cfg(), row("obs" + std::to_string(i)), std::nullopt, key);
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        });
    for (auto& t : threads)
        t.join();
    for (const auto& e : errors)
        EXPECT_EQ(e, "");
    const std::string text = read_text(log());
    for (int i = 0; i < N; ++i)
        EXPECT_NE(text.find("\r\nobs" + std::to_string(i) + ";"), std::string::npos) << text;
    EXPECT_EQ(names(), std::vector<std::string>{LOG_NAME});
}

TEST_F(LogFixture, HeldLock_BusyAndLeftAlone)
{
    const std::string lock = log() + ".lock";
    write_text(lock, "de otra persona");
    srv.give(base);
    const auto mtime = fs::last_write_time(lock);
    SftpConnection c = sftp_open(cfg(), std::nullopt, key);
    const auto t0 = std::chrono::steady_clock::now();
    try {
        _sftp_lock(c, lock, 1.0);
        FAIL() << "took a held lock";
    } catch (const UserError& e) {
        EXPECT_EQ(std::string(e.what()), BUSY);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_EQ(read_text(lock), "de otra persona");
    EXPECT_EQ(fs::last_write_time(lock), mtime);
    EXPECT_EQ(names(), std::vector<std::string>{LOG_NAME + ".lock"});
}

TEST_F(LogFixture, StaleLock_BrokenAndUpdateDone)
{
    const std::string lock = log() + ".lock";
    write_text(lock, "");
    srv.give(base);
    fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::seconds(300));
    sftp_update_log(cfg(), row("a"), std::nullopt, key);
    EXPECT_EQ(read_text(log()), log_merge(std::nullopt, row("a")));
    EXPECT_EQ(names(), std::vector<std::string>{LOG_NAME});
}

// Between seeing a stale lock and breaking it, another client broke it and
// took a fresh one: that fresh lock must stay, as other clients know it.
TEST_F(LogFixture, StaleLockReplacedMeanwhile_FreshLockKept)
{
    const std::string lock = log() + ".lock";
    write_text(lock, "");
    srv.give(base);
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::seconds(300);
    fs::last_write_time(lock, old_time);
    SftpConnection c = sftp_open(cfg(), std::nullopt, key);
    const std::int64_t seen = *c.stat(lock).mtime;
    fs::remove(lock);
    write_text(lock, "fresco");
    srv.give(base);
    EXPECT_FALSE(_sftp_break_stale(c, lock, seen));
    EXPECT_EQ(read_text(lock), "fresco");
    EXPECT_EQ(names(), std::vector<std::string>{LOG_NAME + ".lock"});
    // Still the stale one: broken, nothing left.
    fs::last_write_time(lock, old_time);
    EXPECT_TRUE(_sftp_break_stale(c, lock, seen));
    EXPECT_TRUE(names().empty());
}

TEST_F(LogFixture, LockTakenAndReleased_ExclusiveWhileHeld)
{
    SftpConnection a = sftp_open(cfg(), std::nullopt, key);
    SftpConnection b = sftp_open(cfg(), std::nullopt, key);
    const std::string lock = log() + ".lock";
    _sftp_lock(a, lock, 0.0);
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_THROW(_sftp_lock(b, lock, 0.6), UserError);
    a.remove(lock);
    EXPECT_NO_THROW(_sftp_lock(b, lock, 0.0));
}

TEST_F(LogFixture, FolderInLogsPlace_FailsNothingWritten)
{
    fs::create_directories(log());
    srv.give(base);
    EXPECT_THROW(sftp_update_log(cfg(), row("a"), std::nullopt, key), SftpFileError);
    EXPECT_TRUE(fs::is_directory(log()));
    EXPECT_EQ(names(), std::vector<std::string>{LOG_NAME});
}

TEST_F(LogFixture, FailureAfterLocking_LockGoneLogUnchanged)
{
    const std::string before = log_merge(std::nullopt, row("old"));
    write_text(log(), before);
    fs::create_directories(log() + ".part");
    srv.give(base);
    EXPECT_THROW(sftp_update_log(cfg(), row("a"), std::nullopt, key), SftpFileError);
    EXPECT_EQ(read_text(log()), before);
    EXPECT_FALSE(fs::exists(log() + ".lock"));
}

TEST_F(LogFixture, DamagedLog_RefusedUnchangedLockGone)
{
    const std::string damaged = "nom;notes\r\nold;\"sin cerrar\r\n";
    write_text(log(), damaged);
    srv.give(base);
    try {
        sftp_update_log(cfg(), row("a"), std::nullopt, key);
        FAIL() << "merged a damaged log";
    } catch (const UserError& e) {
        EXPECT_STREQ(e.what(), "El registro de observaciones del servidor está dañado.");
    }
    EXPECT_EQ(read_text(log()), damaged);
    EXPECT_EQ(names(), std::vector<std::string>{LOG_NAME});
}

// A log far larger than any real one is refused before it is read: the
// lock goes, the server's file stays as it was, no part file is left.
TEST_F(LogFixture, OversizedLog_RefusedBeforeReadingLockGone)
{
    {
        std::ofstream(log(), std::ios::binary) << "nom;notes\r\n";
    }
    fs::resize_file(log(), LOG_MAX_BYTES + 1);  // sparse: nothing to write
    srv.give(base);
    const auto before = fs::last_write_time(log());
    try {
        sftp_update_log(cfg(), row("a"), std::nullopt, key);
        FAIL() << "merged an oversized log";
    } catch (const UserError& e) {
        EXPECT_NE(std::string(e.what()).find("demasiado grande (más de 16 MiB)"), std::string::npos) << e.what();
    }
    EXPECT_EQ(fs::file_size(log()), LOG_MAX_BYTES + 1);
    EXPECT_EQ(fs::last_write_time(log()), before);
    EXPECT_EQ(names(), std::vector<std::string>{LOG_NAME});
}

// A lock held as long as the age at which others break it is not used for
// the final move: the merged part goes and the log stays.
TEST_F(LogFixture, LockAsOldAsTheStaleAge_NoRename)
{
    const std::string before = log_merge(std::nullopt, row("old"));
    write_text(log(), before);
    srv.give(base);
    SftpConnection c = sftp_open(cfg(), std::nullopt, key);
    c.write_file(log() + ".part", log_merge(before, row("a")));
    try {
        _sftp_replace_log(c, log() + ".part", log(), std::chrono::steady_clock::now() - std::chrono::seconds(120));
        FAIL() << "moved the part over the log";
    } catch (const UserError& e) {
        EXPECT_NE(std::string(e.what()).find("ha tardado"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_text(log()), before);
    EXPECT_EQ(names(), std::vector<std::string>{LOG_NAME});
    // A young lock moves it.
    c.write_file(log() + ".part", log_merge(before, row("a")));
    _sftp_replace_log(c, log() + ".part", log(), std::chrono::steady_clock::now() - std::chrono::seconds(100));
    EXPECT_EQ(read_text(log()), log_merge(before, row("a")));
}

TEST_F(LogFixture, RelativeFolder_CreatedWithParents)
{
    const std::string rel = fs::path(base).filename().string() + "/a/b///";
    sftp_update_log(srv.cfg(rel), row("a"), std::nullopt, key);
    EXPECT_EQ(read_text(base + "/a/b/" + LOG_NAME), log_merge(std::nullopt, row("a")));
}

TEST_F(LogFixture, Download_CopyOfTheLog)
{
    sftp_update_log(cfg(), row("a"), std::nullopt, key);
    TempFolder local;
    const std::string path = local.path() + "/copia.csv";
    write_text(path, "anterior");
    sftp_fetch_log(cfg(), path, std::nullopt, key);
    EXPECT_EQ(read_text(path), read_text(log()));
    EXPECT_EQ(std::distance(fs::directory_iterator(local.path()), fs::directory_iterator()), 1);
}

TEST_F(LogFixture, Download_OverAPrivateCopy_KeepsItsModeAndSweepsAKilledOne)
{
    sftp_update_log(cfg(), row("a"), std::nullopt, key);
    TempFolder local;
    const std::string path = local.path() + "/copia.csv";
    write_text(path, "anterior");
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    // What a download killed ten minutes ago left beside it.
    const std::string killed = local.path() + "/" + replace_temporary_name("copia.csv", 0x1234);
    write_text(killed, "nom;no");
    fs::last_write_time(killed, fs::file_time_type::clock::now() - std::chrono::hours(1));

    sftp_fetch_log(cfg(), path, std::nullopt, key);
    EXPECT_EQ(read_text(path), read_text(log()));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_EQ(std::distance(fs::directory_iterator(local.path()), fs::directory_iterator()), 1);

    // A copy the user made read-only is not replaced, and the reason says so.
    fs::permissions(path, fs::perms::owner_read);
    write_text(log(), log_merge(std::nullopt, row("b")));
    try {
        sftp_fetch_log(cfg(), path, std::nullopt, key);
        ADD_FAILURE() << "replaced a write-protected copy";
    } catch (const IoError& e) {
        EXPECT_EQ(io_failure_cause(e), "El archivo está protegido contra escritura.");
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_NE(read_text(path), read_text(log()));
}

TEST_F(LogFixture, DownloadWithoutLog_ClearTextLocalCopyIntact)
{
    TempFolder local;
    const std::string path = local.path() + "/copia.csv";
    write_text(path, "anterior");
    try {
        sftp_fetch_log(cfg(), path, std::nullopt, key);
        FAIL() << "downloaded a log that does not exist";
    } catch (const UserError& e) {
        EXPECT_STREQ(e.what(), "Aún no hay ningún registro en el servidor.");
    }
    EXPECT_EQ(read_text(path), "anterior");
    EXPECT_EQ(std::distance(fs::directory_iterator(local.path()), fs::directory_iterator()), 1);
    // A local folder that cannot be written: the same text, nothing left.
    sftp_update_log(cfg(), row("a"), std::nullopt, key);
    EXPECT_THROW(sftp_fetch_log(cfg(), local.path() + "/no/such/dir/x.csv", std::nullopt, key), UserError);
    EXPECT_EQ(read_text(path), "anterior");
}

// A log beyond the merge's limit is not streamed to the local disc either.
TEST_F(LogFixture, Download_OversizedLogRefused_LocalCopyIntact)
{
    {
        std::ofstream(log(), std::ios::binary) << "nom;notes\r\n";
    }
    fs::resize_file(log(), LOG_MAX_BYTES + 1);
    srv.give(base);
    TempFolder local;
    const std::string path = local.path() + "/copia.csv";
    write_text(path, "anterior");
    try {
        sftp_fetch_log(cfg(), path, std::nullopt, key);
        FAIL() << "downloaded an oversized log";
    } catch (const UserError& e) {
        EXPECT_NE(std::string(e.what()).find("demasiado grande (más de 16 MiB) para descargarlo"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(read_text(path), "anterior");
    EXPECT_EQ(std::distance(fs::directory_iterator(local.path()), fs::directory_iterator()), 1);
}

namespace {

// A log of about `bytes` bytes.
std::string big_log(std::size_t bytes)
{
    std::string text = log_merge(std::nullopt, row("a"));
    while (text.size() < bytes)
        text += "fila" + std::to_string(text.size()) + ";" + std::string(200, 'x') + "\r\n";
    return text;
}

// The file-size limit of this process, lowered while it lives; SIGXFSZ is
// ignored meanwhile so a write past it fails instead of ending the process.
struct FileSizeLimit {
    rlimit old{};
    void (*old_handler)(int) = nullptr;
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &old);
        old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = old;
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
    }
};

}  // namespace

// A download that cannot be written locally names the local cause, not a
// missing log; the earlier local copy stays and no temporary is left.
TEST_F(LogFixture, Download_LocalDiscFailures_OwnCause)
{
    write_text(log(), big_log(200000));
    srv.give(base);
    const auto fetch_fails = [&](const std::string& folder, int err) {
        const std::string path = folder + "/copia.csv";
        const bool had = fs::exists(path);
        const std::string before = had ? read_text(path) : std::string();
        try {
            sftp_fetch_log(cfg(), path, std::nullopt, key);
            ADD_FAILURE() << "downloaded into " << folder;
        } catch (const IoError& e) {
            EXPECT_EQ(e.code(), err) << e.what();
            EXPECT_NE(std::string(e.what()).find(io_failure_text(err)), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        EXPECT_EQ(fs::exists(path), had);
        if (had) {
            EXPECT_EQ(read_text(path), before);
        }
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(folder))
            n += entry.path().filename() != "copia.csv";
        EXPECT_EQ(n, 0u) << folder;
    };
    {
        TempFolder local;
        write_text(local.path() + "/copia.csv", "anterior");
        FileSizeLimit limit(64 * 1024);
        fetch_fails(local.path(), EFBIG);
    }
    SmallDisk full(64 * 1024);
    REQUIRE_DISK(full);
    write_text(full.path() + "/copia.csv", "anterior");
    fetch_fails(full.path(), ENOSPC);
    ASSERT_TRUE(full.make_read_only());
    fetch_fails(full.path(), EROFS);
}

// As a FAT stick mounted with fmask=0222 shows them: a new file lacks its
// owner's write bit (here by the folder's default ACL) and cannot get it
// back. The downloaded copy is saved all the same.
TEST_F(LogFixture, Download_IntoAFolderWhoseNewFilesLackTheWriteBit_Saved)
{
    using namespace brennic::testsupport;
    sftp_update_log(cfg(), row("a"), std::nullopt, key);
    TempFolder local;
    ASSERT_TRUE(new_files_lack_write_bit(local.path())) << "the test folder's file system keeps no ACL";
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(local.path().c_str(), 65533, 65533), 0);
    }
    const std::string path = local.path() + "/copia.csv";
    const std::string got = as_user([&] {
        sftp_fetch_log(cfg(), path, std::nullopt, key);
        return std::string("saved");
    });
    EXPECT_EQ(got, "saved");
    EXPECT_EQ(read_text(path), read_text(log()));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::group_read);
    EXPECT_EQ(std::distance(fs::directory_iterator(local.path()), fs::directory_iterator()), 1);
}

namespace {

const std::string OWN_CUT_OFF =
    "El registro de observaciones sigue bloqueado por una actualización anterior hecha desde este equipo";

// What `_sftp_lock` says about a lock of `text` once its wait is over.
std::string verdict(SftpConnection& c, const std::string& lock, const std::string& text)
{
    std::error_code ec;
    fs::remove(lock, ec);
    write_text(lock, text);
    try {
        _sftp_lock(c, lock, 0.0);
    } catch (const UserError& e) {
        EXPECT_EQ(read_text(lock), text) << "a held lock was changed";
        const std::string what = e.what();
        return what.rfind(OWN_CUT_OFF, 0) == 0 ? "own" : what == BUSY ? "busy" : what == BUSY_OWN ? "own window" : what;
    }
    return "taken";
}

}  // namespace

// A lock that this program left from this machine (its update was cut off)
// is named as such, not as someone else's; what it writes into a lock it
// takes starts with the line earlier versions write.
TEST_F(LogFixture, OwnLockLeftBehind_ToldApart)
{
    const std::string lock = log() + ".lock";
    std::string ended;
    {
        const LockHolder update;
        ended = update.text();
    }
    write_text(lock, ended);
    srv.give(base);
    SftpConnection c = sftp_open(cfg(), std::nullopt, key);
    try {
        _sftp_lock(c, lock, 0.5);
        FAIL() << "took a held lock";
    } catch (const UserError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(OWN_CUT_OFF, 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find("dentro de unos "), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_text(lock), ended);
    fs::remove(lock);
    const LockHolder update;
    _sftp_lock(c, lock, 0.0, &update);
    EXPECT_EQ(read_text(lock), update.text());
    EXPECT_EQ(update.text().rfind(log_lock_owner(), 0), 0u);
    EXPECT_GT(update.text().size(), log_lock_owner().size());
}

// A lock of this machine and user that a live update holds is another
// window's of one's own, neither someone else's nor cut off: another update
// of this process, or another process of this program. Only once its taker
// is gone, or the machine has started again since, is it one's own cut-off
// lock; a lock of an earlier version, which tells no process, may be live.
TEST_F(LogFixture, LiveUpdatesLock_OwnWindowCutOffOnlyWhenTakerGone)
{
    const std::string lock = log() + ".lock";
    SftpConnection c = sftp_open(cfg(), std::nullopt, key);
    const std::string owner = log_lock_owner();
    {
        const LockHolder live;
        EXPECT_EQ(verdict(c, lock, live.text()), "own window");
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (;;)
            ::pause();
    }
    const std::string line = _lock_holder_line(child, 1);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(verdict(c, lock, owner + line), "own window");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(verdict(c, lock, owner + line), "own");
    EXPECT_EQ(_lock_holder_line(child, 1), "");
    EXPECT_EQ(verdict(c, lock, owner), "busy");
    const std::string this_boot = line.substr(0, line.find(' '));
    EXPECT_EQ(verdict(c, lock, owner + "otro-arranque" + line.substr(this_boot.size())), "own");
    EXPECT_EQ(verdict(c, lock, "SERTarvoline 0123456789abcdef\n" + line), "busy");
    EXPECT_EQ(verdict(c, lock, owner + "basura\n"), "busy");
}

// The server's clock is minutes off ours, either way: a lock's age counts
// by the server's time stamps, that of a file just made there standing for
// its "now". A live lock, old by our clock, stays; a cut-off one, young by
// our clock, is broken; the wait named for one's own counts so too.
TEST_F(LogFixture, ServerClockOff_LockJudgedByTheServersClock)
{
    using std::chrono::seconds;
    const std::string lock = log() + ".lock";
    const std::string clock = base + "/reloj";
    std::string ended;
    {
        const LockHolder update;
        ended = update.text();
    }
    SftpConnection c = sftp_open(cfg(), std::nullopt, key);
    for (const seconds off : {seconds(-200), seconds(200)}) {
        const auto server_now = fs::file_time_type::clock::now() + off;
        const auto outcome = [&](const std::string& text, seconds age) -> std::string {
            std::error_code ec;
            fs::remove(lock, ec);
            write_text(lock, text);
            fs::last_write_time(lock, server_now - age);
            write_text(clock, "");
            fs::last_write_time(clock, server_now);
            srv.give(base);
            const LockHolder holder;
            try {
                _sftp_lock(c, lock, 0.0, &holder, clock);
            } catch (const UserError& e) {
                EXPECT_EQ(read_text(lock), text) << "a held lock was changed";
                return e.what();
            }
            EXPECT_EQ(read_text(lock), holder.text());
            return "taken";
        };
        EXPECT_EQ(outcome("de otra persona", seconds(10)), BUSY) << off.count();
        EXPECT_EQ(outcome("de otra persona", seconds(150)), "taken") << off.count();
        // The steady clock carries the server's on: a second may have gone.
        const std::string hint = outcome(ended, seconds(60));
        EXPECT_EQ(hint.rfind(OWN_CUT_OFF, 0), 0u) << hint;
        EXPECT_TRUE(hint.ends_with(": vuelve a probar dentro de unos 60 s.") ||
                    hint.ends_with(": vuelve a probar dentro de unos 59 s."))
            << off.count() << ": " << hint;
    }
    EXPECT_EQ(names(), (std::vector<std::string>{LOG_NAME + ".lock", "reloj"}));
}

namespace {

// A folder of the test's own on the server whose sessions never run as
// root, so that permission refusals hold there even for a root login.
struct UnprivilegedFolder {
    SshServer& srv = SshServer::unprivileged();
    std::string base;
    std::optional<PrivateKey> key;

    bool set_up()
    {
        if (!srv.ok())
            return false;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        base = srv.home() + "/" + info->test_suite_name() + "_" + info->name();
        fs::create_directories(base);
        srv.give(base);
        key = sftp_load_key(srv.key("ed25519"));
        return true;
    }
    SftpConfig cfg() const { return srv.cfg(base); }
    std::string log() const { return base + "/" + LOG_NAME; }
    // What the session writes belongs to a user other than root.
    bool session_unprivileged()
    {
        sftp_update_log(cfg(), row("a"), std::nullopt, key);
        struct stat st{};
        return ::stat(log().c_str(), &st) == 0 && st.st_uid != 0;
    }
};

}  // namespace

// A folder where no lock can be made fails at once with its own cause.
TEST_F(LogFixture, ReadOnlyFolder_OwnCauseNotBusy)
{
    UnprivilegedFolder u;
    ASSERT_TRUE(u.set_up()) << u.srv.error();
    ASSERT_TRUE(u.session_unprivileged());
    fs::remove(u.log());
    fs::permissions(u.base, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    try {
        sftp_update_log(u.cfg(), row("a"), std::nullopt, u.key);
        ADD_FAILURE() << "updated a read-only folder";
    } catch (const UserError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("No se puede actualizar el registro de observaciones: ", 0), 0u)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("permiso denegado"), std::string::npos) << e.what();
    }
    fs::permissions(u.base, fs::perms::owner_all, fs::perm_options::add);
    EXPECT_TRUE(fs::is_empty(u.base));
}

// A log the login user may not read is not reported as missing.
TEST_F(LogFixture, Download_UnreadableLog_SaysSo)
{
    UnprivilegedFolder u;
    ASSERT_TRUE(u.set_up()) << u.srv.error();
    ASSERT_TRUE(u.session_unprivileged());
    fs::permissions(u.log(), fs::perms::none);
    TempFolder local;
    try {
        sftp_fetch_log(u.cfg(), local.path() + "/copia.csv", std::nullopt, u.key);
        ADD_FAILURE() << "downloaded an unreadable log";
    } catch (const UserError& e) {
        EXPECT_STREQ(e.what(), "El servidor no deja leer el registro de observaciones (permiso denegado).");
    }
    EXPECT_TRUE(fs::is_empty(local.path()));
}
