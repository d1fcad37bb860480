#pragma once
// The one main window that owns the current work.
//
// The window is its parts: the current observation (`work`, work.h), the
// frame around the pages (`frame`, window_frame.h) and one struct per page
// (`video`, `quality`, `proc`, `annotation`, `save`), each holding the
// page's widgets and state and the helpers that serve that page only. The
// window itself keeps the seams (dialogs, pipeline, bridge, threads,
// settings, the cancel token and the long job's thread), the status, error
// and long-job machinery, and the public actions. The methods are split by
// slice over the files of this folder and of processing/; a slice reaches
// another page only through that page's struct.
//
// Threading contract: every method runs on the GUI thread. Background work
// (the long job, previews, transfers) runs on threads of `threads` that
// touch no widget and no field; they report through `bridge`, whose signals
// reach the window queued. The cancel token `cancel` is the one object the
// GUI thread changes while a long job reads it. A modal heavy call runs its
// computation on a thread of its own and the GUI thread waits for it.
#include "core/progress.h"
#include "geometry/types.h"
#include "mainwindow/annotation_step.h"
#include "mainwindow/background.h"
#include "mainwindow/heavy_call.h"
#include "mainwindow/processing/page_state.h"
#include "mainwindow/processing/pipeline_seam.h"
#include "mainwindow/quality_page.h"
#include "mainwindow/save_page.h"
#include "mainwindow/settings_store.h"
#include "mainwindow/video_page.h"
#include "mainwindow/window_frame.h"
#include "mainwindow/work.h"
#include "mainwindow/zone_plan.h"
#include "publishing/community_host.h"
#include "publishing/sftp_client.h"
#include "widgets/dialogs.h"
#include "widgets/failure_report.h"

#include <opencv2/core.hpp>

#include <QImage>
#include <QMainWindow>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QWidget;

namespace brennic::sources {
class FrameSource;
}
namespace brennic::batch {
struct BatchConfig;
}
namespace brennic::publishing {
struct SftpConfig;
struct SftpSecrets;
}  // namespace brennic::publishing
namespace brennic::widgets {
class Bridge;
struct ScoresPayload;
}  // namespace brennic::widgets

namespace brennic::mainwindow {

// The window's seams live below it, so the dialogs of other folders share them.
using widgets::Dialogs;
using widgets::WorkKind;
using widgets::failure_report;
using widgets::report_kind;
using widgets::report_last_line;

class MainWindow : public QMainWindow, public publishing::CommunityHost {
    Q_OBJECT
public:
    // `dialogs` answers every modal box and file dialog; none = the real ones.
    // `pipeline` computes every processed image; none = the real pipeline.
    // Set when a closing window had to leave background threads running: the
    // process must then end without running static destructors under them.
    static inline std::atomic<bool> abandoned_threads{false};

    explicit MainWindow(std::unique_ptr<Dialogs> dialogs = {}, std::shared_ptr<Pipeline> pipeline = {});
    ~MainWindow() override;

    // ---- the current work and the window's parts ----
    Work work;
    WindowFrame frame{*this};
    VideoPage video{*this};
    QualityPage quality{*this};
    ProcessingPage proc{*this};
    AnnotationStep annotation{*this};
    SavePage save{*this};

    // ---- seams and window state, in creation order ----
    SettingsStore settings;
    std::unique_ptr<Dialogs> dialogs;
    std::shared_ptr<Pipeline> pipeline;
    bool _sftp_busy = false;
    // The running transfer is a log download, not an upload: its failure
    // is named as such.
    bool _sftp_fetching = false;
    CancelToken cancel;
    ThreadHandle worker;  // the long job's thread
    int _heavy_depth = 0;
    // Shared with the threads that emit on it, so a late emission of a
    // thread that outlives the window reaches a live object.
    std::shared_ptr<widgets::Bridge> bridge;
    BackgroundThreads threads;
    // Set and cleared only by the community dialog; memory only, never saved.
    std::optional<publishing::CommunitySession> _community_session;
    QString _last_save_filter;  // entry chosen in the last save dialog

