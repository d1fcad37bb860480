/*
 * Builds the publishing dialog, restores an earlier session and keeps the account and server parts
 * of the window up to date. A request goes out through _request, which counts it and hands a
 * closure to a host thread; the closure emits on the shared bridge, and the constructor's lambdas
 * take the result on the GUI thread, first through _delivered and then in the handler. The buttons
 * are derived from _token, _busy, _uploads_ok and the host's stack, so a change to one of these
 * must be followed by _refresh_account or _refresh_pub.
 */
#include "publishing/community_dialog.h"

#include "core/text.h"
#include "publishing/keyring.h"
#include "widgets/dialogs.h"
#include "widgets/helpers.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDesktopServices>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>

#include <exception>

namespace brennic::publishing {

namespace {

QString qs(const std::string& s)
{
    return QString::fromStdString(s);
}

// A stored index outside the list keeps the first entry.
void set_index(QComboBox* cb, int i)
{
    cb->setCurrentIndex(i >= 0 && i < cb->count() ? i : 0);
}

}  // namespace

CommunityBridge::CommunityBridge()
{
    // Signals that cross threads copy their arguments through Qt's meta-type system, so the types
    // must be registered before the first queued delivery.
    qRegisterMetaType<CommunityStatusResult>();
    qRegisterMetaType<CommunityLoginResult>();
    qRegisterMetaType<CommunityUploadResult>();
}

std::shared_ptr<CommunityBridge> CommunityBridge::make()
{
    // A QObject must not be destroyed while its own thread may be delivering an event to it, so a
    // request thread that drops the last reference only posts the deletion.
    return std::shared_ptr<CommunityBridge>(new CommunityBridge, [](CommunityBridge* b) {
        if (b->thread() == QThread::currentThread())
            delete b;
        else
            b->deleteLater();
    });
}

std::string community_key(const std::string& base, const QString& user)
{
    // Lower-casing lets "Ana" and " ana " find the same stored token, and the base keeps accounts
    // of different services apart. A changed format would no longer find tokens stored under the
    // old one.
    return "community:" + base + ":" + user.trimmed().toLower().toStdString();
}

QString community_size_text(long long bytes)
{
    // 1572864 bytes divide to 1.5 and show as "1.50 MB"; 524288 bytes are below the limit and show
    // as "512 KB".
    if (bytes >= 1048576)
        return qs(fmt_fixed(static_cast<double>(bytes) / 1048576.0, 2)) + " MB";
    return qs(fmt_fixed(static_cast<double>(bytes) / 1024.0, 0)) + " KB";
}

QString community_safe_link(const std::string& url)
{
    const QString text = qs(url).trimmed();
    // Checks the text itself, because the tolerant parser below may repair its input while the
    // caller gets this text back and not the parsed form.
    for (const QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return {};
    const QUrl u(text, QUrl::TolerantMode);
    const QString scheme = u.scheme().toLower();
    // A relative path, a "file:" or a "javascript:" address ends here as an empty string, which
    // callers treat as having no link.
    if (!u.isValid() || (scheme != "http" && scheme != "https") || u.host().isEmpty())
        return {};
    return text;
}

CommunityDialog::CommunityDialog(CommunityHost& host, const std::string& address)
    : QDialog(host.community_parent()), win(host), _S(host.community_settings()), bridge_(CommunityBridge::make())
{
    setWindowTitle(QStringLiteral("Publicar en la comunidad"));
    setMinimumWidth(560);
    try {
        // An empty _base skips the session restore, the terms link and the status check.
        _base = community_base(address);
    } catch (const std::exception&) {
        _base.clear();  // no service configured
    }

    // The bridge emits on a request thread while this dialog lives on the GUI thread, so the
    // automatic connection is queued. _delivered may come before the handler because it only posts
    // the deletion; the object is still valid while the handler runs.
    connect(bridge_.get(), &CommunityBridge::status_sig, this, [this](const CommunityStatusResult& r) {
        _delivered();
        _on_status(r);
    });
    connect(bridge_.get(), &CommunityBridge::login_sig, this, [this](const CommunityLoginResult& r) {
        _delivered();
        _on_login(r);
    });
    connect(bridge_.get(), &CommunityBridge::done_sig, this, [this](const CommunityUploadResult& r) {
        _delivered();
        _on_done(r);
    });

    auto* main = new QVBoxLayout(this);
    main->addWidget(widgets::hint_label(QStringLiteral(
        "Comparte tu imagen en la galería web de la comunidad. Se publicará con tu nombre de observador. Solo se "
        "sube una copia en JPEG; tu archivo y tu apilado no se tocan.")));

    auto [acc_box, acc_lay] = widgets::make_group(QStringLiteral("Cuenta"));
    auto* acc_form = new QFormLayout;
    ed_user = new QLineEdit(_S.value("comm_user", QString()).toString());
    acc_form->addRow(QStringLiteral("Usuario:"), ed_user);
    ed_pw = new QLineEdit;
    ed_pw->setEchoMode(QLineEdit::Password);
    connect(ed_pw, &QLineEdit::returnPressed, this, [this] { _login(); });
    acc_form->addRow(QStringLiteral("Contraseña:"), ed_pw);
    acc_lay->addLayout(acc_form);
    chk_rem = new QCheckBox(QStringLiteral("Recordar la sesión en este ordenador (no se guarda la contraseña)"));
    chk_rem->setChecked(_S.value("comm_remember", true).toBool());
    acc_lay->addWidget(chk_rem);
    auto* buttons = new QHBoxLayout;
    btn_login = widgets::primary(new QPushButton(QStringLiteral("Iniciar sesión")));
    connect(btn_login, &QPushButton::clicked, this, [this] { _login(); });
    btn_logout = new QPushButton(QStringLiteral("Cerrar sesión"));
    connect(btn_logout, &QPushButton::clicked, this, [this] { _logout(); });
    btn_reg = new QPushButton(QStringLiteral("Crear cuenta (abre la web)"));
    connect(btn_reg, &QPushButton::clicked, this, [this] { _open_register(); });
    buttons->addWidget(btn_login);
    buttons->addWidget(btn_logout);
    buttons->addWidget(btn_reg);
    acc_lay->addLayout(buttons);
    lbl_acc = new QLabel;
    lbl_acc->setWordWrap(true);
    // The line includes the user name as typed, which a label with automatic format could take for
    // markup.
    lbl_acc->setTextFormat(Qt::PlainText);
    acc_lay->addWidget(lbl_acc);
    main->addWidget(acc_box);

    auto [img_box, img_lay] = widgets::make_group(QStringLiteral("Datos de la imagen"));
    auto* form = new QFormLayout;
    cb_what = new QComboBox;
    cb_what->addItems({QStringLiteral("Imagen procesada"), QStringLiteral("Imagen con anotaciones")});
    set_index(cb_what, _S.value("comm_what", 0).toInt());
    form->addRow(QStringLiteral("Publicar:"), cb_what);
    cb_wave = new QComboBox;
    // Entries keep the array's order, since _publish uses the selected index to look up the value
    // to send.
    for (const auto& w : COMMUNITY_WAVES)
        cb_wave->addItem(QString::fromUtf8(w.label));
    set_index(cb_wave, _S.value("comm_wave", 0).toInt());
    form->addRow(QStringLiteral("Longitud de onda:"), cb_wave);
    dt = new QDateTimeEdit;
    dt->setTimeSpec(Qt::UTC);  // the fields are UT as they stand, never converted
    dt->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm"));
    dt->setCalendarPopup(true);
    dt->setToolTip(QStringLiteral("Fecha y hora UT de la observación (se toma del vídeo o del paso Anotación)."));
    form->addRow(QStringLiteral("Fecha y hora (UT):"), dt);
    ed_tel = new QLineEdit;
    form->addRow(QStringLiteral("Telescopio:"), ed_tel);
    ed_cam = new QLineEdit;
    form->addRow(QStringLiteral("Cámara:"), ed_cam);
    ed_loc = new QLineEdit;
    form->addRow(QStringLiteral("Lugar:"), ed_loc);
    ed_note = new QLineEdit;
    ed_note->setMaxLength(300);
    ed_note->setPlaceholderText(QStringLiteral("Opcional: qué se ve, seeing, condiciones…"));
    form->addRow(QStringLiteral("Nota:"), ed_note);
    chk_wolf = new QCheckBox;
    form->addRow(QStringLiteral("Nº de Wolf:"), chk_wolf);
    img_lay->addLayout(form);
    main->addWidget(img_box);

    // Writes into the fields created above, including the Wolf box's text, so it cannot move ahead
    // of them.
    _prefill();

    lbl_srv = widgets::hint_label(QString());
    lbl_srv->setTextFormat(Qt::PlainText);
    main->addWidget(lbl_srv);
    pb = new QProgressBar;
    // A range of 0 to 0 makes Qt show a busy animation, as no upload progress is reported.
    pb->setRange(0, 0);
    pb->setTextVisible(false);
    pb->hide();
    main->addWidget(pb);
    lbl_res = new QLabel;
    lbl_res->setWordWrap(true);
    lbl_res->setTextFormat(Qt::RichText);  // every server text in it is escaped
    lbl_res->setOpenExternalLinks(true);
    lbl_res->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse |
                                     Qt::LinksAccessibleByKeyboard);
    main->addWidget(lbl_res);
    lbl_terms = new QLabel;
    lbl_terms->setTextFormat(Qt::RichText);
    lbl_terms->setOpenExternalLinks(true);
    lbl_terms->setWordWrap(true);
    lbl_terms->setProperty("hint", true);
    main->addWidget(lbl_terms);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    btn_pub = widgets::primary(new QPushButton(QStringLiteral("Publicar")));
    connect(btn_pub, &QPushButton::clicked, this, [this] { _publish(); });
    btn_close = new QPushButton(QStringLiteral("Cerrar"));
    connect(btn_close, &QPushButton::clicked, this, &QDialog::accept);
    bottom->addWidget(btn_pub);
    bottom->addWidget(btn_close);
    main->addLayout(bottom);

    // Session restore: the run's record first, then the credential store.
    const std::string base = _base_try();
    const QString user = ed_user->text().trimmed();
    const auto& rec = win.community_session();
    // The run's record counts only for the same service and, ignoring case, the same user;
    // otherwise the dialog would show one name while holding another account's token.
    if (rec && !base.empty() && rec->base == base && qs(rec->user).toLower() == user.toLower()) {
        _token = rec->token;
        _token_user = rec->user;
    } else if (chk_rem->isChecked() && !base.empty() && !user.isEmpty()) {
        // _key reads _base and the user field, so both must be filled by now. The stored token is
        // not checked here; _on_done drops it if an upload is refused with it.
        _token = keyring_get(_key());
        _token_user = user.toStdString();
    }

    _refresh_account();
    _check_status();
}

// Closures of running requests may still own the bridge, so the connections are cut before the
// members they use are destroyed.
CommunityDialog::~CommunityDialog()
{
    // Results still on their way reach only the bridge.
    bridge_->disconnect(this);
}

void CommunityDialog::run_modal(CommunityHost& host, const std::string& address)
{
    // Made on the heap because exec can return while an upload is still running, and its result
    // needs the dialog.
    auto* d = new CommunityDialog(host, address);
    host.community_dialogs().exec(*d);
}

void CommunityDialog::done(int r)
{
    // Ends the modal loop but may still have callers on the stack, hence deleteLater and not
    // delete. With requests pending, the last _delivered posts the deletion instead.
    QDialog::done(r);
    _closed = true;
    if (_pending == 0)
        deleteLater();
}

void CommunityDialog::_request(std::function<void(CommunityBridge&)> fn)
{
    // Changed only on the GUI thread, so it needs no lock. Each fn must emit exactly one result:
    // with none, a closed dialog would linger until its parent dies; with two, it could go while
    // another request is pending.
    ++_pending;
    win.community_spawn([bridge = bridge_, fn = std::move(fn)] { fn(*bridge); });
}

void CommunityDialog::_delivered()
{
    // Closing during one upload leaves _closed true and _pending 1; the result brings it to 0 and
    // posts the deletion, and the handler still copies the link.
    if (_pending > 0)
        --_pending;
    if (_closed && _pending == 0)
        deleteLater();
}

void CommunityDialog::_result(const QString& plain)
{
    lbl_res->setText(plain.toHtmlEscaped());
}

std::string CommunityDialog::_key() const
{
    // Follows the field as it stands, so after an edit it may name another account than
    // _token_user.
    return community_key(_base_try(), ed_user->text());
}

void CommunityDialog::_refresh_account()
{
    const bool in = signed_in();
    btn_logout->setEnabled(in);
    btn_login->setEnabled(!in && !_busy);
    ed_pw->setEnabled(!in);
    if (in)
        lbl_acc->setText("Sesión iniciada como " + ed_user->text().trimmed() + ".");
    else
        lbl_acc->setText(QStringLiteral("Inicia sesión con tu usuario y contraseña. Si aún no tienes cuenta, créala "
                                        "en la web (es gratuito)."));
    const std::string base = _base_try();
    if (!base.empty()) {
        const QString href = (qs(base) + "/condiciones.php").toHtmlEscaped();
        lbl_terms->setText("Al publicar aceptas las <a href=\"" + href +
                           "\">condiciones</a>. Puedes eliminar tus imágenes cuando quieras desde la web.");
    } else {
        lbl_terms->clear();
    }
    _refresh_pub();
}

void CommunityDialog::_refresh_pub()
{
    // _uploads_ok starts true, so publishing does not wait for the status check.
    btn_pub->setEnabled(signed_in() && !_busy && _uploads_ok && win.community_has_stack());
}

void CommunityDialog::_set_busy(bool on)
{
    _busy = on;
    // Clears only a failed check; a notice that uploads are disabled stays, because _srv_failed is
    // false then.
    if (on && _srv_failed) {
        lbl_srv->clear();
        _srv_failed = false;
    }
    pb->setVisible(on);
    // Also reaches _refresh_pub, so the sign-in and publish buttons both follow _busy.
    _refresh_account();
}

void CommunityDialog::_check_status()
{
    const std::string base = _base_try();
    if (base.empty())
        return;
    _request([base](CommunityBridge& bridge) {
        // No exception may leave fn, so each path fills either reply or error and then reaches the
        // single emit.
        CommunityStatusResult res;
        try {
            const CommunityReply r = community_call(base, "status", {}, {}, 8);
            if (reply_true(r.reply, "ok"))
                res.reply = r.reply;
            else
                res.error = "El servidor no responde como una comunidad Tarvoline.";
        } catch (const std::exception& e) {
            res.error = e.what();
        } catch (...) {
            res.error = "El servidor no responde como una comunidad Tarvoline.";
        }
        emit bridge.status_sig(res);
    });
}

void CommunityDialog::_on_status(const CommunityStatusResult& reply)
{
    // A failed check leaves _uploads_ok as it was, so it does not block publishing by itself.
    _srv_failed = !reply.reply;
    if (!reply.reply) {
        lbl_srv->setText(qs(reply.error));
        return;
    }
    const Json& r = *reply.reply;
    // A reply without the field allows uploads; one with "uploads_enabled" set to false, 0 or null
    // disables them.
    _uploads_ok = !r.contains("uploads_enabled") || reply_true(r, "uploads_enabled");
    _server_msg = reply_true(r, "message") ? reply_text(r, "message") : std::string();
    if (_uploads_ok) {
        lbl_srv->clear();
    } else {
        QString text = QStringLiteral("Las subidas están desactivadas temporalmente en el servidor.");
        if (!_server_msg.empty())
            text += " " + qs(_server_msg);
        lbl_srv->setText(text);
    }
    _refresh_pub();
}

void CommunityDialog::_open_register()
{
    QDesktopServices::openUrl(QUrl(qs(_base + "/registro.php")));
}

}  // namespace brennic::publishing
