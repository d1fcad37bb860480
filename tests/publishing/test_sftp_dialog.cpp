/*
 * Drives the SFTP settings dialog without a person at the screen: the tests fill its widgets, call
 * _browse, _save, _test or _secret directly, and compare what reaches the settings, the keyring
 * and the message boxes. Boxes and prompts go to a scripted object that logs each call and answers
 * at once, so no modal window holds up a run. Scripted answers have to be set before the call that
 * uses them. Several tests clear the log between two phases, so that indexes start again at zero.
 * Tests that log in take one shared SSH server and leave its host key either unknown, accepted or
 * changed in the settings.
 */
#include "publishing/keyring.h"
#include "publishing/sftp_dialog.h"

#include "dialog_fixture.h"
#include "servers.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <vector>

using namespace brennic;
using namespace brennic::publishing;
using namespace brennic::testing;
namespace fs = std::filesystem;

// gtest finds this overload by argument-dependent lookup, and QString lives in the global
// namespace, so the function has to stay outside the namespaces used here. Without it a failed
// comparison would print something far less readable than the text.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// One recorded box or prompt. For the file prompt, text holds the start folder; for the password
// prompt it holds the label.
struct Call {
    std::string kind;
    QString title;
    QString text;
    // Sampled when the box opens: true means an override cursor was still set, so a person would
    // have to answer under a wait cursor.
    bool cursor_overridden;
};

// Records every box and prompt; answers from the scripts below.
class ScriptedDialogs : public widgets::Dialogs {
public:
    // Kept in call order across all kinds, so a test can check the sequence and also that nothing
    // more was shown.
    std::vector<Call> calls;
    // The reply to each question until a test changes it. With No as the default, accepting a
    // server key has to be asked for explicitly.
    QMessageBox::StandardButton answer = QMessageBox::No;
    // Taken from the front, one for each password prompt. An empty queue also counts as a cancel.
    std::deque<std::optional<QString>> passwords;  // none: the user cancels
    // Empty by default, which is what Qt's own file dialog returns after a cancel.
    QString open_file;

    void record(const char* kind, const QString& title, const QString& text)
    {
        calls.push_back({kind, title, text, QApplication::overrideCursor() != nullptr});
    }
    void information(QWidget*, const QString& t, const QString& x) override { record("information", t, x); }
    void warning(QWidget*, const QString& t, const QString& x) override { record("warning", t, x); }
    void critical(QWidget*, const QString& t, const QString& x) override { record("critical", t, x); }
    // The buttons offered and the default button are not recorded, so no test here can check them.
    QMessageBox::StandardButton question(QWidget*, const QString& t, const QString& x, QMessageBox::StandardButtons,
                                         QMessageBox::StandardButton) override
    {
        record("question", t, x);
        return answer;
    }
    QString getOpenFileName(QWidget*, const QString& caption, const QString& dir, const QString&) override
    {
        record("open", caption, dir);
        return open_file;
    }
    QString getPassword(QWidget*, const QString& t, const QString& label, bool* ok) override
    {
        record("password", t, label);
        // An empty queue and a queued nullopt both leave this without a value: ok becomes false
        // and the returned text is empty. A queued empty string is different, as ok is then true
        // with an empty text.
        std::optional<QString> a;
        if (!passwords.empty()) {
            a = passwords.front();
            passwords.pop_front();
        }
        *ok = a.has_value();
        return a.value_or(QString());
    }
    // Returns copies, so a result taken before a later box does not include it.
    std::vector<Call> of(const std::string& kind) const
    {
        std::vector<Call> out;
        for (const auto& c : calls)
            if (c.kind == kind)
                out.push_back(c);
        return out;
    }
};

// Adds the scripted boxes to the secrets fixture. gtest builds a new fixture object for each test,
// so the log and the scripted answers never carry over.
struct DialogFixture : SecretsFixture {
    // Each dialog gets the address of this member. The dialogs are locals of a test body, so they
    // are destroyed before it.
    ScriptedDialogs dialogs;