    // ---- status, errors and the long job ----
    // idle also returns the bar to 0 and disables "Parar", unless a long job
    // runs: the job keeps its bar and its Stop button until it ends.
    void _status(const QString& text, bool idle = false);
    void _on_progress(double f, const QString& text);
    void _on_error(const QString& msg);
    void _on_cancelled();
    // True (after the "Ocupado" box) while a long job runs or its ending has
    // not been handled yet.
    bool _busy();
    // Starts the long job; the caller checked _busy. fn reports only through
    // the bridge; an exception it throws becomes the bridge's error signal.
    void _start(std::function<void()> fn);
    // A progress callback for a job body: emits the bridge's progress signal
    // (safe from any thread; it holds the bridge, not the window).
    ProgressFn _job_progress() const;
    // Any other background work; its failures reach _on_error marked with
    // `kind` (a preview failure leaves the long job alone).
    ThreadHandle _spawn(WorkKind kind, std::function<void()> fn);
    void _set_busy_ui(bool busy);
    // Held by each handler of a long job's end: leaving it in any way, an
    // exception included, releases the busy state, so no failure can leave
    // every opener refused with "Ocupado" and "Parar" without a job.
    struct BusyRelease {
        MainWindow& w;
        ~BusyRelease();
    };

    // Runs a slot body; no exception leaves it. A UserError is shown in the
    // "Error" box unchanged; anything else as the last line of its report,
    // the full report going to standard error.
    template <class F>
    void _guard(F&& f) noexcept;
    // A slot functor for connect() that runs f under _guard.
    template <class F>
    auto _slot(F f);
    void _show_failure(const std::exception_ptr& e) noexcept;

    // ---- modal heavy call ----
    // Runs fn (no widget, no window field) on a background thread while the
    // window keeps repainting without user input; returns its value or
    // throws its exception here. Nested calls run fn inline.
    template <class F>
    std::invoke_result_t<F&> _run_heavy(F&& fn, const QString& text, HeavyProgress* prog = nullptr);

    // ---- steps, pages and views ----
    bool _step_available(int i) const;
    void _show_page(int i);
    void _update_stack_enabled();
    QWidget* active_view() const;
    void go_step(int i);
    void _update_steps();
    void set_mode(const QString& m);
    void refresh_view();

    // ---- receivers of the bridge's results ----
    void _on_quality_done(const widgets::ScoresPayload& res);
    void _on_stack_done(const cv::Mat& st);
    // `shown`: the display copy of image when the job made it (null: made here).
    void _on_proc_done(int token, const cv::Mat& image, const QImage& shown = QImage());
    void _on_sftp_done(const QString& url, const QString& name);
    void _on_sftp_error(const QString& msg);
    void _on_sftp_log(bool ok, const QString& msg);

    // ---- opening and naming ----
    // The folder the file dialogs open in ("" when never set).
    QString _last_dir();
    // Stores the folder part of path as the dialogs' folder.
    void _remember(const QString& path);
    // "<what> — <program> · <observatory>".
    void _set_title(const QString& what);
    // Another work takes the window's place: its origin titles the window and
    // is what the Vídeo page describes, and the link of an earlier upload goes.
    void _begin_work(StackOrigin origin);
    // The origin of the open source (one must be open); path: its path as given.
    StackOrigin _source_origin(const QString& path) const;
    // Chosen images as a sequence; "" asks for them.
    void open_image_files(const QStringList& files = {});
    // Builds the sequence under a modal heavy call and installs it; a
    // failure is shown and changes nothing.
    void _open_sequence(std::function<std::shared_ptr<sources::FrameSource>()> make, const QString& path);
    // The shape of every opener once its path is chosen: `read` reads and
    // checks the new thing (off the GUI thread where it is heavy); a failure
    // is shown in the "Error" box and nothing changes. Then unsaved work is
    // asked about as the close guard does, and only when the opener may go
    // on does `install` put the new thing in place.
    void _open_checked(const std::function<void()>& read, const std::function<void()>& install);
    // Makes src the window's source and resets the previous work.
    void _load_source(std::shared_ptr<sources::FrameSource> src, const QString& path, QString msg);
    // Base of default file names: a session's cleaned stem while no source is
    // open, else "informe_" + ddmmyy_hhmm of the observation when the stack
    // is the source's (or now, UTC).
    QString _report_stem();
    QString _default_name(const QString& suffix);
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

