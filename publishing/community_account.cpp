// Signing in to the community service and out of it.
#include "publishing/community_dialog.h"

#include "publishing/keyring.h"
#include "widgets/dialogs.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>

#include <exception>
#include <set>

namespace brennic::publishing {

namespace {

QString qs(const std::string& s)
{
    return QString::fromStdString(s);
}

// A reply text that is present and not blank, else the fallback.
std::string text_or(const Json& reply, const std::string& key, const std::string& fallback)
{
    // Trimming serves the blank test alone; a text that passes is returned with its spaces.
    const std::string v = reply_text(reply, key);
    return qs(v).trimmed().isEmpty() ? fallback : v;
}

}  // namespace

void CommunityDialog::_login()
{
    const std::string base = _base;
    // The user name is trimmed but the password is not, since spaces can be part of it.
    const std::string user = ed_user->text().trimmed().toStdString();
    const std::string password = ed_pw->text().toStdString();
    if (user.empty() || password.empty()) {
        win.community_dialogs().information(this, QStringLiteral("Faltan datos"),
                                            QStringLiteral("Indica el usuario y la contraseña."));
        return;
    }
    _set_busy(true);
    _result(QStringLiteral("Iniciando sesión…"));
    // The request works on copies, so editing the fields meanwhile does not change what is sent. A
    // failed call comes back as status 0 with a message instead of an exception, so login_sig is
    // emitted then too and _on_login can end the busy state.
    _request([base, user, password](CommunityBridge& bridge) {
        CommunityLoginResult res;
        res.base = base;
        res.user = user;
        CommunityReply r = community_call_reported(base, "login", {{"username", user}, {"password", password}}, {},
                                                   20, "No se ha podido iniciar sesión.");
        res.status = r.status;
        res.reply = std::move(r.reply);
        emit bridge.login_sig(res);
    });
}

void CommunityDialog::_on_login(const CommunityLoginResult& res)
{
    _set_busy(false);
    const std::string token = reply_text(res.reply, "token");
    // Success needs HTTP 200, a true "ok" and a token; a reply with "ok" but no token gets its own
    // branch below.
    if (res.status == 200 && reply_true(res.reply, "ok") && !token.empty()) {
        _token = token;
        ed_pw->clear();
        const std::string user = text_or(res.reply, "username", res.user);
        _S.setValue("comm_user", qs(user));
        _S.setValue("comm_remember", chk_rem->isChecked());
        ed_user->setText(qs(user));
        // Read back from the field, so that the session record, the field and later key lookups
        // hold the same trimmed name, which may differ from what was typed if the reply names the
        // user.
        _token_user = ed_user->text().trimmed().toStdString();
        win.community_session() = CommunitySession{res.base, _token_user, token};
        if (chk_rem->isChecked())
            keyring_set(_key(), token);
        QString hello = "Hola, " + qs(text_or(res.reply, "name", res.user)) + ".";
        if (reply_true(res.reply, "blocked"))
            hello += QStringLiteral(" Tu cuenta tiene las subidas bloqueadas.");
        _result(hello);
    } else if (res.status == 200 && reply_true(res.reply, "ok")) {
        _result(QStringLiteral("No se ha podido iniciar sesión."));  // no token: nothing to sign in with
    } else {
        // Holds either the service's own explanation or, for status 0, the text of the failed
        // call.
        const std::string msg = reply_text(res.reply, "message");
        _result(msg.empty() ? QStringLiteral("No se ha podido iniciar sesión.") : qs(msg));
    }
    _refresh_account();
}

void CommunityDialog::_forget_stored(const std::optional<CommunitySession>& record)
{
    // The edited user field may no longer name the signed-in account, so
    // the account's own entry goes too.
    std::set<std::string> keys{_key()};
    if (!_token_user.empty())
        keys.insert(community_key(_base_try(), qs(_token_user)));
    if (record)
        keys.insert(community_key(record->base, qs(record->user)));
    for (const auto& k : keys)
        keyring_set(k, std::nullopt);
}

void CommunityDialog::_logout()
{
    const std::string base = _base_try();
    // The token and the session record are copied before they are reset, because the server call
    // and _forget_stored still need them. _token_user is cleared after _forget_stored for the same
    // reason.
    const std::string old = _token.value_or(std::string());
    _token.reset();
    const std::optional<CommunitySession> record = win.community_session();
    win.community_session().reset();
    _forget_stored(record);
    _token_user.clear();
    if (!base.empty() && !old.empty()) {
        // The local sign-out does not depend on the server: the outcome is ignored and the message
        // below is shown regardless. The lambda captures two strings and nothing of the dialog.
        // _quiet absorbs standard exceptions and the outer catch takes the rest.
        win.community_spawn([base, old] {
            try {
                _quiet([&] { community_call(base, "logout", {{"token", old}}, {}, 8); });
            } catch (...) {
            }
        });
    }
    _result(QStringLiteral("Sesión cerrada."));
    _refresh_account();
}

}  // namespace brennic::publishing
