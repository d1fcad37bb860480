#pragma once
// "Publicar en la comunidad": signs the observer in to the community gallery,
// shows whether it accepts uploads and posts a JPEG copy of the result.
//
// Threading contract: every method runs on the GUI thread. Each request (the
// status check, a sign-in, an upload) runs on a host background thread that
// gets its inputs by value, touches no widget and no member, and reports
// exactly once by emitting on the shared CommunityBridge; the dialog receives
// that queued on the GUI thread. The sign-out request reports nothing.
//
// Lifetime: the dialog is made with `new` and never deleted by its opener.
// Closed, it stays alive and hidden until every request it started has
// delivered its result (an upload still copies its link), then deletes
// itself. It dies with the host's window at the latest; a result emitted
// after that reaches only the bridge.
//
// Secrets: the password lives only in its field and in the sign-in request;
// the token in `_token`, the host's session record and, when remembered, the
// credential store. Neither is written to the settings store or logged.
#include "core/json.h"
#include "publishing/community_client.h"
#include "publishing/community_host.h"

#include <QDialog>
#include <QMetaType>

#include <memory>
#include <optional>
#include <string>

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSettings;

namespace brennic::publishing {

// The status reply object, or the text of why there is none.
struct CommunityStatusResult {
    std::optional<Json> reply;
    std::string error;
};

struct CommunityLoginResult {
    long status = 0;  // 0 when the request failed; reply then holds `message`
    Json reply;
    std::string base;
    std::string user;  // as typed, trimmed
};

struct CommunityUploadResult {
    long status = 0;
    Json reply;
    std::string token;  // the token the upload was sent with
};

// Carries results from request threads to a dialog that may be gone.
// Lives on the GUI thread; threads hold it by shared ownership and only emit.
class CommunityBridge : public QObject {
    Q_OBJECT
public:
    CommunityBridge();
    // Deletes on the bridge's own thread whichever thread lets it go last.
    static std::shared_ptr<CommunityBridge> make();

signals:
    void status_sig(const brennic::publishing::CommunityStatusResult& res);
    void login_sig(const brennic::publishing::CommunityLoginResult& res);
    void done_sig(const brennic::publishing::CommunityUploadResult& res);
};

// "community:" + base + ":" + user trimmed and lower-cased.
std::string community_key(const std::string& base, const QString& user);
// "1.50 MB" from 1048576 bytes up, else whole kibibytes ("512 KB").
QString community_size_text(long long bytes);
// The address when it is an http or https link with a host, else empty.
QString community_safe_link(const std::string& url);

class CommunityDialog : public QDialog {
    Q_OBJECT
public:
    // `address` is the service's address; only tests pass another one.
    explicit CommunityDialog(CommunityHost& host, const std::string& address = COMMUNITY_URL);
    ~CommunityDialog() override;

    // Builds a new dialog for the host's window and runs it modally through
    // the host's dialogs; the dialog looks after its own end.
    static void run_modal(CommunityHost& host, const std::string& address = COMMUNITY_URL);

    // Closing hides the dialog; it deletes itself once nothing is pending.
    void done(int r) override;

    std::string _base_try() const { return _base; }
    std::string _key() const;
    void _refresh_account();
    void _refresh_pub();
    void _set_busy(bool on);
    void _check_status();
    void _on_status(const CommunityStatusResult& reply);
    void _open_register();

    void _login();
    void _on_login(const CommunityLoginResult& res);
    void _logout();

    void _prefill();
    void _publish();
    void _on_done(const CommunityUploadResult& res);

    // Requests started and not yet delivered.
    int pending() const { return _pending; }

    CommunityHost& win;
    QSettings& _S;
    std::string _base;
    bool _busy = false;
    bool _uploads_ok = true;
    // lbl_srv holds the status check's failure: the next attempt's own
    // result replaces it, so one error line is shown at a time.
    bool _srv_failed = false;
    std::string _server_msg;
    std::optional<std::string> _token;
    int _wolf = 0;

    QLineEdit* ed_user = nullptr;
    QLineEdit* ed_pw = nullptr;
    QCheckBox* chk_rem = nullptr;
    QPushButton* btn_login = nullptr;
    QPushButton* btn_logout = nullptr;
    QPushButton* btn_reg = nullptr;
    QLabel* lbl_acc = nullptr;
    QComboBox* cb_what = nullptr;
    QComboBox* cb_wave = nullptr;
    QDateTimeEdit* dt = nullptr;
    QLineEdit* ed_tel = nullptr;
    QLineEdit* ed_cam = nullptr;
    QLineEdit* ed_loc = nullptr;
    QLineEdit* ed_note = nullptr;
    QCheckBox* chk_wolf = nullptr;
    QLabel* lbl_srv = nullptr;
    QProgressBar* pb = nullptr;
    QLabel* lbl_res = nullptr;
    QLabel* lbl_terms = nullptr;
    QPushButton* btn_pub = nullptr;
    QPushButton* btn_close = nullptr;

private:
    bool signed_in() const { return _token && !_token->empty(); }
    // Plain text into the rich result line, escaped.
    void _result(const QString& plain);
    // Runs fn on a host thread; its one result is awaited before deletion.
    void _request(std::function<void(CommunityBridge&)> fn);
    void _delivered();
    // Deletes the stored token under the edited user's key, the account's
    // own key and the key of `record`.
    void _forget_stored(const std::optional<CommunitySession>& record);

    std::shared_ptr<CommunityBridge> bridge_;
    int _pending = 0;
    bool _closed = false;
    std::string _token_user;  // the account the token belongs to
};

}  // namespace brennic::publishing

Q_DECLARE_METATYPE(brennic::publishing::CommunityStatusResult)
Q_DECLARE_METATYPE(brennic::publishing::CommunityLoginResult)
Q_DECLARE_METATYPE(brennic::publishing::CommunityUploadResult)
