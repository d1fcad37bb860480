#include "publishing/sftp_client.h"

#include "publishing/observation_log.h"

#include "servers.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

using namespace brennic;
using namespace brennic::publishing;
using namespace brennic::testing;
namespace fs = std::filesystem;

namespace {

// A folder of its own inside the login folder, named after the test.
std::string test_folder(const SshServer& srv)
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name)
        if (c == '/')
            c = '_';
    return srv.home() + "/" + name;
}

// The server's log after `offset`, once the connection that produced it has
// been closed there.
std::string log_after(const SshServer& srv, std::size_t offset)
{
    std::string tail;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        const std::string all = srv.log();
        tail = all.size() > offset ? all.substr(offset) : std::string();
        if (tail.find("Connection closed") != std::string::npos || tail.find("Disconnected") != std::string::npos ||
            tail.find("Connection reset") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return tail;
}

std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(SftpFingerprint, SameAsSshKeygen_PinnedAlgorithm)
{
    SshServer& srv = SshServer::shared();
    REQUIRE_SERVER(srv);
    const std::string fp = sftp_fingerprint("127.0.0.1", srv.port());
    EXPECT_EQ(fp, srv.fingerprint());
    EXPECT_TRUE(std::regex_match(fp, std::regex("SHA256:[A-Za-z0-9+/]{43}")));
    // The server has RSA, ECDSA and Ed25519 keys: the same one every time.
    EXPECT_EQ(sftp_fingerprint("127.0.0.1", srv.port()), fp);
}

TEST(SftpFingerprint, NoServer_Fails)
{
    EXPECT_THROW(sftp_fingerprint("127.0.0.1", free_port(), 5), SftpError);
}

TEST(SftpOpen, EmptyHostkey_RefusedWithoutTcpConnection)
{
    const SilentListener listener;
    SftpConfig c;
    c.host = "127.0.0.1";
    c.port = listener.port();
    c.user = "nadie";
    try {
        sftp_open(c, std::string("x"));
        FAIL() << "connected without an accepted key";
    } catch (const UserError& e) {
        EXPECT_STREQ(e.what(),
                     "Aún no se ha aceptado la clave del servidor: abre «Configurar SFTP…» y prueba la conexión.");
    }
    pollfd p{listener.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 200), 0) << "a connection reached the port";
}

TEST(SftpOpen, ChangedKey_RefusedBeforeAuthentication)
{
    SshServer& srv = SshServer::shared();
    REQUIRE_SERVER(srv);
    std::string one_case = srv.fingerprint();
    for (std::size_t i = 7; i < one_case.size(); ++i)
        if (std::isalpha(static_cast<unsigned char>(one_case[i]))) {
            one_case[i] = std::isupper(static_cast<unsigned char>(one_case[i])) ? std::tolower(one_case[i])
                                                                                : std::toupper(one_case[i]);
            break;
        }
    for (const std::string& accepted : {srv.other_fingerprint(), one_case}) {
        SftpConfig c = srv.cfg();
        c.hostkey = accepted;
        const std::size_t offset = srv.log().size();
        try {
            sftp_open(c, srv.password().value_or(SECRET_PASSWORD), sftp_load_key(srv.key("ed25519")));
            FAIL() << "connected with a changed key";
        } catch (const UserError& e) {
            EXPECT_EQ(std::string(e.what()), "La clave del servidor ha cambiado (posible suplantación). Esperada " +
                                                 accepted + ", recibida " + srv.fingerprint() + ".");
        }
        const std::string tail = log_after(srv, offset);
        EXPECT_NE(tail.find("Connection from"), std::string::npos) << tail;
        EXPECT_EQ(tail.find("userauth-request"), std::string::npos) << tail;
    }
}

TEST(SftpOpen, EveryKeyType_LogsIn)
{
    SshServer& srv = SshServer::shared();
    REQUIRE_SERVER(srv);
    for (const char* kind : {"ed25519", "ecdsa", "rsa"}) {
        SftpConnection c = sftp_open(srv.cfg(), std::nullopt, sftp_load_key(srv.key(kind)));
        EXPECT_TRUE(c.stat(".").is_dir) << kind;
    }
}