    // The null parent leaves the unique_ptr as the only owner. Dialogs made in the same test share
    // the settings and the call log, so a second one shows what the first one left behind.
    std::unique_ptr<SftpDialog> make() { return std::make_unique<SftpDialog>(nullptr, *settings, &dialogs); }
    // A dialog filled for the shared server.
    std::unique_ptr<SftpDialog> for_server(const SshServer& srv, const std::string& auth = "key",
                                           const std::string& key_kind = "ed25519")
    {
        auto d = make();
        // The spaces around the address mean that each login made through this helper also depends
        // on _test trimming the host.
        d->ed_host->setText("  127.0.0.1 ");
        d->sp_port->setValue(srv.port());
        d->ed_user->setText(QString::fromStdString(srv.user()));
        // Index 1 is the private key and index 0 the password. An auth text other than "key"
        // selects the password.
        d->cb_auth->setCurrentIndex(auth == "key" ? 1 : 0);
        // The path is filled in for password logins too, so those tests also run with a key path
        // present that must not be used.
        d->ed_key->setText(QString::fromStdString(srv.key(key_kind)));
        return d;
    }
};

}  // namespace

TEST_F(DialogFixture, Defaults_EmptyStore)
{
    auto d = make();
    EXPECT_EQ(d->windowTitle(), "Configuración SFTP");
    EXPECT_EQ(d->minimumWidth(), 460);
    EXPECT_EQ(d->ed_host->text(), "");
    EXPECT_EQ(d->sp_port->value(), 22);
    EXPECT_EQ(d->ed_user->text(), "");
    EXPECT_EQ(d->cb_auth->currentIndex(), 0);
    EXPECT_EQ(d->cb_auth->itemText(0), "Contraseña");
    EXPECT_EQ(d->cb_auth->itemText(1), "Clave privada");
    // The password method is selected at first, so the key path and its button have nothing to do
    // and stay disabled.
    EXPECT_FALSE(d->ed_key->isEnabled());
    EXPECT_FALSE(d->btn_key->isEnabled());
    EXPECT_EQ(d->ed_pw->echoMode(), QLineEdit::Password);
    EXPECT_EQ(d->ed_pw->text(), "");
    EXPECT_TRUE(d->chk_rem->isEnabled());
    EXPECT_FALSE(d->chk_rem->isChecked());
    EXPECT_EQ(d->chk_rem->text(), "Recordarla en el gestor de claves del sistema (llavero)");
    EXPECT_EQ(d->lbl_fp->text(), "Clave del servidor: aún no aceptada");
    // Changing the method enables the key widgets at once. The password field stays enabled,
    // because with a key it takes the passphrase.
    d->cb_auth->setCurrentIndex(1);
    EXPECT_TRUE(d->ed_key->isEnabled());
    EXPECT_TRUE(d->btn_key->isEnabled());
    EXPECT_TRUE(d->ed_pw->isEnabled());
}

TEST_F(DialogFixture, StoredValues_ReadOnceClamped)
{
    settings->setValue("sftp_host", "sol.example");
    // 99999 is above the highest TCP port, so the spin box must end up at 65535 and not at some
    // wrapped value.
    settings->setValue("sftp_port", 99999);
    // The comparison is case sensitive: "Key" is not "key", so the dialog falls back to index 0,
    // the password. The lower-case word further down gives index 1.
    settings->setValue("sftp_auth", "Key");
    settings->setValue("sftp_hostkey", "SHA256:abc");
    auto d = make();
    EXPECT_EQ(d->ed_host->text(), "sol.example");
    EXPECT_EQ(d->sp_port->value(), 65535);
    EXPECT_EQ(d->cb_auth->currentIndex(), 0);
    EXPECT_EQ(d->lbl_fp->text(), "SHA256:abc");
    // A second dialog is built to pick up this change, since the stored values are loaded when a
    // dialog is made.
    settings->setValue("sftp_auth", "key");
    EXPECT_EQ(make()->cb_auth->currentIndex(), 1);
}

TEST_F(DialogFixture, Browse_ChosenPathOrUnchanged)
{
    auto d = make();
    d->ed_key->setText("/old");
    // open_file is still empty here, as after a cancel, so the path already in the field has to
    // survive.
    d->_browse();
    EXPECT_EQ(d->ed_key->text(), "/old");
    // An assertion and not an expectation, because the next checks index element 0 and would read
    // past the end of an empty vector.
    ASSERT_EQ(dialogs.of("open").size(), 1u);
    EXPECT_EQ(dialogs.of("open")[0].title, "Clave privada");
    // The prompt starts in the .ssh folder of the home directory even though the field holds
    // "/old".
    EXPECT_EQ(dialogs.of("open")[0].text, QDir::homePath() + "/.ssh");
    dialogs.open_file = "/home/x/.ssh/id_ed25519";
    d->_browse();
    EXPECT_EQ(d->ed_key->text(), "/home/x/.ssh/id_ed25519");
}