    // ---- the quality run, the stack and its autosave ----
    void start_quality();
    void start_stack();
    void _autosave();
    // cover: where a mosaic's panels lie (8-bit, the stack's size); empty
    // when the stack fills its frame.
    void _set_stack(const cv::Mat& st, std::optional<ZonePlan> zone = std::nullopt, const cv::Mat& cover = {});
    // The automatic disc of the whole (not zone) stack; none when no limb fits.
    std::optional<geometry::Disc> _auto_disc() const;
    // The unprocessed stack as shown; the processing slice adds the output
    // orientation and crop.
    QImage _raw_view() const;

    // ---- processing control (the page's own work is in `proc`) ----
    // A processing parameter changed: raise the version and (re)arm the
    // preview timer, 120 ms or 600 ms for the slow corrections. No stack: nothing.
    void schedule_process();
    void schedule_process_heavy();
    void _kick();
    void _show_proc_busy();
    void _hide_proc_busy();
    // Snapshots for one computation, taken on the GUI thread.
    processing::ProcParams _proc_params() const;
    cv::Mat _lut();  // empty = grey
    // The crop in effect: none while drawing or in the mode "none".
    std::optional<geometry::CropSpec> _crop_params() const;
    // Size of the processed image for the current stack; needs a stack.
    geometry::ImageShape _out_shape() const;
    // The full-size result for the current settings (empty without a stack);
    // waits for a running preview first. Pipeline failures propagate.
    cv::Mat get_processed_sync();

    // ---- saving and the close guard ----
    // The chosen path with its extension completed (and its folder
    // remembered), or none when cancelled.
    std::optional<QString> _ask_save(const QString& title, const QString& def, const QString& filters);
    // The path given, else the one chosen in an open dialog (a folder
    // dialog for an empty filter); none when cancelled, or when a job is
    // running (told in the "Ocupado" box before any dialog).
    std::optional<QString> _ask_open(const QString& given, const QString& title, const QString& filter);
    // Writes through imwrite_unicode; a failure is shown in the "Error" box.
    bool _write_image(const QString& path, const cv::Mat& img);
    void save_stack();
    void save_both();
    void save_selected();
    QStringList _dirty_items() const;
    // Before something new replaces the work: with unsaved work asks, as the
    // close guard does, to save it, drop it or cancel. True when the caller
    // may go on (nothing unsaved, dropped, or saved in full).
    bool _may_replace_work();
    // Saves what _dirty_items lists: both images when annotations changed.
    void _save_dirty();

public slots:
    void show_about();
    void toggle_panel();
    // Openers of the current work; a path of "" asks for one.
    void open_folder(const QString& path = {});
    void open_work_session(const QString& path = {});
    void open_ser(const QString& path = {});
    void open_image(const QString& path = {});
    // The written path, or empty when nothing was written.
    QString save_processed(const QString& path = {});
    // The written path, or empty when nothing was written.
    QString save_annotated(const QString& path = {});
    void save_work_session(const QString& path = {});

public:
    // The template's settings for a batch or mosaic job, read from the
    // controls once (batch_snapshot.cpp); a source with frames must be open.
    batch::BatchConfig snapshot_batch_config();
    // The processing page's share of the snapshot, installed by that page.
    // Unset: the first illumination model, no correction view, grey.
    struct ProcessingSnapshot {
        int illum_index = 0;  // cb_illum
        bool show_corr = false;  // chk_show_corr
        cv::Mat lut;  // _lut(), shared; empty for grey
    };
    std::function<ProcessingSnapshot()> _processing_snapshot;