TEST(SftpLoadKey, EncryptedKey_PassphraseRequiredThenWrongThenRight)
{
    SshServer& srv = SshServer::shared();
    REQUIRE_SERVER(srv);
    EXPECT_THROW(sftp_load_key(srv.key("encrypted")), PassphraseRequired);
    try {
        sftp_load_key(srv.key("encrypted"), std::string("otra-frase"));
        FAIL() << "loaded with a wrong passphrase";
    } catch (const PassphraseRequired&) {
        FAIL() << "a wrong passphrase is not a missing one";
    } catch (const UserError& e) {
        EXPECT_EQ(std::string(e.what()).find("otra-frase"), std::string::npos);
    }
    const PrivateKey key = sftp_load_key(srv.key("encrypted"), SECRET_PASSPHRASE);
    SftpConnection c = sftp_open(srv.cfg(), std::nullopt, key);
    EXPECT_TRUE(c.stat(".").is_dir);
}

namespace {

// The key file with its stated bcrypt round count replaced (the key itself
// stays encrypted with its real count).
std::string with_rounds(const std::string& text, std::uint32_t rounds)
{
    const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----\n", end = "-----END OPENSSH PRIVATE KEY-----";
    const auto a = text.find(begin) + begin.size(), b = text.find(end);
    QByteArray raw = QByteArray::fromBase64(QByteArray::fromStdString(text.substr(a, b - a)));
    const auto u32 = [&](qsizetype at) {
        return (std::uint32_t(std::uint8_t(raw[at])) << 24) | (std::uint32_t(std::uint8_t(raw[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(raw[at + 2])) << 8) | std::uint32_t(std::uint8_t(raw[at + 3]));
    };
    qsizetype at = 15;                     // "openssh-key-v1\0"
    at += 4 + u32(at);                     // cipher name
    at += 4 + u32(at);                     // KDF name
    at += 4;                               // KDF options length
    at += 4 + u32(at);                     // salt
    for (int i = 0; i < 4; ++i)
        raw[at + i] = static_cast<char>((rounds >> (24 - 8 * i)) & 0xff);
    return begin + raw.toBase64().toStdString() + "\n" + end + "\n";
}

}  // namespace

TEST(SftpLoadKey, BcryptRounds_ReadFromTheHeaderAndCapped)
{
    TempFolder tmp;
    const std::string key = tmp.path() + "/k", plain = tmp.path() + "/plain";
    ASSERT_TRUE(run("ssh-keygen -q -t ed25519 -a 3 -N 'frase' -C t -f '" + key + "'"));
    ASSERT_TRUE(run("ssh-keygen -q -t ed25519 -N '' -C t -f '" + plain + "'"));
    const std::string text = read_text(key);
    EXPECT_EQ(openssh_key_rounds(text), 3u);
    EXPECT_EQ(openssh_key_rounds(read_text(plain)), std::nullopt);
    EXPECT_EQ(openssh_key_rounds("esto no es una clave"), std::nullopt);
    EXPECT_EQ(openssh_key_rounds(with_rounds(text, 1000)), 1000u);
    EXPECT_NO_THROW(sftp_load_key(key, std::string("frase")));
    EXPECT_NO_THROW(sftp_load_key(plain));

    // Refused at once, with or without the passphrase, before libssh spends
    // the rounds (2^31 of them would take months).
    for (const std::uint32_t rounds : {SFTP_KEY_MAX_ROUNDS + 1, 0x80000000u}) {
        const std::string heavy = tmp.path() + "/heavy";
        write_text(heavy, with_rounds(text, rounds));
        ASSERT_EQ(openssh_key_rounds(read_text(heavy)), rounds);
        for (const auto& pass : {std::optional<std::string>("frase"), std::optional<std::string>()}) {
            try {
                sftp_load_key(heavy, pass);
                ADD_FAILURE() << rounds;
            } catch (const PassphraseRequired&) {
                ADD_FAILURE() << rounds;
            } catch (const UserError& e) {
                EXPECT_NE(std::string(e.what()).find(std::to_string(rounds) + " rondas"), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find("ssh-keygen -p -a"), std::string::npos) << e.what();
            }
        }
    }
}

TEST(SftpLoadKey, NotAKey_OtherFailure)
{
    TempFolder tmp;
    write_text(tmp.path() + "/nokey", "esto no es una clave\n");
    for (const std::string& path : {tmp.path() + "/nokey", tmp.path() + "/absent"}) {
        try {
            sftp_load_key(path);
            FAIL() << path;
        } catch (const PassphraseRequired&) {
            FAIL() << path;
        } catch (const UserError& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
}

TEST(SftpOpen, PasswordAndKey_OnlyTheKeyIsTried)
{
    SshServer& srv = SshServer::shared();
    REQUIRE_SERVER(srv);
    const std::size_t offset = srv.log().size();
    {
        SftpConnection c = sftp_open(srv.cfg(), std::string("no-es-la-clave"), sftp_load_key(srv.key("ed25519")));
    }
    const std::string tail = log_after(srv, offset);
    EXPECT_NE(tail.find("method publickey"), std::string::npos) << tail;
    EXPECT_EQ(tail.find("method password"), std::string::npos) << tail;
    EXPECT_EQ(tail.find("method none"), std::string::npos) << tail;
}

TEST(SftpOpen, NoPasswordNoKey_EmptyPasswordTriedOnce)
{
    SshServer& srv = SshServer::shared();
    REQUIRE_SERVER(srv);
    const std::size_t offset = srv.log().size();
    try {
        sftp_open(srv.cfg());
        ADD_FAILURE() << "logged in with an empty password";
    } catch (const SftpError& e) {
        // The cause in Spanish, without the server's English words.
        EXPECT_EQ(std::string(e.what()), "El servidor ha rechazado el usuario o la contraseña.");
    }
    const std::string tail = log_after(srv, offset);
    const auto first = tail.find("method password");
    ASSERT_NE(first, std::string::npos) << tail;
    EXPECT_EQ(tail.find("method password", first + 1), std::string::npos) << tail;
    EXPECT_EQ(tail.find("method publickey"), std::string::npos) << tail;
}

TEST(SftpOpen, Password_RightLogsInWrongRefused)
{
    SshServer& srv = SshServer::shared();
    REQUIRE_PASSWORD(srv);
    {
        SftpConnection c = sftp_open(srv.cfg(), srv.password());
        EXPECT_TRUE(c.stat(".").is_dir);
    }
    EXPECT_THROW(sftp_open(srv.cfg(), std::string("mala")), SftpError);
}

TEST(SftpMkdirs, Table)
{
    SshServer& srv = SshServer::shared();
    REQUIRE_SERVER(srv);
    const std::string base = test_folder(srv);
    const std::string rel = fs::path(base).filename().string();
    SftpConnection c = sftp_open(srv.cfg(), std::nullopt, sftp_load_key(srv.key("ed25519")));
    sftp_mkdirs(c, rel + "/a/./b//c");
    EXPECT_TRUE(fs::is_directory(base + "/a/b/c"));
    sftp_mkdirs(c, base + "/x/y");
    EXPECT_TRUE(fs::is_directory(base + "/x/y"));
    sftp_mkdirs(c, rel + "/a/../up");
    EXPECT_TRUE(fs::is_directory(base + "/up"));
    // An existing entry of any kind counts as present.
    write_text(base + "/file", "x");
    sftp_mkdirs(c, rel + "/file");
    EXPECT_TRUE(fs::is_regular_file(base + "/file"));
    const auto before = names_in(srv.home());
    for (const std::string p : {".", "/", "", "./"})
        EXPECT_NO_THROW(sftp_mkdirs(c, p)) << p;
    EXPECT_EQ(names_in(srv.home()), before);
    EXPECT_THROW(sftp_mkdirs(c, rel + "/file/sub"), SftpFileError);
}

TEST(SftpUpload, OnlyDestinationRemains_ReplacedOnSecondUpload)
{
    for (SshServer* srv : {&SshServer::shared(), &SshServer::without_posix_rename()}) {
        REQUIRE_SERVER(*srv);
        const std::string base = test_folder(*srv) + "/pub/";
        TempFolder tmp;
        const std::string local = tmp.path() + "/img.jpg";
        SftpConfig c = srv->cfg(base + "//");
        c.url = "  https://web.example/sol/ ";
        const PrivateKey key = sftp_load_key(srv->key("ed25519"));
        std::string big(300000, 'a');  // several writes
        for (std::size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>('a' + i % 26);
        write_text(local, big);
        EXPECT_EQ(sftp_upload(c, local, "foto.jpg", std::nullopt, key), "https://web.example/sol/foto.jpg");
        EXPECT_EQ(read_text(base + "foto.jpg"), big);
        write_text(local, "segunda");
        EXPECT_EQ(sftp_upload(c, local, "foto.jpg", std::nullopt, key), "https://web.example/sol/foto.jpg");
        EXPECT_EQ(read_text(base + "foto.jpg"), "segunda");
        EXPECT_EQ(names_in(base), std::vector<std::string>{"foto.jpg"});
    }
}

TEST(SftpConnection, PosixRename_ReplacesInOneStepOrDeclines)
{
    for (SshServer* srv : {&SshServer::shared(), &SshServer::without_posix_rename()}) {
        REQUIRE_SERVER(*srv);
        const bool offered = srv == &SshServer::shared();
        const std::string base = test_folder(*srv);
        fs::create_directories(base);
        write_text(base + "/new", "nuevo");
        write_text(base + "/old", "viejo");
        srv->give(base);
        SftpConnection c = sftp_open(srv->cfg(), std::nullopt, sftp_load_key(srv->key("ed25519")));
        EXPECT_EQ(c.posix_rename(base + "/new", base + "/old"), offered);
        EXPECT_EQ(read_text(base + "/old"), offered ? "nuevo" : "viejo");
        EXPECT_EQ(fs::exists(base + "/new"), !offered);
        // The connection goes on working after the hand-made request.
        EXPECT_TRUE(c.stat(base).is_dir);
        write_text(base + "/new", "otra");
        srv->give(base);
        c.replace(base + "/new", base + "/old");
        EXPECT_EQ(read_text(base + "/old"), "otra");
        EXPECT_FALSE(fs::exists(base + "/new"));
    }
}

TEST(SftpUpload, LoginFolderAndSpaceInName)
{
    SshServer& srv = SshServer::shared();
    REQUIRE_SERVER(srv);
    TempFolder tmp;
    write_text(tmp.path() + "/f", "x");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string("mi foto ") + info->name() + ".png";
    SftpConfig c = srv.cfg();
    EXPECT_EQ(sftp_upload(c, tmp.path() + "/f", name, std::nullopt, sftp_load_key(srv.key("ed25519"))), "");
    EXPECT_EQ(read_text(srv.home() + "/" + name), "x");
    EXPECT_FALSE(fs::exists(srv.home() + "/" + name + ".part"));
}

TEST(SftpUpload, MissingLocalFile_NothingOnServer)
{
    SshServer& srv = SshServer::shared();
    REQUIRE_SERVER(srv);
    const std::string base = test_folder(srv);
    EXPECT_THROW(sftp_upload(srv.cfg(base), "/nonexistent/img.png", "img.png", std::nullopt,
                             sftp_load_key(srv.key("ed25519"))),
                 UserError);
    EXPECT_FALSE(fs::exists(base + "/img.png"));
    EXPECT_FALSE(fs::exists(base + "/img.png.part"));
}

// Another client's upload of the same name is under way: its temporary file
// is neither written into nor moved away by ours.
TEST(SftpUpload, OtherUploadsTemporary_LeftAlone)
{
    for (SshServer* srv : {&SshServer::shared(), &SshServer::without_posix_rename()}) {
        REQUIRE_SERVER(*srv);
        const std::string base = test_folder(*srv);
        fs::create_directories(base);
        write_text(base + "/foto.jpg.part", "de otra subida");
        srv->give(base);
        TempFolder tmp;
        write_text(tmp.path() + "/f", "nuestra");
        sftp_upload(srv->cfg(base), tmp.path() + "/f", "foto.jpg", std::nullopt, sftp_load_key(srv->key("ed25519")));
        EXPECT_EQ(read_text(base + "/foto.jpg"), "nuestra");
        EXPECT_EQ(read_text(base + "/foto.jpg.part"), "de otra subida");
        EXPECT_EQ(names_in(base), (std::vector<std::string>{"foto.jpg", "foto.jpg.part"}));
    }
}

TEST(SftpUpload, TwoUploadsOfOneName_BothDoneOneFileRemains)
{
    SshServer& srv = SshServer::shared();
    REQUIRE_SERVER(srv);
    const std::string base = test_folder(srv);
    TempFolder tmp;
    const std::array<std::string, 2> bodies = {std::string(1 << 20, 'a'), std::string(1 << 20, 'b')};
    for (int i = 0; i < 2; ++i)
        write_text(tmp.path() + "/" + std::to_string(i), bodies[i]);
    const PrivateKey key = sftp_load_key(srv.key("ed25519"));
    for (int round = 0; round < 4; ++round) {
        std::array<std::string, 2> errors;
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                try {
                    sftp_upload(srv.cfg(base), tmp.path() + "/" + std::to_string(i), "foto.jpg", std::nullopt, key);
                } catch (const std::exception& e) {
                    errors[i] = e.what();
                }
            });
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(errors[0], "") << round;
        EXPECT_EQ(errors[1], "") << round;
        ASSERT_TRUE(fs::exists(base + "/foto.jpg")) << round;
        const std::string got = read_text(base + "/foto.jpg");
        EXPECT_TRUE(got == bodies[0] || got == bodies[1]) << round;
        EXPECT_EQ(names_in(base), std::vector<std::string>{"foto.jpg"}) << round;
    }
}

// The temporary to move is gone (another upload removed it): the published
// file stays, with the atomic rename or without it. A refused atomic rename
// is no reason to fall back to removing the destination.
TEST(SftpConnection, MoveSourceGone_DestinationKept)
{
    for (SshServer* srv : {&SshServer::shared(), &SshServer::without_posix_rename()}) {
        REQUIRE_SERVER(*srv);
        const std::string base = test_folder(*srv);
        fs::create_directories(base);
        write_text(base + "/foto.jpg", "publicada");
        srv->give(base);
        SftpConnection c = sftp_open(srv->cfg(), std::nullopt, sftp_load_key(srv->key("ed25519")));
        try {
            c.replace(base + "/foto.jpg.part", base + "/foto.jpg");
            ADD_FAILURE() << "moved a file that is not there";
        } catch (const SftpFileError& e) {
            EXPECT_TRUE(e.missing());
            EXPECT_EQ(std::string(e.what()), "SFTP: no se puede renombrar a «" + base + "/foto.jpg» el archivo «" +
                                                 base + "/foto.jpg.part»: no existe.");
        }
        EXPECT_EQ(read_text(base + "/foto.jpg"), "publicada");
        if (srv == &SshServer::shared()) {
            EXPECT_THROW(c.posix_rename(base + "/foto.jpg.part", base + "/foto.jpg"), SftpFileError);
        }
        EXPECT_TRUE(c.stat(base).is_dir);
    }
}

// The move fails for want of a rename across discs. Without the atomic
// rename, that comes after the file it replaces was removed: the error says
// so. The atomic one fails with the destination kept.
TEST(SftpConnection, MoveFailsAfterRemoval_DestinationGoneSaid)
{
    SmallDisk disk(4 << 20);  // not so small that its cause reads "full"
    REQUIRE_DISK(disk);
    for (SshServer* srv : {&SshServer::shared(), &SshServer::without_posix_rename()}) {
        REQUIRE_SERVER(*srv);
        const bool atomic = srv == &SshServer::shared();
        const std::string base = test_folder(*srv);
        fs::create_directories(base);
        write_text(base + "/foto.jpg", "publicada");
        write_text(disk.path() + "/foto.jpg.part", "nueva");
        srv->give(base);
        srv->give(disk.path());
        SftpConnection c = sftp_open(srv->cfg(), std::nullopt, sftp_load_key(srv->key("ed25519")));
        const std::string gone = " El archivo anterior «" + base + "/foto.jpg» ya se había borrado para dejarle sitio.";
        try {
            c.replace(disk.path() + "/foto.jpg.part", base + "/foto.jpg");
            ADD_FAILURE() << "moved across discs";
        } catch (const SftpFileError& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind("SFTP: no se puede renombrar a «" + base + "/foto.jpg» el archivo «" + disk.path() +
                                     "/foto.jpg.part»: ",
                                 0),
                      0u)
                << what;
            EXPECT_EQ(what.ends_with(gone), !atomic) << what;
        }
        EXPECT_EQ(fs::exists(base + "/foto.jpg"), atomic);
        EXPECT_EQ(read_text(disk.path() + "/foto.jpg.part"), "nueva");
    }
}

// The move into place fails (a folder holds the name): the upload's own
// temporary file goes with the failure.
TEST(SftpUpload, FailedMove_OwnTemporaryRemoved)
{
    for (SshServer* srv : {&SshServer::shared(), &SshServer::without_posix_rename()}) {
        REQUIRE_SERVER(*srv);
        const std::string base = test_folder(*srv);
        fs::create_directories(base + "/foto.jpg/dentro");
        srv->give(base);
        TempFolder tmp;
        write_text(tmp.path() + "/f", "x");
        EXPECT_THROW(sftp_upload(srv->cfg(base), tmp.path() + "/f", "foto.jpg", std::nullopt,
                                 sftp_load_key(srv->key("ed25519"))),
                     SftpError);
        EXPECT_EQ(names_in(base), std::vector<std::string>{"foto.jpg"});
        EXPECT_TRUE(fs::is_directory(base + "/foto.jpg/dentro"));
    }
}

// The server's general failure names the state of its disc: full, or read
// only (where libssh's own look-up would say the new folder does not exist);
// for a log update, after the sentence that says the update failed.
TEST(SftpFailureCause, FullAndReadOnlyServerDisc)
{
    SshServer& srv = SshServer::shared();
    REQUIRE_SERVER(srv);
    SmallDisk disk(64 * 1024);
    REQUIRE_DISK(disk);
    TempFolder tmp;
    write_text(tmp.path() + "/big", std::string(300000, 'x'));
    const PrivateKey key = sftp_load_key(srv.key("ed25519"));
    ObservationLogRow row;
    row.nom = "foto";
    row.fitxer = "foto.jpg";
    const std::function<void(const std::string&)> upload = [&](const std::string& dir) {
        sftp_upload(srv.cfg(dir), tmp.path() + "/big", "foto.jpg", std::nullopt, key);
    };
    const std::function<void(const std::string&)> update_log = [&](const std::string& dir) {
        sftp_update_log(srv.cfg(dir), row, std::nullopt, key);
    };
    const std::string update_failed = "No se puede actualizar el registro de observaciones: SFTP: ";
    const auto fails_with = [&](const std::function<void(const std::string&)>& step, const std::string& dir,
                                const std::string& lead, const std::string& cause) {
        try {
            step(dir);
            ADD_FAILURE() << dir;
        } catch (const SftpFileError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(lead, 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find(cause), std::string::npos) << e.what();
        }
    };
    const std::string full = ": no queda espacio libre en el disco del servidor.";
    fails_with(upload, disk.path(), "SFTP: ", full);
    EXPECT_TRUE(names_in(disk.path()).empty());
    // Not a byte left: the lock, an empty file, is made; the merged log not.
    write_text(disk.path() + "/relleno", std::string(64 * 1024, 'x'));
    fails_with(update_log, disk.path(), update_failed, full);
    EXPECT_FALSE(fs::exists(disk.path() + "/" + LOG_NAME + ".lock"));
    EXPECT_FALSE(fs::exists(disk.path() + "/" + LOG_NAME));
    ASSERT_TRUE(disk.make_read_only());
    const std::string read_only =
        "no se puede crear la carpeta «" + disk.path() + "/nueva»: la carpeta del servidor es de solo lectura.";
    fails_with(upload, disk.path() + "/nueva", "SFTP: ", read_only);
    fails_with(update_log, disk.path() + "/nueva", update_failed, read_only);
}

namespace {

const std::string NO_REPLY = "El servidor ha dejado de responder: ninguna respuesta en 2 s";

}  // namespace

// The server's session processes stop after the login: every request, and
// an upload with its data under way, fails with a sentence instead of
// waiting without end.
TEST(SftpReplyWait, ServerStoppedAfterLogin_RequestsFail)
{
    SshServer& srv = SshServer::shared();
    REQUIRE_SERVER(srv);
    const std::string base = test_folder(srv);
    TempFolder tmp;
    write_text(tmp.path() + "/big", std::string(10 << 20, 'x'));
    const PrivateKey key = sftp_load_key(srv.key("ed25519"));
    using Step = std::function<void(SftpConnection&)>;
    const std::vector<std::pair<std::string, Step>> steps = {
        {"stat", [&](SftpConnection& c) { c.stat("."); }},
        {"mkdir", [&](SftpConnection& c) { sftp_mkdirs(c, base); }},
        {"put", [&](SftpConnection& c) { c.put(tmp.path() + "/big", base + "/big.part"); }},
        {"posix_rename", [&](SftpConnection& c) { c.posix_rename(base + "/a", base + "/b"); }},
    };
    for (const auto& [name, step] : steps) {
        SftpConnection c = sftp_open(srv.cfg(), std::nullopt, key, 15, 2);
        PausedSessions paused(srv);
        try {
            step(c);
            ADD_FAILURE() << name << " answered by a stopped server";
        } catch (const SftpError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(NO_REPLY, 0), 0u) << name << ": " << e.what();
        }
    }
}

// The SSH side of the server still sends its keep-alives while its SFTP side
// hangs: those few bytes are no transfer, so the request still fails at the
// wait instead of waiting for ever.
TEST(SftpReplyWait, KeepAlivesWhileSftpHangs_RequestFails)
{
    SshServer& srv = SshServer::with_keepalives();
    REQUIRE_SERVER(srv);
    const PrivateKey key = sftp_load_key(srv.key("ed25519"));
    SftpConnection c = sftp_open(srv.cfg(), std::nullopt, key, 15, 2);
    std::string error;
    std::atomic<bool> done{false};
    std::thread request;
    {
        PausedSessions paused(srv, true);
        request = std::thread([&] {
            try {
                c.stat(".");
                error = "answered";
            } catch (const std::exception& e) {
                error = e.what();
            }
            done = true;
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(done) << "the keep-alives kept the wait going";
    }
    request.join();
    EXPECT_EQ(error.rfind(NO_REPLY, 0), 0u) << error;
}

// Stopped a moment into a large upload, as a server that hangs mid-transfer.
TEST(SftpReplyWait, ServerStoppedDuringUpload_UploadFails)
{
    SshServer& srv = SshServer::shared();
    REQUIRE_SERVER(srv);
    const std::string base = test_folder(srv);
    fs::create_directories(base);
    srv.give(base);
    TempFolder tmp;
    write_text(tmp.path() + "/big", std::string(64 << 20, 'x'));
    const PrivateKey key = sftp_load_key(srv.key("ed25519"));
    std::string error;
    std::atomic<bool> done{false};
    std::thread upload([&] {
        try {
            sftp_upload(srv.cfg(base), tmp.path() + "/big", "big.jpg", std::nullopt, key, 2);
        } catch (const std::exception& e) {
            error = e.what();
        }
        done = true;
    });
    const auto started = [&] {
        for (const auto& e : fs::directory_iterator(base))
            if (e.path().extension() == ".part" && fs::file_size(e.path()) > 0)
                return true;
        return false;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!started() && !done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    {
        PausedSessions paused(srv);
        while (!done && std::chrono::steady_clock::now() < until + std::chrono::seconds(30))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(done) << "the upload still waits for a stopped server";
    }
    upload.join();
    EXPECT_EQ(error.rfind(NO_REPLY, 0), 0u) << error;
    EXPECT_FALSE(fs::exists(base + "/big.jpg"));
}

// A link so slow that one 32 KiB write takes longer than the reply wait:
// the bytes keep moving, so the upload goes through.
TEST(SftpReplyWait, SlowLinkBytesMoving_UploadSucceeds)
{
    SshServer& srv = SshServer::shared();
    REQUIRE_SERVER(srv);
    const std::string base = test_folder(srv);
    fs::create_directories(base);
    srv.give(base);
    TempFolder tmp;
    std::string bytes(80 << 10, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_text(tmp.path() + "/foto", bytes);
    SlowRelay relay(srv.port(), 12 << 10);
    SftpConfig cfg = srv.cfg(base);
    cfg.port = relay.port();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(sftp_upload(cfg, tmp.path() + "/foto", "foto.jpg", std::nullopt,
                                sftp_load_key(srv.key("ed25519")), 2));
    // Slower than the wait for one write: otherwise this proves nothing.
    EXPECT_GT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(read_text(base + "/foto.jpg"), bytes);
    EXPECT_EQ(names_in(base), std::vector<std::string>{"foto.jpg"});
}

// Temporaries that cut-off uploads of this name left go before the next
// upload; a young one (an upload under way) and all else stay.
TEST(SftpUpload, StaleOwnTemporaries_RemovedYoungAndOthersKept)
{
    SshServer& srv = SshServer::shared();
    REQUIRE_SERVER(srv);
    const std::string base = test_folder(srv);
    fs::create_directories(base + "/foto.jpg.aaaaaaaaaaaaaaaa.part");  // a folder, not a temporary
    const auto now = fs::file_time_type::clock::now();
    struct Entry {
        std::string name;
        std::chrono::seconds age;
        bool stays;
    };
    const Entry entries[] = {
        {"foto.jpg.0123456789abcdef.part", std::chrono::seconds(300), false},
        {"foto.jpg.00000000000000ff.part", std::chrono::seconds(125), false},
        {"foto.jpg.fedcba9876543210.part", std::chrono::seconds(10), true},
        {"otra.jpg.0123456789abcdef.part", std::chrono::seconds(300), true},
        {"foto.jpg.part", std::chrono::seconds(300), true},
        {"foto.jpg.0123456789ABCDEF.part", std::chrono::seconds(300), true},
        {"foto.jpg.0123456789abcde.part", std::chrono::seconds(300), true},
        {"xfoto.jpg.0123456789abcdef.part", std::chrono::seconds(300), true},
    };
    for (const Entry& e : entries) {
        write_text(base + "/" + e.name, "resto");
        fs::last_write_time(base + "/" + e.name, now - e.age);
    }
    fs::last_write_time(base + "/foto.jpg.aaaaaaaaaaaaaaaa.part", now - std::chrono::seconds(300));
    srv.give(base);
    TempFolder tmp;
    write_text(tmp.path() + "/f", "nueva");
    sftp_upload(srv.cfg(base), tmp.path() + "/f", "foto.jpg", std::nullopt, sftp_load_key(srv.key("ed25519")));
    std::vector<std::string> expected = {"foto.jpg", "foto.jpg.aaaaaaaaaaaaaaaa.part"};
    for (const Entry& e : entries)
        if (e.stays)
            expected.push_back(e.name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(base), expected);
    EXPECT_EQ(read_text(base + "/foto.jpg"), "nueva");
}

// The server's clock is minutes off ours, either way: what its time stamps
// say counts, the time stamp of this upload's fresh temporary standing for
// its "now". A live upload's temporary, old by our clock, stays.
TEST(SftpUpload, ServerClockOff_TemporariesJudgedByTheServersClock)
{
    SshServer& srv = SshServer::shared();
    REQUIRE_SERVER(srv);
    const std::string base = test_folder(srv);
    const PrivateKey key = sftp_load_key(srv.key("ed25519"));
    const std::string own = base + "/foto.jpg.1111111111111111.part";
    for (const auto off : {std::chrono::seconds(-200), std::chrono::seconds(200)}) {
        fs::remove_all(base);
        fs::create_directories(base);
        const auto server_now = fs::file_time_type::clock::now() + off;
        write_text(own, "");
        fs::last_write_time(own, server_now);
        const std::pair<std::string, std::chrono::seconds> parts[] = {
            {"foto.jpg.2222222222222222.part", std::chrono::seconds(10)},   // live
            {"foto.jpg.3333333333333333.part", std::chrono::seconds(150)},  // cut off
        };
        for (const auto& [name, age] : parts) {
            write_text(base + "/" + name, "resto");
            fs::last_write_time(base + "/" + name, server_now - age);
        }
        srv.give(base);
        SftpConnection c = sftp_open(srv.cfg(), std::nullopt, key);
        _sftp_remove_stale_parts(c, base + "/foto.jpg", own);
        EXPECT_EQ(names_in(base), (std::vector<std::string>{"foto.jpg.1111111111111111.part",
                                                            "foto.jpg.2222222222222222.part"}))
            << off.count();
    }
}

// Another upload of this name took this one's temporary for a cut-off one
// and removed it while it was written: the failure names that cause.
TEST(SftpUpload, OwnTemporaryRemovedMeanwhile_CauseNamed)
{
    TempFolder tmp;
    write_text(tmp.path() + "/big", std::string(2 << 20, 'x'));
    for (SshServer* srv : {&SshServer::shared(), &SshServer::without_posix_rename()}) {
        REQUIRE_SERVER(*srv);
        const std::string base = test_folder(*srv);
        fs::create_directories(base);
        srv->give(base);
        std::string error;
        std::atomic<bool> done{false};
        std::thread upload([&] {
            try {
                sftp_upload(srv->cfg(base), tmp.path() + "/big", "foto.jpg", std::nullopt,
                            sftp_load_key(srv->key("ed25519")));
            } catch (const SftpFileError& e) {
                error = e.what();
            } catch (const std::exception& e) {
                error = std::string("otro error: ") + e.what();
            }
            done = true;
        });
        bool removed = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!removed && !done && std::chrono::steady_clock::now() < until) {
            for (const auto& e : fs::directory_iterator(base))
                if (e.path().extension() == ".part" && fs::file_size(e.path()) > 0)
                    removed = fs::remove(e.path());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        upload.join();
        ASSERT_TRUE(removed) << "the upload ended before its temporary could be removed";
        EXPECT_NE(error.find("el archivo «" + base + "/foto.jpg."), std::string::npos) << error;
        EXPECT_NE(error.find(".part»: ya no existe; lo ha borrado otra subida del mismo nombre."), std::string::npos)
            << error;
        EXPECT_TRUE(names_in(base).empty());
    }
}

// Stopping a test server ends its sessions too: paused ones, and an SFTP
// child paused alone whose session ended around it meanwhile.
TEST(TestServers, Stop_EndsPausedSessions)
{
    for (const bool sftp_only : {false, true}) {
        std::vector<ProcessId> sessions;
        {
            std::optional<SftpConnection> c;  // outlives the server
            SshServer srv;
            REQUIRE_SERVER(srv);
            c.emplace(sftp_open(srv.cfg(), std::nullopt, sftp_load_key(srv.key("ed25519")), 15, 1));
            EXPECT_TRUE(c->stat(".").is_dir);
            srv.pause_sessions(true, sftp_only);
            for (const int p : srv.session_processes())
                if (const std::optional<ProcessId> id = live_process(p))
                    sessions.push_back(*id);
            ASSERT_FALSE(sessions.empty());
            if (sftp_only) {
                EXPECT_THROW(c->stat("."), SftpError);
                c.reset();
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!srv.session_processes().empty() && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ASSERT_TRUE(srv.session_processes().empty()) << "the session did not end";
            }
        }
        for (const ProcessId& id : sessions)
            EXPECT_NE(live_process(id.pid), id) << "process " << id.pid << " left, sftp_only " << sftp_only;
    }
}