TEST_F(DialogFixture, Save_TrimsWritesKeysNeverHostkey)
{
    // A server key accepted earlier. Saving must leave it alone: it changes only through the
    // question that _test asks.
    settings->setValue("sftp_hostkey", "SHA256:kept");
    auto d = make();
    d->ed_host->setText("  sol.example ");
    d->sp_port->setValue(2222);
    d->ed_user->setText(" ana ");
    d->cb_auth->setCurrentIndex(1);
    d->ed_key->setText(" /k/id ");
    // The outer spaces go but the final slash stays, so " www/sol/ " is stored as "www/sol/".
    d->ed_dir->setText(" www/sol/ ");
    d->ed_url->setText(" https://sol.example/img ");
    d->_save();
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_EQ(settings->value("sftp_host").toString(), "sol.example");
    EXPECT_EQ(settings->value("sftp_port").toInt(), 2222);
    EXPECT_EQ(settings->value("sftp_user").toString(), "ana");
    EXPECT_EQ(settings->value("sftp_auth").toString(), "key");
    EXPECT_EQ(settings->value("sftp_key").toString(), "/k/id");
    EXPECT_EQ(settings->value("sftp_dir").toString(), "www/sol/");
    EXPECT_EQ(settings->value("sftp_url").toString(), "https://sol.example/img");
    EXPECT_EQ(settings->value("sftp_hostkey").toString(), "SHA256:kept");
    EXPECT_TRUE(dialogs.calls.empty());
    // The same dialog can be saved again after it was accepted. The method is stored as a word, so
    // index 0 becomes "password".
    d->cb_auth->setCurrentIndex(0);
    d->_save();
    EXPECT_EQ(settings->value("sftp_auth").toString(), "password");
}

TEST_F(DialogFixture, Save_StoresOnlyTickedAndTyped)
{
    REQUIRE_STORE();
    auto d = make();
    d->ed_host->setText("sol.example");
    d->ed_user->setText("ana");
    // The entry is named user@host. Starting from a known older password makes an unwanted write
    // or deletion visible in the two saves that follow.
    ASSERT_TRUE(keyring_set("ana@sol.example", std::string("antes")));
    d->ed_pw->setText("nueva");
    d->_save();  // unticked
    EXPECT_EQ(keyring_get("ana@sol.example"), "antes");
    d->chk_rem->setChecked(true);
    // The box is ticked but the field is empty. That must not replace the stored password with an
    // empty one, so "antes" is still expected.
    d->ed_pw->clear();
    d->_save();  // ticked, nothing typed
    EXPECT_EQ(keyring_get("ana@sol.example"), "antes");
    // Unlike host and user, the password is not trimmed: its spaces belong to the secret and must
    // come back unchanged.
    d->ed_pw->setText(" nueva ");
    d->_save();
    EXPECT_EQ(keyring_get("ana@sol.example"), " nueva ");
    EXPECT_TRUE(dialogs.calls.empty());
}

// There is no REQUIRE_STORE here, and the test counts on the keyring write being refused.
TEST_F(DialogFixture, Save_StoreRefuses_WarnsAndCloses)
{
    auto d = make();
    d->ed_host->setText("sol.example");
    d->ed_user->setText("ana");
    d->chk_rem->setChecked(true);
    d->ed_pw->setText("x");
    d->_save();
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].kind, "warning");
    EXPECT_EQ(dialogs.calls[0].title, "Llavero");
    EXPECT_EQ(dialogs.calls[0].text, "No se ha podido guardar la contraseña en el llavero.");
    // A refused write costs only the remembered password. The dialog still closes as accepted and
    // the other fields are saved.
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_EQ(settings->value("sftp_host").toString(), "sol.example");
}