    // ---- batch, mosaic and publishing actions ----
    // "Procesar una carpeta…": the current work as the batch's template.
    void open_batch();
    // "Crear un mosaico…": the panel list, then the build.
    void open_mosaic();
    // paths in panel order; kinds: path -> "image" or "video". False when
    // the unsaved-work question kept the current work.
    bool _build_mosaic(const QStringList& paths, const std::map<QString, QString>& kinds);
    // Read from the store on every call; never holds a secret.
    publishing::SftpConfig _sftp_cfg();
    std::optional<publishing::SftpSecrets> _sftp_secrets(const publishing::SftpConfig& cfg);
    void sftp_configure();
    void _update_sftp_ui();
    void sftp_publish();
    void sftp_download_log();
    void _copy_link();
    void _open_link();
    void open_community();
    // Taken when a publication starts, so that what changed during the
    // upload still counts as unsaved.
    struct SftpPending {
        int params_ver = 0;
        bool annotated = false;
        std::string annot_sig;
    };
    std::optional<SftpPending> _sftp_pending;
    // Longest wait, in seconds, for a reply of the server during an upload,
    // its log update or a log download.
    int _sftp_reply_timeout = publishing::SFTP_REPLY_TIMEOUT;

    // The community dialog's view of the window.
    QWidget* community_parent() override;
    QSettings& community_settings() override;
    widgets::Dialogs& community_dialogs() override;
    std::optional<publishing::CommunitySession>& community_session() override;
    bool community_has_stack() const override;
    QDate community_annot_date() override;
    QTime community_annot_time() override;
    QString community_annot_equipment() override;
    QString community_annot_place() override;
    std::string community_source_telescope() override;
    std::string community_source_instrument() override;
    int community_wolf() override;
    cv::Mat community_processed() override;
    bool community_sync_annot_base() override;
    cv::Mat community_compose_annotated() override;
    void community_status(const QString& text) override;
    void community_spawn(std::function<void()> fn) override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _build_ui();
    void _install_shortcuts();
    // The save page's batch, SFTP and community buttons.
    void _connect_actions();
    void _connect_bridge();
    // The waiting loop of _run_heavy around one body that never throws.
    void _heavy_wait(const std::function<void()>& body, const QString& text, HeavyProgress* prog);
    // The full-size processed image for the autosave; empty until the
    // processing slice provides it.
    cv::Mat _autosave_processed();
    void _write_autosave(int choice);
};

template <class F>
void MainWindow::_guard(F&& f) noexcept
{
    try {
        std::forward<F>(f)();
    } catch (...) {
        _show_failure(std::current_exception());
    }
}

template <class F>
auto MainWindow::_slot(F f)
{
    return [this, f = std::move(f)]() mutable { _guard(f); };
}

template <class F>
std::invoke_result_t<F&> MainWindow::_run_heavy(F&& fn, const QString& text, HeavyProgress* prog)
{
    using R = std::invoke_result_t<F&>;
    if (_heavy_depth > 0)
        return fn();
    HeavyResult<R> holder;
    // The holder lives on this frame: _heavy_wait joins the thread before it
    // returns or unwinds, so the body never outlives it.
    _heavy_wait(
        [&fn, &holder] {
            try {
                if constexpr (std::is_void_v<R>)
                    fn();
                else
                    holder.v.emplace(fn());
            } catch (...) {
                holder.e = std::current_exception();
            }
        },
        text, prog);
    if (holder.e)
        std::rethrow_exception(holder.e);
    if constexpr (!std::is_void_v<R>)
        return std::move(*holder.v);
}

}  // namespace brennic::mainwindow
