#pragma once
// The SFTP settings dialog: server, user, password or private key, remote
// folder and public address; the connection test is the one place where the
// server's key is shown and trusted. Its secrets prompt `_secret` also serves
// the main window before every upload and log download.
//
// GUI thread only: the network steps of the test and the key loading run on
// a helper thread through run_slow, the dialog waiting under the wait
// cursor. Secrets leave through `_secret` by value and are never written
// to the settings store.
#include "publishing/sftp_client.h"
#include "widgets/dialogs.h"

#include <QDialog>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSettings;
class QSpinBox;

namespace brennic::publishing {

// The password (the key's passphrase with key authentication), possibly
// empty or none, and the loaded key (none with password authentication).
struct SftpSecrets {
    std::optional<std::string> password;
    std::optional<PrivateKey> key;
};

// The credential-store name of a record's password: user "@" host.
std::string sftp_credential_name(const SftpConfig& cfg);

class SftpDialog : public QDialog {
    Q_OBJECT
public:
    // `dialogs` answers boxes and prompts (not owned); the real dialogs when null.
    SftpDialog(QWidget* parent, QSettings& settings, widgets::Dialogs* dialogs = nullptr);
    ~SftpDialog() override;

    SftpConfig _cfg() const;
    // None when the user cancels a prompt; raises when a key cannot be loaded.
    std::optional<SftpSecrets> _secret(const SftpConfig& cfg);

    // Runs a slow step (loading a key: bcrypt rounds; the connection test's
    // network steps) off the GUI thread and
    // returns when it has ended, rethrowing its failure. The main window
    // sets its modal heavy call; the default waits under the wait cursor,
    // repainting without user input.
    std::function<void(const std::function<void()>&)> run_slow;

    void _auth_changed();
    void _browse();
    void _test();
    void _save();

    QSettings& s;
    QLineEdit* ed_host = nullptr;
    QSpinBox* sp_port = nullptr;
    QLineEdit* ed_user = nullptr;
    QComboBox* cb_auth = nullptr;
    QLineEdit* ed_key = nullptr;
    QPushButton* btn_key = nullptr;
    QLineEdit* ed_pw = nullptr;
    QCheckBox* chk_rem = nullptr;
    QLineEdit* ed_dir = nullptr;
    QLineEdit* ed_url = nullptr;
    QLabel* lbl_fp = nullptr;
    QPushButton* btn_test = nullptr;

private:
    void _test_steps();

    std::unique_ptr<widgets::Dialogs> own_dialogs_;
    widgets::Dialogs* dialogs_;
};

}  // namespace brennic::publishing