// Walks through the order in which _secret looks for a password: the field, then the keyring, then
// a prompt. Each phase empties the source before it, so that the next one is reached.
TEST_F(DialogFixture, Secret_TypedStoredOrPrompted)
{
    REQUIRE_STORE();
    auto d = make();
    SftpConfig c;
    c.host = "sol.example";
    c.user = "ana";
    // Typed: used as it stands, no prompt.
    d->ed_pw->setText(" escrita ");
    auto s = d->_secret(c);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->password, " escrita ");
    EXPECT_FALSE(s->key);
    // Stored: used without asking.
    d->ed_pw->clear();
    ASSERT_TRUE(keyring_set("ana@sol.example", std::string("guardada")));
    s = d->_secret(c);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->password, "guardada");
    EXPECT_TRUE(dialogs.calls.empty());
    // Neither: the prompt; OK with an empty text passes it on, cancel ends.
    ASSERT_TRUE(keyring_set("ana@sol.example", std::nullopt));
    // Three prompts in turn: a typed password, OK with nothing typed, and a cancel. An empty
    // password is still a value, so the second call returns a secret; the cancel returns none.
    dialogs.passwords = {QString("tecleada"), QString(""), std::nullopt};
    s = d->_secret(c);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->password, "tecleada");
    s = d->_secret(c);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->password, "");
    EXPECT_FALSE(d->_secret(c));
    // Three calls gave three prompts, so an answer typed into a prompt is not remembered for the
    // next call.
    ASSERT_EQ(dialogs.calls.size(), 3u);
    EXPECT_EQ(dialogs.calls[0].kind, "password");
    EXPECT_EQ(dialogs.calls[0].title, "Contraseña SFTP");
    EXPECT_EQ(dialogs.calls[0].text, "Contraseña para ana@sol.example:");
    EXPECT_EQ(keyring_get("ana@sol.example"), std::nullopt);  // _secret stores nothing
}

TEST_F(DialogFixture, Secret_KeyAuthentication)
{
    SshServer& srv = SshServer::shared();
    REQUIRE_SERVER(srv);
    auto d = make();
    SftpConfig c = srv.cfg();
    c.auth = "key";
    // Unencrypted: no prompt.
    c.key = srv.key("ed25519");
    auto s = d->_secret(c);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->key);
    // An unencrypted key leaves this as none, which differs from an empty passphrase.
    EXPECT_EQ(s->password, std::nullopt);
    EXPECT_TRUE(dialogs.calls.empty());
    // Encrypted: only the passphrase is asked.
    c.key = srv.key("encrypted");
    // One answer for each of the next three calls. The right passphrase gives a secret, the cancel
    // gives none, and the wrong one throws UserError, so a caller has to handle a missing result
    // and an exception separately.
    dialogs.passwords = {QString::fromStdString(SECRET_PASSPHRASE), std::nullopt, QString("mala")};
    s = d->_secret(c);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->key);
    EXPECT_EQ(s->password, SECRET_PASSPHRASE);
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].title, "Clave privada");
    EXPECT_EQ(dialogs.calls[0].text, "Frase de paso de la clave:");
    EXPECT_FALSE(d->_secret(c));
    EXPECT_THROW(d->_secret(c), UserError);
    // The passphrase in the field: no prompt.
    dialogs.calls.clear();
    d->ed_pw->setText(QString::fromStdString(SECRET_PASSPHRASE));
    s = d->_secret(c);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->key);
    EXPECT_TRUE(dialogs.calls.empty());
    // A missing key file fails.
    c.key = srv.key("absent");
    EXPECT_THROW(d->_secret(c), UserError);
}

// bcrypt runs on a helper thread: the dialog keeps repainting (a queued
// timer fires) under the wait cursor; the window's own runner replaces it.
TEST_F(DialogFixture, Secret_KeyLoadsOffTheGuiThread)
{
    TempFolder tmp;
    const std::string key = tmp.path() + "/k";
    // The 40 bcrypt rounds make decrypting the key slow enough for the queued timer to fire during
    // the wait. The passphrase has to match the text put into the field below.
    ASSERT_TRUE(run("ssh-keygen -q -t ed25519 -a 40 -N 'frase' -C t -f '" + key + "'"));
    auto d = make();
    SftpConfig c;
    c.auth = "key";
    c.key = key;
    d->ed_pw->setText(QStringLiteral("frase"));
    bool ticked = false, waiting = false;
    // A zero delay only queues the callback; it runs when an event loop next turns. If _secret
    // blocked the GUI thread, ticked would still be false when it returns.
    QTimer::singleShot(0, [&] {
        ticked = true;
        waiting = QApplication::overrideCursor() != nullptr;
    });
    auto s = d->_secret(c);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->key);
    EXPECT_TRUE(ticked);
    EXPECT_TRUE(waiting);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);

    int runs = 0;
    // Once run_slow is set, the slow step goes through it. This runner finishes step before it
    // returns, so the key is loaded by the time _secret goes on.
    d->run_slow = [&](const std::function<void()>& step) {
        ++runs;
        step();
    };
    s = d->_secret(c);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->key);
    EXPECT_EQ(runs, 1);
}

