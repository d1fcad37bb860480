/*
 * Fills a form from the settings store, tries the entered server on request and writes the form
 * back on save. The test and the save both start from the record that `_cfg` builds out of the
 * widgets; `_secret` then supplies the password or the loaded key for such a record. Slow steps go
 * through `run_slow` when it is set and otherwise through `wait_off_thread`, and a failed step
 * throws again in the caller. The test needs its order: server key first, the user's consent if it
 * differs from the stored one, then the secrets, then the login. The accepted server key is stored
 * by the test itself, while the other settings wait for the save.
 */
#include "publishing/sftp_dialog.h"

#include "publishing/keyring.h"
#include "widgets/number_fields.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>

#include <atomic>
#include <exception>
#include <thread>

namespace brennic::publishing {

namespace {

const QString NO_KEY_YET = QStringLiteral("Clave del servidor: aún no aceptada");

QString qs(const std::string& s)
{
    return QString::fromStdString(s);
}

// Used for names, paths and addresses. The password field is read directly instead, because a
// space at either end may belong to the password.
std::string trimmed(const QLineEdit* e)
{
    return e->text().trimmed().toStdString();
}

// The failure's own message, or its kind and message when that is empty.
QString failure_text(const std::exception& e)
{
    const std::string m = e.what();
    return qs(m.empty() ? describe_exception(e) : m);
}

// Override cursors form a stack, so one restore may only uncover another wait cursor. Emptying the
// stack gives the error box that follows a normal pointer.
void restore_all_cursors()
{
    while (QApplication::overrideCursor())
        QApplication::restoreOverrideCursor();
}

// The dialog's own way of waiting for a slow step: the step runs on a
// helper thread that is joined before this returns; the dialog repaints.
void wait_off_thread(const std::function<void()>& step)
{
    // Written by the helper thread and read here only after the join, so it needs no lock of its
    // own.
    std::exception_ptr failure;
    std::atomic<bool> done{false};
    QApplication::setOverrideCursor(Qt::WaitCursor);
    std::thread th([&] {
        try {
            step();
        } catch (...) {
            // An exception that left the thread function would end the program through
            // std::terminate; it is carried over and thrown again on the calling thread.
            failure = std::current_exception();
        }
        done = true;
    });
    // Each pass handles events for up to 40 ms. Leaving out user input keeps a click from starting
    // a second step while this one runs; Qt holds such input back and delivers it later.
    while (!done)
        QApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 40);
    // The join must come before the rethrow: the thread uses locals of this function by reference,
    // and destroying a std::thread that is still joinable terminates the program.
    th.join();
    QApplication::restoreOverrideCursor();
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace

// `_secret` reads and `_save` writes the keyring under this name, so both must build it here. The
// port is not part of it: two ports on one host with the same user share one entry.
std::string sftp_credential_name(const SftpConfig& cfg)
{
    return cfg.user + "@" + cfg.host;
}

SftpDialog::SftpDialog(QWidget* parent, QSettings& settings, widgets::Dialogs* dialogs)
    : QDialog(parent), s(settings), dialogs_(dialogs)
{
    // Only the fallback is owned; `dialogs_` is the pointer used everywhere else, whoever owns the
    // object.
    if (!dialogs_) {
        own_dialogs_ = std::make_unique<widgets::Dialogs>();
        dialogs_ = own_dialogs_.get();
    }
    setWindowTitle(QStringLiteral("Configuración SFTP"));
    setMinimumWidth(460);
    auto* form = new QFormLayout(this);

    ed_host = new QLineEdit(s.value("sftp_host", QString()).toString());
    form->addRow(QStringLiteral("Servidor:"), ed_host);

    sp_port = new widgets::WholeSpinBox;
    // The range goes before the value because a spin box clamps what it is given: with QSpinBox's
    // default range of 0 to 99, a stored 2222 would become 99. A stored 0 ends up as 1.
    sp_port->setRange(1, 65535);
    sp_port->setValue(s.value("sftp_port", 22).toInt());
    form->addRow(QStringLiteral("Puerto:"), sp_port);

    ed_user = new QLineEdit(s.value("sftp_user", QString()).toString());
    form->addRow(QStringLiteral("Usuario:"), ed_user);

    cb_auth = new QComboBox;
    cb_auth->addItems({QStringLiteral("Contraseña"), QStringLiteral("Clave privada")});
    // Index 0 is the password and 1 the key, the same mapping `_cfg` and `_auth_changed` rely on.
    // A stored value other than "key" selects the password.
    cb_auth->setCurrentIndex(s.value("sftp_auth", QStringLiteral("password")).toString() == "key" ? 1 : 0);
    form->addRow(QStringLiteral("Autenticación:"), cb_auth);

    ed_key = new QLineEdit(s.value("sftp_key", QString()).toString());
    btn_key = new QPushButton(QStringLiteral("…"));
    btn_key->setFixedWidth(34);
    auto* key_row = new QHBoxLayout;
    key_row->addWidget(ed_key, 1);
    key_row->addWidget(btn_key);
    form->addRow(QStringLiteral("Archivo de clave:"), key_row);

    ed_pw = new QLineEdit;
    ed_pw->setEchoMode(QLineEdit::Password);
    ed_pw->setPlaceholderText(QStringLiteral("(se pedirá al subir si se deja vacío)"));
    form->addRow(QStringLiteral("Contraseña:"), ed_pw);

    chk_rem = new QCheckBox(QStringLiteral("Recordarla en el gestor de claves del sistema (llavero)"));
    // A disabled box stays unticked, so `_save` does not try to write to a keyring that is not
    // there.
    if (!keyring_available()) {
        chk_rem->setEnabled(false);
        chk_rem->setToolTip(QStringLiteral(
            "Instala la compatibilidad con el gestor de claves del sistema (libsecret) para poder recordar la "
            "contraseña."));
    }
    form->addRow(QString(), chk_rem);

    ed_dir = new QLineEdit(s.value("sftp_dir", QString()).toString());
    ed_dir->setPlaceholderText(QStringLiteral("p. ej. /public_html/imagenes/sol"));
    form->addRow(QStringLiteral("Carpeta remota:"), ed_dir);

    ed_url = new QLineEdit(s.value("sftp_url", QString()).toString());
    ed_url->setPlaceholderText(QStringLiteral("p. ej. https://www.mi-observatorio.es/imagenes/sol"));
    form->addRow(QStringLiteral("URL pública de la carpeta:"), ed_url);

    const QString hostkey = s.value("sftp_hostkey", QString()).toString();
    lbl_fp = new QLabel(hostkey.isEmpty() ? NO_KEY_YET : hostkey);
    lbl_fp->setWordWrap(true);
    // Without this, QLabel guesses the format and could render a text that looks like markup
    // instead of showing it literally.
    lbl_fp->setTextFormat(Qt::PlainText);
    lbl_fp->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(lbl_fp);

    btn_test = new QPushButton(QStringLiteral("Probar la conexión"));
    form->addRow(btn_test);

    auto* box = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
    form->addRow(box);

    connect(btn_key, &QPushButton::clicked, this, [this] { _browse(); });
    connect(btn_test, &QPushButton::clicked, this, [this] { _test(); });
    connect(box, &QDialogButtonBox::accepted, this, [this] { _save(); });
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(cb_auth, &QComboBox::currentIndexChanged, this, [this] { _auth_changed(); });
    // The stored index was set before the signal was connected, so the key widgets need this first
    // call to match it.
    _auth_changed();
}

SftpDialog::~SftpDialog() = default;

// The password field stays enabled in both modes, since with a private key it holds the
// passphrase.
void SftpDialog::_auth_changed()
{
    const bool key = cb_auth->currentIndex() == 1;
    ed_key->setEnabled(key);
    btn_key->setEnabled(key);
}

void SftpDialog::_browse()
{
    const QString path = dialogs_->getOpenFileName(this, QStringLiteral("Clave privada"),
                                                   QDir::homePath() + QStringLiteral("/.ssh"), QString());
    // A cancelled file dialog gives an empty path, which must not wipe the path already entered.
    if (!path.isEmpty())
        ed_key->setText(path);
}

// Reads the widgets as they stand, including edits not yet saved. The host key has no input field
// and comes from the settings, where the test puts it.
SftpConfig SftpDialog::_cfg() const
{
    SftpConfig c;
    c.host = trimmed(ed_host);
    c.port = sp_port->value();
    c.user = trimmed(ed_user);
    c.auth = cb_auth->currentIndex() == 1 ? "key" : "password";
    c.key = trimmed(ed_key);
    c.dir = trimmed(ed_dir);
    c.url = trimmed(ed_url);
    c.hostkey = s.value("sftp_hostkey", QString()).toString().toStdString();
    return c;
}

// Looks for the password in the field, then in the keyring, and prompts only if neither serves.
// With key authentication the same value is tried as the passphrase.
std::optional<SftpSecrets> SftpDialog::_secret(const SftpConfig& cfg)
{
    const std::string name = sftp_credential_name(cfg);
    std::optional<std::string> password;
    // A typed password wins over the remembered one, so a new one can be tested before it is
    // saved.
    if (!ed_pw->text().isEmpty())
        password = ed_pw->text().toStdString();
    else
        password = keyring_get(name);

    if (cfg.auth == "key") {
        const auto load = [&](const std::optional<std::string>& passphrase) {
            std::optional<PrivateKey> key;
            // The key is built in place on the helper thread. A throw from the loader leaves `key`
            // empty and reaches the caller through the runner.
            const auto step = [&] { key.emplace(sftp_load_key(cfg.key, passphrase)); };
            if (run_slow)
                run_slow(step);
            else
                wait_off_thread(step);
            return SftpSecrets{password, std::move(key)};
        };
        try {
            // An empty passphrase is passed as none. If the key then turns out to need one,
            // PassphraseRequired leads to the prompt below.
            return load((password && !password->empty()) ? password : std::nullopt);
        } catch (const PassphraseRequired&) {
            bool ok = false;
            const QString entered = dialogs_->getPassword(this, QStringLiteral("Clave privada"),
                                                          QStringLiteral("Frase de paso de la clave:"), &ok);
            if (!ok)
                return std::nullopt;
            password = entered.toStdString();
            // This second attempt runs inside the handler, so its failures, even another
            // PassphraseRequired, go to the caller: there is one prompt per call.
            return load(password);
        }
    }
    if (password && !password->empty())
        return SftpSecrets{password, std::nullopt};
    bool ok = false;
    const QString entered = dialogs_->getPassword(this, QStringLiteral("Contraseña SFTP"),
                                                  QStringLiteral("Contraseña para ") + qs(name) + ":", &ok);
    if (!ok)
        return std::nullopt;
    // An empty answer confirmed with OK is returned as an empty password; only a cancel gives no
    // secrets at all.
    return SftpSecrets{entered.toStdString(), std::nullopt};
}

// Runs as a click handler, and Qt does not support exceptions passing through its event loop, so
// everything `_test_steps` throws ends here in a message box.
void SftpDialog::_test()
{
    try {
        _test_steps();
    } catch (const std::exception& e) {
        restore_all_cursors();
        dialogs_->critical(this, QStringLiteral("Error de autenticación"), failure_text(e));
    } catch (...) {
        restore_all_cursors();
        dialogs_->critical(this, QStringLiteral("Error de autenticación"), QStringLiteral("Error desconocido."));
    }
}

// Failures before the key question are reported here; later ones reach _test.
void SftpDialog::_test_steps()
{
    SftpConfig cfg = _cfg();
    if (cfg.host.empty() || cfg.user.empty()) {
        dialogs_->information(this, QStringLiteral("Faltan datos"), QStringLiteral("Indica el servidor y el usuario."));
        return;
    }
    // The network steps run off the GUI thread: a host that accepts TCP and
    // never speaks SSH would hold the dialog for the whole time-out.
    const auto slow = [this](const std::function<void()>& step) {
        if (run_slow)
            run_slow(step);
        else
            wait_off_thread(step);
    };
    std::string fp;
    try {
        slow([&] { fp = sftp_fingerprint(cfg.host, cfg.port); });
    } catch (const std::exception& e) {
        restore_all_cursors();
        dialogs_->critical(this, QStringLiteral("No se puede conectar"), failure_text(e));
        return;
    }

    const std::string old = cfg.hostkey;
    // An unchanged key passes without a question. The stored key is not tied to a host name, so
    // testing another server compares its key with the previous server's and shows the warning.
    if (fp != old) {
        QString text = QStringLiteral("El servidor presenta esta clave:\n\n") + qs(fp) + "\n\n";
        if (!old.empty())
            text += QStringLiteral(
                "⚠ Es DISTINTA de la aceptada antes. Continúa solo si sabes que el servidor ha cambiado.\n\n");
        text += QStringLiteral("¿Quieres fiarte de ella?");
        if (dialogs_->question(this, QStringLiteral("Clave del servidor"), text,
                               QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
            return;
        // Stored at once, so cancelling the dialog later does not undo the acceptance. The record
        // was read earlier and must be updated too, because the login below uses it.
        s.setValue("sftp_hostkey", qs(fp));
        s.sync();
        cfg.hostkey = fp;
        lbl_fp->setText(qs(fp));
    }

    // Comes after the key question, so no password is requested for a server whose key the user
    // declined.
    const std::optional<SftpSecrets> secrets = _secret(cfg);
    if (!secrets)
        return;
    bool folder_exists = false;
    slow([&] {
        // The connection lives inside the step, so it is also closed on the helper thread. Login
        // failures arise outside the inner try and reach `_test`.
        SftpConnection c = sftp_open(cfg, secrets->password, secrets->key);
        try {
            // With no folder given, "." stands for the directory the session starts in. An
            // SftpFileError still counts as a working connection and only changes the final
            // message.
            c.stat(cfg.dir.empty() ? "." : cfg.dir);
            folder_exists = true;
        } catch (const SftpFileError&) {
        }
    });
    dialogs_->information(this, QStringLiteral("SFTP"),
                          folder_exists
                              ? QStringLiteral("Conexión correcta. La carpeta remota existe.")
                              : QStringLiteral("Conexión correcta. La carpeta remota aún no existe: se creará al subir."));
}

// Stores the fields without checking them, so an incomplete form can be saved. The password goes
// to the keyring alone, and the host key is left as the test stored it.
void SftpDialog::_save()
{
    const SftpConfig cfg = _cfg();
    s.setValue("sftp_host", qs(cfg.host));
    s.setValue("sftp_port", cfg.port);
    s.setValue("sftp_user", qs(cfg.user));
    s.setValue("sftp_auth", qs(cfg.auth));
    s.setValue("sftp_key", qs(cfg.key));
    s.setValue("sftp_dir", qs(cfg.dir));
    s.setValue("sftp_url", qs(cfg.url));
    s.sync();
    // The keyring is written only when the box is ticked and a password was typed; otherwise an
    // existing entry stays as it is. A failed write gives a warning, but the dialog still closes,
    // the settings being stored already.
    if (chk_rem->isChecked() && !ed_pw->text().isEmpty() &&
        !keyring_set(sftp_credential_name(cfg), ed_pw->text().toStdString()))
        dialogs_->warning(this, QStringLiteral("Llavero"),
                          QStringLiteral("No se ha podido guardar la contraseña en el llavero."));
    accept();
}

}  // namespace brennic::publishing
