// Prefilling the observation data, publishing the JPEG and its result.
#include "publishing/community_dialog.h"

#include "core/errors.h"
#include "core/identity.h"
#include "publishing/keyring.h"
#include "sources/pixels.h"
#include "widgets/dialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QTemporaryFile>

#include <algorithm>
#include <exception>
#include <tuple>

namespace brennic::publishing {

namespace {

QString qs(const std::string& s)
{
    return QString::fromStdString(s);
}

std::string stripped(const QLineEdit* e)
{
    return e->text().trimmed().toStdString();
}

// The text of a prefill source; one that fails counts as empty.
template <class F>
QString or_empty(F&& f)
{
    try {
        // Trimming here makes a text of blanks count as empty, so the caller moves on to its next
        // source.
        return f().trimmed();
    } catch (...) {
        return {};
    }
}

// Qt keeps override cursors on a stack, so each set needs one restore. The destructor gives it on
// early returns and exceptions too, and a copy would restore twice.
class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

// A new, empty, uniquely named ".jpg" in the temporary folder, removed when
// this goes out of scope, whatever happened in between.
class TempJpeg {
public:
    TempJpeg() : file_(QDir::tempPath() + "/tarvoline_XXXXXX.jpg")
    {
        if (!file_.open())
            throw UserError("No se puede crear un archivo temporal en " + QDir::tempPath().toStdString() + ".");
        // Opening creates the file and settles its name; it is closed at once so that the JPEG
        // writer can open it by path.
        file_.close();
        path_ = file_.fileName();
    }
    ~TempJpeg() { QFile::remove(path_); }
    TempJpeg(const TempJpeg&) = delete;
    TempJpeg& operator=(const TempJpeg&) = delete;
    const QString& path() const { return path_; }

private:
    QTemporaryFile file_;
    QString path_;
};

std::string read_whole(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw UserError("No se puede leer " + path.toStdString() + ".");
    const QByteArray bytes = f.readAll();
    // The explicit size keeps zero bytes, at which a plain C string would end.
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

QString failure_text(const std::exception& e)
{
    const std::string m = e.what();
    return qs(m.empty() ? describe_exception(e) : m);
}

}  // namespace

// Each source falls back by itself, so a host call that throws costs only its own field.
void CommunityDialog::_prefill()
{
    QDateTime when;
    try {
        const QDate d = win.community_annot_date();
        const QTime t = win.community_annot_time();
        // Needs both parts and drops the seconds: 14:35:50 becomes 14:35:00 UTC. Otherwise the
        // current UTC time is used.
        if (d.isValid() && t.isValid())
            when = QDateTime(d, QTime(t.hour(), t.minute(), 0), Qt::UTC);
    } catch (...) {
        when = QDateTime();
    }
    if (!when.isValid())
        when = QDateTime::currentDateTimeUtc();
    dt->setDateTime(when);

    QString tel = or_empty([&] { return win.community_annot_equipment(); });
    if (tel.isEmpty())
        tel = or_empty([&] { return qs(win.community_source_telescope()); });
    // Compares the whole text, so "Telescope" is cleared but "Telescope 80 mm" stays. It runs
    // after both sources and so covers either.
    if (tel.toLower() == "telescope")
        tel.clear();  // the placeholder some capture programs write
    ed_tel->setText(tel);

    QString cam = or_empty([&] { return qs(win.community_source_instrument()); });
    // The camera saved by the last _publish stands in when the source names none.
    if (cam.isEmpty())
        cam = _S.value("comm_camera", QString()).toString().trimmed();
    ed_cam->setText(cam);

    ed_loc->setText(or_empty([&] { return win.community_annot_place(); }));

    try {
        // A negative count becomes 0, which disables the box and keeps the field out of the
        // upload.
        _wolf = std::max(0, win.community_wolf());
    } catch (...) {
        _wolf = 0;
    }
    chk_wolf->setText(_wolf > 0 ? QString::number(_wolf) : QStringLiteral("no hay anotaciones"));
    chk_wolf->setEnabled(_wolf > 0);
    chk_wolf->setChecked(_wolf > 0);
}

// Prepares the JPEG on the GUI thread, where the host's calls must run, and passes only copied
// strings and bytes to the request thread.
void CommunityDialog::_publish()
{
    if (!win.community_has_stack()) {
        win.community_dialogs().information(this, QStringLiteral("Nada que subir"),
                                            QStringLiteral("Aún no hay ninguna imagen."));
        return;
    }
    const std::string base = _base;
    // Index 1 is the second entry the constructor adds to cb_what; reordering the entries would
    // swap the images.
    const bool annotated = cb_what->currentIndex() == 1;
    int width = 0, height = 0;
    std::string data;
    {
        WaitCursor wait;
        try {
            cv::Mat image;
            if (annotated) {
                // The annotator's base must be synchronised before composing. False, like an empty
                // image below, ends the attempt without a message.
                if (!win.community_sync_annot_base())
                    return;
                image = win.community_compose_annotated();
            } else {
                image = win.community_processed();
            }
            if (image.empty())
                return;
            TempJpeg tmp;
            // The size returned is that of the shrunk copy, 2400×1800 for an image of 4800×3600,
            // and is what the progress line shows. The bytes are read before tmp removes the file.
            std::tie(width, height) = community_prepare_jpeg(sources::to_u8(image), tmp.path().toStdString(), 90);
            data = read_whole(tmp.path());
        } catch (const std::exception& e) {
            win.community_dialogs().critical(this, QStringLiteral("Error"),
                                             "No se ha podido preparar la imagen: " + failure_text(e));
            return;
        } catch (...) {
            win.community_dialogs().critical(this, QStringLiteral("Error"),
                                             QStringLiteral("No se ha podido preparar la imagen: error desconocido"));
            return;
        }
    }

    // Read after the image calls, which may run modal processing, so the token and fields are
    // those at the time of sending.
    const std::string token = _token.value_or(std::string());
    // A combo box with no selection gives -1, which the clamp turns into the first entry.
    const int wave = std::clamp(cb_wave->currentIndex(), 0, static_cast<int>(COMMUNITY_WAVES.size()) - 1);
    CommunityFields fields = {
        {"token", token},
        {"obs_utc", dt->dateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:00")).toStdString()},
        {"wavelength", COMMUNITY_WAVES[static_cast<std::size_t>(wave)].value},
        {"telescope", stripped(ed_tel)},
        {"camera", stripped(ed_cam)},
        {"location", stripped(ed_loc)},
        {"note", stripped(ed_note)},
        {"app_version", APP_VERSION},
    };
    if (chk_wolf->isEnabled() && chk_wolf->isChecked() && _wolf > 0)
        fields.emplace_back("wolf", std::to_string(_wolf));

    // Stored before the result is known, so the choices survive a failed upload.
    _S.setValue("comm_what", cb_what->currentIndex());
    _S.setValue("comm_wave", cb_wave->currentIndex());
    _S.setValue("comm_camera", qs(stripped(ed_cam)));

    // Disables the publish button until _on_done, so one upload runs at a time from this dialog.
    _set_busy(true);
    _result("Subiendo " + QString::number(width) + "×" + QString::number(height) + " px (" +
            community_size_text(static_cast<long long>(data.size())) + ")…");

    // Needs no try block, unlike the status check, because community_call_reported turns failures
    // into status 0 with a message.
    _request([base, token, fields = std::move(fields), data = std::move(data)](CommunityBridge& bridge) {
        CommunityUploadResult res;
        // Sent back with the result so that _on_done can tell whether the dialog still holds the
        // same token.
        res.token = token;
        CommunityReply r = community_call_reported(base, "upload", fields, {{"image", "sol.jpg", data, "image/jpeg"}},
                                                   180, "No se ha podido publicar la imagen.");
        res.status = r.status;
        res.reply = std::move(r.reply);
        emit bridge.done_sig(res);
    });
}

void CommunityDialog::_on_done(const CommunityUploadResult& res)
{
    _set_busy(false);
    const Json& reply = res.reply;
    // Both are required, as an error status with a JSON body also arrives as an ordinary reply.
    if (res.status == 200 && reply_true(reply, "ok")) {
        // An unusable link does not undo the success; the text then has no link and the clipboard
        // is left alone.
        const QString url = community_safe_link(reply_text(reply, "url"));
        const QString word = reply_true(reply, "replaced") ? QStringLiteral("Imagen actualizada")
                                                            : QStringLiteral("¡Imagen publicada!");
        if (url.isEmpty())
            _result(word);
        else
            lbl_res->setText(word.toHtmlEscaped() + " <a href=\"" + url.toHtmlEscaped() +
                             "\">Verla en la comunidad</a>");
        if (!url.isEmpty())
            QApplication::clipboard()->setText(url);
        win.community_status(url.isEmpty() ? QStringLiteral("Publicada en la comunidad")
                                            : QStringLiteral("Publicada en la comunidad · enlace copiado al portapapeles"));
        return;
    }

    const std::string err = reply_text(reply, "error");
    // Only the token this upload was refused with is forgotten: a sign-in
    // made meanwhile keeps its own.
    if (res.status == 401 && err == "auth" && _token.value_or(std::string()) == res.token) {
        _token.reset();
        auto& rec = win.community_session();
        // rec refers to the host's own slot, so the record is copied before the reset;
        // _forget_stored needs its base and user to find the key.
        const std::optional<CommunitySession> record = rec;
        if (!rec || rec->token == res.token)
            rec.reset();
        // A record with a newer token is neither reset nor passed on. _token_user is cleared only
        // afterwards, since the account's own key is deleted here too.
        _forget_stored(record && record->token == res.token ? record : std::nullopt);
        _token_user.clear();
        _refresh_account();
    }
    if (err == "uploads_disabled" || err == "user_blocked") {
        // Only "uploads_disabled" turns the button off through this flag; "user_blocked" leaves it
        // true and just shows the server's message.
        _uploads_ok = err != "uploads_disabled";
        lbl_srv->setText(qs(reply_text(reply, "message")));
        _refresh_pub();
    }
    const std::string msg = reply_text(reply, "message");
    // Connection failures arrive here as well, with their text under "message"; _result escapes it
    // for the rich text label.
    _result(msg.empty() ? QStringLiteral("No se ha podido publicar la imagen.") : qs(msg));
}

}  // namespace brennic::publishing