TEST_F(DialogFixture, Test_MissingHostOrUser)
{
    auto d = make();
    d->ed_host->setText("sol.example");
    // The host is filled in and the user is empty: one gap is enough. The hint is the only box, so
    // no connection error follows it.
    d->_test();
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].kind, "information");
    EXPECT_EQ(dialogs.calls[0].title, "Faltan datos");
    EXPECT_EQ(dialogs.calls[0].text, "Indica el servidor y el usuario.");
}

TEST_F(DialogFixture, Test_NoServer_CannotConnect)
{
    auto d = make();
    d->ed_host->setText("127.0.0.1");
    d->sp_port->setValue(1);  // nothing listens on port 1
    d->ed_user->setText("ana");
    d->_test();
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].kind, "critical");
    EXPECT_EQ(dialogs.calls[0].title, "No se puede conectar");
    EXPECT_FALSE(dialogs.calls[0].text.isEmpty());
    // The wait cursor has to be gone before the box opens, not merely by the time _test returns.
    EXPECT_FALSE(dialogs.calls[0].cursor_overridden);
    // A host that never answered has shown no key, so there is nothing to ask about or to store.
    EXPECT_FALSE(settings->contains("sftp_hostkey"));
}

// A host that takes the TCP connection and never speaks SSH: the dialog
// keeps running its events while the test waits (here a timer that hangs
// up, ending the wait long before libssh's own time-out).
TEST_F(DialogFixture, Test_SilentHost_DialogKeepsRunning)
{
    const SilentListener listener;
    const int fd = listener.fd();
    auto d = make();
    d->ed_host->setText("127.0.0.1");
    d->sp_port->setValue(listener.port());
    d->ed_user->setText("ana");
    bool hung_up_while_testing = false;
    QTimer hang_up;
    // This timer lives on the GUI thread. It can fire during _test only if the dialog keeps
    // processing events.
    hang_up.setInterval(50);
    QObject::connect(&hang_up, &QTimer::timeout, [&] {
        pollfd p{fd, POLLIN, 0};
        // With a zero time-out poll only asks whether a connection is waiting, so the accept that
        // follows does not block the GUI thread.
        if (::poll(&p, 1, 0) != 1)
            return;  // not connected yet
        const int peer = ::accept(fd, nullptr, nullptr);
        // No box so far means that _test is still waiting, which proves the callback ran in the
        // middle of it. Closing the peer then ends that wait.
        hung_up_while_testing = dialogs.calls.empty();
        ::close(peer);
        hang_up.stop();
    });
    hang_up.start();
    d->_test();
    // Covers the case where the callback never met a connection and so did not stop the timer
    // itself.
    hang_up.stop();
    EXPECT_TRUE(hung_up_while_testing);
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].title, "No se puede conectar");
    EXPECT_FALSE(dialogs.calls[0].cursor_overridden);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(DialogFixture, Test_FirstContact_YesStoresAtOnceThenConnects)
{
    SshServer& srv = SshServer::shared();
    REQUIRE_SERVER(srv);
    auto d = for_server(srv);
    dialogs.answer = QMessageBox::Yes;
    d->_test();
    // The order matters: the key question comes first, and the login result follows only after
    // Yes.
    ASSERT_EQ(dialogs.calls.size(), 2u);
    EXPECT_EQ(dialogs.calls[0].kind, "question");
    EXPECT_EQ(dialogs.calls[0].title, "Clave del servidor");
    EXPECT_EQ(dialogs.calls[0].text, "El servidor presenta esta clave:\n\n" + QString::fromStdString(srv.fingerprint()) +
                                         "\n\n¿Quieres fiarte de ella?");
    EXPECT_FALSE(dialogs.calls[0].cursor_overridden);
    EXPECT_EQ(dialogs.calls[1].kind, "information");
    EXPECT_EQ(dialogs.calls[1].title, "SFTP");
    EXPECT_EQ(dialogs.calls[1].text, "Conexión correcta. La carpeta remota existe.");
    EXPECT_FALSE(dialogs.calls[1].cursor_overridden);
    // The stored value is the same text that the question showed, and the label in the dialog
    // changes with it.
    EXPECT_EQ(settings->value("sftp_hostkey").toString().toStdString(), srv.fingerprint());
    EXPECT_EQ(d->lbl_fp->text().toStdString(), srv.fingerprint());
    // Stored before anything else: a dialog that is then cancelled keeps it.
    EXPECT_EQ(QSettings(QString::fromStdString(tmp.path() + "/settings.ini"), QSettings::IniFormat)
                  .value("sftp_hostkey")
                  .toString()
                  .toStdString(),
              srv.fingerprint());
    EXPECT_FALSE(settings->contains("sftp_host"));  // the test saves nothing else

    // Accepted key: no question the second time.
    dialogs.calls.clear();
    // A folder that does not exist on the server. _test only reports this, and the last check
    // makes sure that not even its first part was created.
    d->ed_dir->setText("todavia/no");
    d->_test();
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].text, "Conexión correcta. La carpeta remota aún no existe: se creará al subir.");
    EXPECT_FALSE(fs::exists(srv.home() + "/todavia"));
}

