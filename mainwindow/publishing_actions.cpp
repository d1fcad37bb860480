// The save page's batch, SFTP and community actions. Transfers run on the
// window's background threads with every input taken by value; they report
// only through the bridge.
#include "mainwindow/main_window.h"

#include "annotation/annotator_page.h"
#include "annotation/scene.h"
#include "mainwindow/action_helpers.h"
#include "publishing/community_dialog.h"
#include "publishing/observation_log.h"
#include "publishing/sftp_client.h"
#include "publishing/sftp_dialog.h"
#include "sources/frame_source.h"
#include "sources/image_io.h"
#include "sources/pixels.h"
#include "widgets/bridge.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QCheckBox>
#include <QDateEdit>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryFile>
#include <QTimeEdit>
#include <QUrl>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

namespace brennic::mainwindow {

namespace {

// Restores the override cursor on every way out.
struct WaitCursor {
    // Override cursors form a stack in Qt, so this guard may nest: `get_processed_sync` pushes its
    // own while `sftp_publish` already holds one, and each destructor pops just one level.
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    // A copy would pop the cursor stack a second time for a single push, so copying is ruled out.
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

// The `error_code` overload reports a file that cannot be removed through `ec` instead of
// throwing. That matters to both callers: one runs inside a catch block, the other in a
// destructor, where an escaping exception would end the program.
void remove_quietly(const std::string& path)
{
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

}  // namespace

// Needs the save page's buttons to exist already. The window is the context object of the
// connections, so they end with it and the captured `this` does not outlive its target.
void MainWindow::_connect_actions()
{
    connect(save.btn_batch, &QPushButton::clicked, this, _slot([this] { open_batch(); }));
    connect(save.btn_comm, &QPushButton::clicked, this, _slot([this] { open_community(); }));
    connect(save.btn_sftp, &QPushButton::clicked, this, _slot([this] { sftp_publish(); }));
    connect(save.btn_log_dl, &QPushButton::clicked, this, _slot([this] { sftp_download_log(); }));
    connect(save.btn_sftp_cfg, &QPushButton::clicked, this, _slot([this] { sftp_configure(); }));
    connect(save.btn_link_copy, &QPushButton::clicked, this, _slot([this] { _copy_link(); }));
    connect(save.btn_link_open, &QPushButton::clicked, this, _slot([this] { _open_link(); }));
    // Sets the SFTP buttons from the stored settings at once; otherwise they would keep their
    // initial state until a dialog or a transfer refreshed them.
    _update_sftp_ui();
}

// Builds the configuration anew from the settings on each call, so a change made in the dialog
// takes effect without any cached copy to refresh. Absent keys give empty strings, except port 22
// and "password" for the authentication. The password or key itself is not part of it;
// `_sftp_secrets` obtains that.
publishing::SftpConfig MainWindow::_sftp_cfg()
{
    const auto text = [this](const char* key, const char* def = "") {
        return settings.value(QString::fromLatin1(key), QString::fromLatin1(def)).toString().toStdString();
    };
    publishing::SftpConfig c;
    c.host = text("sftp_host");
    c.port = settings.value(QStringLiteral("sftp_port"), 22).toInt();
    c.user = text("sftp_user");
    c.auth = text("sftp_auth", "password");
    c.key = text("sftp_key");
    c.dir = text("sftp_dir");
    c.url = text("sftp_url");
    c.hostkey = text("sftp_hostkey");
    return c;
}

void MainWindow::sftp_configure()
{
    publishing::SftpDialog dlg(this, settings, dialogs.get());
    // The dialog's result is ignored: the settings are read again below however it was closed.
    dialogs->exec(dlg);
    _update_sftp_ui();
}

// Derives the info text and both transfer buttons from the settings and `_sftp_busy`. Call it
// after changing either, since nothing here watches them.
void MainWindow::_update_sftp_ui()
{
    const publishing::SftpConfig c = _sftp_cfg();
    // Nothing goes out before the connection test has trusted a host key.
    const bool ready = !c.host.empty() && !c.user.empty() && !c.hostkey.empty();
    // Shows user@host:dir, with "~" standing in for an empty directory: user "ana", host "srv" and
    // no directory give "ana@srv:~".
    if (!c.host.empty())
        save.sftp_info->setText(QString::fromStdString(c.user) + QLatin1Char('@') + QString::fromStdString(c.host) +
                                QLatin1Char(':') +
                                (c.dir.empty() ? QStringLiteral("~") : QString::fromStdString(c.dir)));
    else
        save.sftp_info->setText(QStringLiteral("SFTP sin configurar."));
    // Upload and log download share one busy flag, so starting either disables both until a result
    // handler clears it.
    save.btn_sftp->setEnabled(ready && !_sftp_busy);
    save.btn_log_dl->setEnabled(ready && !_sftp_busy);
}

// Works in two stages. On the GUI thread it asks for the secret, renders the image and writes it
// to a temporary file; a worker then uploads that file and, if wanted, updates the log. The early
// returns come before `_sftp_busy` is set, so a cancelled or failed preparation leaves the buttons
// usable.
void MainWindow::sftp_publish()
{
    if (work.stack.empty()) {
        dialogs->information(this, QStringLiteral("Nada que subir"), QStringLiteral("Aún no hay ninguna imagen."));
        return;
    }
    const publishing::SftpConfig cfg = _sftp_cfg();
    const bool annotated = save.sftp_what_cb->currentIndex() == 1;
    const bool jpeg = save.sftp_fmt_cb->currentIndex() == 0;
    const QString ext = jpeg ? QStringLiteral(".jpg") : QStringLiteral(".png");

    // Asked before the image is rendered, so cancelling costs no processing.
    const std::optional<publishing::SftpSecrets> secrets = _sftp_secrets(cfg);
    if (!secrets)
        return;

    // What is being published, taken now: processing or annotations changed
    // during the upload must still count as unsaved.
    SftpPending pending;
    // Read before `get_processed_sync`, which lets events run while it works. If this is 12 and a
    // setting changes to version 13 meanwhile, the upload marks only 12 as saved and the change
    // still counts as unsaved.
    pending.params_ver = work._params_ver;
    pending.annotated = annotated;

    QString remote;
    std::string tmp_path;
    double kib = 0;
    {
        WaitCursor wait;
        try {
            cv::Mat img;
            if (annotated) {
                // Composing needs an annotation base that matches the current image, so the base
                // is synced first and a refusal ends the upload.
                if (!annotation._sync_annot_base())
                    return;
                img = annotation._compose_annotated();
            } else {
                img = get_processed_sync();
            }
            if (img.empty())
                return;
            // Identifies the annotations that went into the image; `_on_sftp_done` compares it
            // with the state at that time.
            pending.annot_sig = annotation.annot->_state_sig();
            remote = sftp_remote_name(save.sftp_name_ed->text(), _default_name(QString()), jpeg);
            QTemporaryFile tmp(QDir::tempPath() + QStringLiteral("/brennic_sftp_XXXXXX") + ext);
            // The file must outlive this block because the worker reads it by path. From here on
            // deletion is manual: the catch block below handles a failed preparation, and the
            // worker's `Cleanup` the rest.
            tmp.setAutoRemove(false);
            if (!tmp.open())
                throw UserError("No se ha podido crear un archivo temporal.");
            tmp_path = QFile::encodeName(tmp.fileName()).toStdString();
            // Only the reserved unique name is needed; closing the handle lets the image writer
            // open the path itself.
            tmp.close();
            sources::imwrite_unicode(tmp_path, sources::to_u8(img), save.sftp_q_sp->value(), true);
            // Size in KiB for the status text: 1536 bytes give 1.5.
            kib = static_cast<double>(std::filesystem::file_size(tmp_path)) / 1024.0;
        } catch (...) {
            // Still empty if the failure came before the temporary file was created, in which case
            // there is nothing to delete.
            if (!tmp_path.empty())
                remove_quietly(tmp_path);
            dialogs->critical(this, QStringLiteral("Error"),
                              QStringLiteral("No se ha podido preparar la imagen: ") +
                                  write_error_text(std::current_exception(), QStringLiteral("error desconocido")));
            return;
        }
    }

    std::optional<publishing::ObservationLogRow> row;
    // The row is built here because it comes from the annotation page; the worker gets a copy and
    // adds the link, which is known only after the upload.
    if (save.chk_sftp_log->isChecked()) {
        // Drops the extension by length: "sol.jpg" has 7 characters and ".jpg" has 4, so "sol"
        // remains.
        const QString stem = remote.left(remote.size() - ext.size());
        row = annotation.annot->log_row(stem.toStdString(), remote.toStdString());
    }
    // Stored only once preparation has succeeded, so `_on_sftp_done` finds the state of this
    // upload and not of an abandoned attempt.
    _sftp_pending = pending;
    _sftp_busy = true;
    _sftp_fetching = false;
    _update_sftp_ui();
    _status(QStringLiteral("Subiendo ") + remote + QStringLiteral(" (") + sftp_size_text(kib) +
            QStringLiteral(") por SFTP…"));

    std::shared_ptr<widgets::Bridge> br = bridge;
    // The lambda is mutable because it writes the link into its own copy of the row. It captures
    // no `this`, which keeps window fields and widgets out of the worker.
    _spawn(WorkKind::Transfer, [br, cfg, secrets = *secrets, tmp_path, name = remote.toStdString(), row,
                                wait = _sftp_reply_timeout]() mutable {
        // Deletes the temporary file when the worker's body ends, whether the upload succeeded or
        // threw.
        struct Cleanup {
            std::string path;
            ~Cleanup() { remove_quietly(path); }
        } cleanup{tmp_path};
        try {
            const std::string link = publishing::sftp_upload(cfg, tmp_path, name, secrets.password, secrets.key, wait);
            std::optional<std::pair<bool, QString>> log_result;
            if (row) {
                row->url = link;
                // Has its own try block so that a failed log update does not turn a finished
                // upload into an upload error; the outcome is kept and reported separately.
                try {
                    publishing::sftp_update_log(cfg, *row, secrets.password, secrets.key, wait);
                    log_result.emplace(true, QStringLiteral("Registro de observaciones actualizado en el servidor."));
                } catch (...) {
                    log_result.emplace(false, failure_message(std::current_exception()));
                }
            }
            // Emitted before the log result because `_on_sftp_log` appends to the status text that
            // `_on_sftp_done` writes.
            emit br->sftp_done(QString::fromStdString(link), QString::fromStdString(name));
            if (log_result)
                emit br->sftp_log(log_result->first, log_result->second);
        } catch (...) {
            emit br->sftp_error(failure_message(std::current_exception()));
        }
    });
}

// The password or key for a transfer, asked on the GUI thread before the
// worker starts; none when the user cancels or the prompt fails (shown).
std::optional<publishing::SftpSecrets> MainWindow::_sftp_secrets(const publishing::SftpConfig& cfg)
{
    try {
        // The dialog is not shown through `exec` here; it serves `_secret`, which gets the secret
        // for this configuration.
        publishing::SftpDialog prompt(this, settings, dialogs.get());
        // Lets the dialog hand a slow step, such as loading the private key, to the window's
        // heavy-work runner with its own message.
        prompt.run_slow = [this](const std::function<void()>& step) {
            _run_heavy(step, QStringLiteral("Cargando la clave privada…"));
        };
        return prompt._secret(cfg);
    } catch (...) {
        dialogs->critical(this, QStringLiteral("SFTP"), failure_message(std::current_exception()));
        return std::nullopt;
    }
}

// Both questions, secret and target file, come before any state changes, so cancelling either
// leaves the page as it was. No pending record is made, since a download saves nothing of the
// user's work.
void MainWindow::sftp_download_log()
{
    const publishing::SftpConfig cfg = _sftp_cfg();
    const std::optional<publishing::SftpSecrets> secrets = _sftp_secrets(cfg);
    if (!secrets)
        return;
    const std::optional<QString> chosen = _ask_save(QStringLiteral("Guardar el registro de observaciones"),
                                                    QString::fromStdString(publishing::LOG_NAME),
                                                    QStringLiteral("CSV (*.csv)"));
    if (!chosen)
        return;
    const QString path = *chosen;
    _sftp_busy = true;
    // Tells `_on_sftp_error` which failure text to show; `sftp_publish` sets it to false for the
    // same reason.
    _sftp_fetching = true;
    _update_sftp_ui();
    _status(QStringLiteral("Descargando el registro de observaciones…"));
    std::shared_ptr<widgets::Bridge> br = bridge;
    _spawn(WorkKind::Transfer, [br, cfg, secrets = *secrets, path, wait = _sftp_reply_timeout] {
        try {
            publishing::sftp_fetch_log(cfg, QFile::encodeName(path).toStdString(), secrets.password, secrets.key,
                                       wait);
            // Success arrives through the same signal as an upload's log update. The wording
            // matters: `_on_sftp_log` tells the two apart by the start of the message.
            emit br->sftp_log(true, QStringLiteral("Registro descargado: ") + path);
        } catch (...) {
            emit br->sftp_error(failure_message(std::current_exception()));
        }
    });
}

// Ends a successful upload: frees the buttons, shows the link and settles what now counts as
// saved. An empty url is a valid outcome, meaning the upload worked but there is no public
// address; the old link is then cleared.
void MainWindow::_on_sftp_done(const QString& url, const QString& name)
{
    _sftp_busy = false;
    _update_sftp_ui();
    if (!url.isEmpty()) {
        QApplication::clipboard()->setText(url);
        save.sftp_link->setText(url);
        _status(QStringLiteral("Subido por SFTP: ") + name + QStringLiteral(" · enlace copiado al portapapeles"));
    } else {
        save.sftp_link->clear();
        _status(QStringLiteral("Subido por SFTP: ") + name +
                QStringLiteral(" (sin URL pública configurada, no hay enlace)"));
    }
    const bool has = !url.isEmpty();
    save.btn_link_copy->setEnabled(has);
    save.btn_link_open->setEnabled(has);
    save.link_box->setVisible(has);
    // Taking the record out leaves the field empty, so one upload is credited once. With version 7
    // published, a saved version of 5 rises to 7, while a saved version of 9 stays at 9.
    if (const std::optional<SftpPending> p = std::exchange(_sftp_pending, std::nullopt)) {
        // Only what was published counts as saved; a save to disk made
        // meanwhile of a later version is not undone.
        work._saved_ver = std::max(work._saved_ver, p->params_ver);
        // Annotations edited during the upload give a different signature and stay unsaved; so do
        // those left out of a plain, unannotated image.
        if (p->annotated && annotation.annot->_state_sig() == p->annot_sig)
            annotation.annot->mark_saved();
    }
}

void MainWindow::_on_sftp_log(bool ok, const QString& msg)
{
    _sftp_busy = false;
    _update_sftp_ui();
    // This prefix must match the success text emitted in `sftp_publish`. A match extends the
    // upload's status line instead of replacing it; a download message fails the test and is shown
    // whole.
    if (ok && msg.startsWith(QStringLiteral("Registro de observaciones actualizado")))
        _status(frame.status_lbl->text() + QStringLiteral(" · registro actualizado"), true);
    else if (ok)
        _status(msg, true);
    else
        dialogs->warning(this, QStringLiteral("Registro de observaciones"),
                         QStringLiteral("La imagen se ha subido, pero no se ha podido actualizar el registro:\n\n") +
                             msg);
}

// Shared by failed uploads and failed downloads. Dropping the pending record keeps the unpublished
// version from being counted as saved.
void MainWindow::_on_sftp_error(const QString& msg)
{
    _sftp_busy = false;
    _sftp_pending.reset();
    _update_sftp_ui();
    _status(_sftp_fetching ? QStringLiteral("Ha fallado la descarga del registro por SFTP.")
                           : QStringLiteral("Ha fallado la subida por SFTP."),
            true);
    dialogs->critical(this, QStringLiteral("Error SFTP"), msg);
}

// The link field is the only store of the last link, and `_on_sftp_done` empties it when there is
// none, hence the check here and in `_open_link`.
void MainWindow::_copy_link()
{
    const QString link = save.sftp_link->text();
    if (link.isEmpty())
        return;
    QApplication::clipboard()->setText(link);
    _status(QStringLiteral("Enlace copiado al portapapeles."));
}

void MainWindow::_open_link()
{
    const QString link = save.sftp_link->text();
    if (!link.isEmpty())
        dialogs->openUrl(QUrl(link));
}

// Refuses while the window is busy and without a stack. The dialog then runs modally and reaches
// the window through the `community_` methods below.
void MainWindow::open_community()
{
    if (_busy())
        return;
    if (work.stack.empty()) {
        dialogs->information(
            this, QStringLiteral("Nada que publicar"),
            QStringLiteral("Primero apila y procesa una imagen. Después podrás publicarla en la comunidad."));
        return;
    }
    publishing::CommunityDialog::run_modal(*this);
}

// ---- the community dialog's view of the window ----

QWidget* MainWindow::community_parent()
{
    return this;
}

QSettings& MainWindow::community_settings()
{
    return settings;
}

widgets::Dialogs& MainWindow::community_dialogs()
{
    return *dialogs;
}

// Returned by reference, so a session the caller sets or clears stays in the window's field after
// the dialog is gone.
std::optional<publishing::CommunitySession>& MainWindow::community_session()
{
    return _community_session;
}

bool MainWindow::community_has_stack() const
{
    return !work.stack.empty();
}

// This and the next three getters read the annotation page's widgets at the moment of the call, so
// they belong on the GUI thread and reflect unsaved edits too.
QDate MainWindow::community_annot_date()
{
    return annotation.annot->de_calc->date();
}

QTime MainWindow::community_annot_time()
{
    return annotation.annot->te_calc->time();
}

QString MainWindow::community_annot_equipment()
{
    return annotation.annot->ed_eq->text();
}

QString MainWindow::community_annot_place()
{
    return annotation.annot->ed_loc->text();
}

// Without an open source the telescope, like the instrument below, is an empty string rather than
// an error.
std::string MainWindow::community_source_telescope()
{
    return work.ser ? work.ser->telescope : std::string();
}

std::string MainWindow::community_source_instrument()
{
    return work.ser ? work.ser->instrument : std::string();
}

int MainWindow::community_wolf()
{
    return static_cast<int>(annotation.annot->scene->wolf().wolf);
}

// Can take long: it waits for a running preview job and may then process the stack at full
// resolution. Without a stack the result is an empty image.
cv::Mat MainWindow::community_processed()
{
    return get_processed_sync();
}

// Call this before `community_compose_annotated` and go on only if it returns true, the same order
// `sftp_publish` follows.
bool MainWindow::community_sync_annot_base()
{
    return annotation._sync_annot_base();
}

cv::Mat MainWindow::community_compose_annotated()
{
    return annotation._compose_annotated();
}

void MainWindow::community_status(const QString& text)
{
    _status(text);
}

// Runs as `WorkKind::Action`, not as the `Transfer` kind used for SFTP, and leaves `_sftp_busy`
// alone, so the SFTP buttons do not react to it.
void MainWindow::community_spawn(std::function<void()> fn)
{
    _spawn(WorkKind::Action, std::move(fn));
}

}  // namespace brennic::mainwindow