TEST_F(DialogFixture, Test_FirstContact_NoStoresNothing)
{
    SshServer& srv = SshServer::shared();
    REQUIRE_SERVER(srv);
    auto d = for_server(srv);
    dialogs.answer = QMessageBox::No;
    // No ends the attempt: neither a login nor an error box follows the question.
    d->_test();
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].kind, "question");
    EXPECT_FALSE(settings->contains("sftp_hostkey"));
    EXPECT_EQ(d->lbl_fp->text(), "Clave del servidor: aún no aceptada");
}

TEST_F(DialogFixture, Test_ChangedKey_WarningLine)
{
    SshServer& srv = SshServer::shared();
    REQUIRE_SERVER(srv);
    const QString old = QString::fromStdString(srv.other_fingerprint());
    // The fingerprint of a different key is stored as the accepted one, which is how a server
    // whose key has changed looks to the dialog.
    settings->setValue("sftp_hostkey", old);
    auto d = for_server(srv);
    d->_test();
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].text,
              "El servidor presenta esta clave:\n\n" + QString::fromStdString(srv.fingerprint()) +
                  "\n\n⚠ Es DISTINTA de la aceptada antes. Continúa solo si sabes que el servidor ha cambiado.\n\n"
                  "¿Quieres fiarte de ella?");
    // The scripted answer is still No, so the earlier fingerprint stays in the settings and in the
    // label.
    EXPECT_EQ(settings->value("sftp_hostkey").toString(), old);
    EXPECT_EQ(d->lbl_fp->text(), old);

    dialogs.calls.clear();
    // Yes replaces the old fingerprint, and the login goes on within the same call.
    dialogs.answer = QMessageBox::Yes;
    d->_test();
    EXPECT_EQ(settings->value("sftp_hostkey").toString().toStdString(), srv.fingerprint());
    ASSERT_EQ(dialogs.calls.size(), 2u);
    EXPECT_EQ(dialogs.calls[1].kind, "information");
}

TEST_F(DialogFixture, Test_AuthFailure_EveryCursorRestored)
{
    SshServer& srv = SshServer::shared();
    REQUIRE_SERVER(srv);
    // With the right fingerprint already stored there is no key question, so the login error is
    // the first box.
    settings->setValue("sftp_hostkey", QString::fromStdString(srv.fingerprint()));
    auto d = for_server(srv, "password");
    d->ed_pw->setText("no-es-esta");
    // Qt keeps override cursors on a stack. With this one already there, restoring just the cursor
    // that _test sets would leave the error box under a busy cursor, so the whole stack has to be
    // emptied.
    QApplication::setOverrideCursor(Qt::BusyCursor);
    d->_test();
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].kind, "critical");
    EXPECT_EQ(dialogs.calls[0].title, "Error de autenticación");
    EXPECT_FALSE(dialogs.calls[0].text.isEmpty());
    EXPECT_FALSE(dialogs.calls[0].cursor_overridden);
    // A key file that does not exist: the same box.
    dialogs.calls.clear();
    auto k = for_server(srv, "key", "absent");
    k->_test();
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].title, "Error de autenticación");
}

TEST_F(DialogFixture, Test_CancelledPrompt_KeyStaysAccepted)
{
    SshServer& srv = SshServer::shared();
    REQUIRE_SERVER(srv);
    auto d = for_server(srv, "password");
    dialogs.answer = QMessageBox::Yes;
    // The key question comes before the password prompt. By the time this cancel is read the
    // fingerprint has been stored, and it is not taken back.
    dialogs.passwords = {std::nullopt};
    d->_test();
    ASSERT_EQ(dialogs.calls.size(), 2u);
    EXPECT_EQ(dialogs.calls[1].kind, "password");
    EXPECT_EQ(settings->value("sftp_hostkey").toString().toStdString(), srv.fingerprint());
}

TEST_F(DialogFixture, Test_PasswordLogin)
{
    SshServer& srv = SshServer::shared();
    REQUIRE_PASSWORD(srv);
    settings->setValue("sftp_hostkey", QString::fromStdString(srv.fingerprint()));
    auto d = for_server(srv, "password");
    // The password is optional on the server object, so the guard above has to come before this
    // dereference.
    dialogs.passwords = {QString::fromStdString(*srv.password())};
    d->_test();
    // The field is empty, so the prompt is the first call and the result the second.
    ASSERT_EQ(dialogs.calls.size(), 2u);
    EXPECT_EQ(dialogs.calls[1].text, "Conexión correcta. La carpeta remota existe.");
}

// The distinctive password and passphrase go through saving, the secrets
// prompt and logins, and then appear in no settings file, standard error,
// box or server file.
TEST_F(DialogFixture, Secrets_NowhereInTheClear)
{
    SshServer& srv = SshServer::shared();
    REQUIRE_SERVER(srv);
    // The test runs with or without a keyring; this only decides whether the keyring checks are
    // made.
    const bool keyring = with_store();
    const std::string password = srv.password().value_or(SECRET_PASSWORD);
    ::testing::internal::CaptureStderr();
    {
        settings->setValue("sftp_hostkey", QString::fromStdString(srv.fingerprint()));
        auto d = for_server(srv, "password");
        d->ed_pw->setText(QString::fromStdString(password));
        d->chk_rem->setChecked(true);
        d->_test();
        d->_save();
        auto k = for_server(srv, "key", "encrypted");
        dialogs.passwords = {QString::fromStdString(SECRET_PASSPHRASE)};
        k->_test();
        // A wrong passphrase in the field sends the same dialog down its failing path, so the
        // error box is searched as well.
        k->ed_pw->setText("frase-equivocada");
        k->_test();
        auto hidden = make();
        dialogs.passwords = {QString::fromStdString(password)};
        SftpConfig c = srv.cfg(srv.home());
        c.auth = "password";
        // The keyring entry saved above belongs to another user and the field of this dialog is
        // empty, so _secret has to prompt and takes the queued password.
        c.user = "otro";
        if (auto s = hidden->_secret(c)) {
            EXPECT_THROW(sftp_open(c, s->password), SftpError);
        }
    }
    // Read after the block has ended, so that output from the dialogs' destructors is included.
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (keyring) {
        // Proves that the password really was saved. Otherwise the searches below could pass just
        // because nothing had been stored.
        EXPECT_EQ(keyring_get(srv.user() + "@127.0.0.1"), password);
    }
    for (const std::string& secret : {password, SECRET_PASSPHRASE}) {
        EXPECT_EQ(err.find(secret), std::string::npos);
        EXPECT_EQ(settings_text().find(secret), std::string::npos);
        for (const auto& call : dialogs.calls)
            EXPECT_FALSE(call.text.contains(QString::fromStdString(secret))) << call.text.toStdString();
        // The search starts one level above the server's home, so files next to that folder are
        // covered too.
        std::vector<fs::path> files;
        for (const auto& e : fs::recursive_directory_iterator(fs::path(srv.home()).parent_path()))
            files.push_back(e.path());
        // The keyring's own files are searched too: the password must not be readable there as
        // plain text either.
        if (keyring)
            for (const auto& e : fs::recursive_directory_iterator(store->home()))
                files.push_back(e.path());
        for (const auto& f : files) {
            if (fs::is_regular_file(f)) {
                EXPECT_EQ(read_text(f.string()).find(secret), std::string::npos) << f;
            }
        }
    }
}
