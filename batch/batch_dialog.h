#pragma once
// "Procesar en lote": the inputs of a folder processed with the template's
// settings on one background worker, then optionally joined into a
// time-lapse; or a time-lapse of the images already in the output folder.
//
// Threading contract: every member is created and used on the GUI thread.
// The worker gets copies of the file list, options and request, and shares
// only what it holds jointly with the dialog: the bridge, the cancel token
// and the BatchConfig. It reports only through the bridge's signals, queued
// to the GUI thread; once the dialog is gone they reach no receiver. A
// worker still running when the dialog is destroyed is handed to
// `adopt_worker` (the main window's background threads) or detached.
#include "batch/batch_engine.h"
#include "batch/timelapse.h"
#include "batch/tracking.h"
#include "core/progress.h"
#include "widgets/dialogs.h"

#include <QDialog>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class QCheckBox;
class QCloseEvent;
class QComboBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QScrollArea;
class QVBoxLayout;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSettings;

namespace brennic::batch {

// What the time-lapse step writes.
struct TimelapseRequest {
    std::string path;
    double fps = 10.0;
    std::optional<std::string> center;  // none after a batch run: its images are tracked already
    int max_side = 2048;
};

// The outcome of one worker, sent once with `finished`.
struct BatchResult {
    int images = 0;
    std::optional<std::string> video;
    std::optional<std::string> error;  // several lines, the message last
    bool cancelled = false;
};

// Images of an output folder a time-lapse takes (".png", ".tif", ".jpg" in
// any case, not "_raw.tif"), in natural order of their names; equal keys
// keep the listing's order. Throws std::filesystem_error.
std::vector<std::string> timelapse_images(const std::string& outdir);

class BatchBridge : public QObject {
    Q_OBJECT
public:
    // Registers BatchResult for queued delivery.
    explicit BatchBridge(QObject* parent = nullptr);
signals:
    void progress(int i, int n, double frac, const QString& text);
    void log(const QString& text);
    void tl_progress(int i, int n);
    void finished(const brennic::batch::BatchResult& result);
};

class BatchDialog : public QDialog {
    Q_OBJECT
public:
    // settings: the window's store (null: the application's default store);
    // dialogs: the window's seam (null: the real dialogs).
    BatchDialog(QWidget* parent, BatchConfig cfg, const QString& in_dir, QSettings* settings = nullptr,
                widgets::Dialogs* dialogs = nullptr);
    ~BatchDialog() override;

    // Receives a worker still running when the dialog goes; it ends by
    // itself at its next stop check.
    std::function<void(std::thread, std::shared_ptr<std::atomic<bool>>)> adopt_worker;
    // The per-input pipeline; batch_process_ser unless a caller sets another.
    PipelineFn pipeline;
    // Listings of the input folder (with this run's outputs: the list
    // leaves them out as the fields name them) and of the output folder;
    // they may throw.
    std::function<std::vector<std::string>(const std::string&)> list_inputs = [](const std::string& folder) {
        return list_ser_files(folder);
    };
    std::function<std::vector<std::string>(const std::string&)> list_outputs = timelapse_images;
    // How long closing waits for a running worker.
    std::chrono::milliseconds close_wait{15000};

    std::shared_ptr<const BatchConfig> cfg;
    CancelToken cancel;
    std::shared_ptr<BatchBridge> br;

    QLineEdit* ed_in = nullptr;
    QLabel* lbl_n = nullptr;
    QLineEdit* ed_out = nullptr;
    QComboBox* cb_fmt = nullptr;
    QComboBox* cb_track = nullptr;
    QCheckBox* chk_stamp = nullptr;
    QCheckBox* chk_raw = nullptr;
    QCheckBox* chk_skip = nullptr;
    QGroupBox* gb_tl = nullptr;
    QDoubleSpinBox* sp_fps = nullptr;
    QDoubleSpinBox* sp_dur = nullptr;
    QComboBox* cb_size = nullptr;
    QLineEdit* ed_name = nullptr;
    QLabel* lbl_size_note = nullptr;  // what the size choice does to smaller images
    QLabel* lbl_total = nullptr;
    QProgressBar* pb_all = nullptr;
    QProgressBar* pb_file = nullptr;
    QLabel* lbl_file = nullptr;
    QPlainTextEdit* txt = nullptr;
    QPushButton* btn_go = nullptr;
    QPushButton* btn_stop = nullptr;
    QPushButton* btn_tl = nullptr;
    QPushButton* btn_close = nullptr;
    QLabel* lbl_summary = nullptr;

    // The input folder's last listing, and why it failed (empty if it did
    // not); the list shown and run is it less this run's outputs.
    std::vector<std::string> _listed;
    QString _list_failure;
    std::vector<std::string> _files;
    // The output folder proposed from the input folder: it follows the
    // input while the output field still shows it.
    QString _out_proposed;

    // The summary sentence of what each input repeats.
    static QString summary_text(const BatchConfig& cfg);
    QString _tl_path(const QString& outdir) const;
    // Whether the time-lapse into `outdir` would be written over a listed
    // input; the log then names it and what to change.
    bool _refuse_timelapse_over_recording(const QString& outdir);
    bool _running() const;

    void _browse(QLineEdit* ed);
    // Lists the input folder, which opens every input: only when it changes.
    void _scan();
    // The last listing less this run's output folder and an earlier run's
    // time-lapse of the name typed: a few stat calls an input, so editing
    // the outputs runs it at every key.
    void _show_inputs();
    void _fps_changed(double v);
    void _dur_changed(double v);
    void _update_total();
    void start();
    void only_timelapse();
    void _set_busy(bool busy);
    void _save_settings();
    void _log(const QString& text);
    void _on_progress(int i, int n, double frac, const QString& text);
    void _on_tl_progress(int i, int n);
    void _on_finished(const brennic::batch::BatchResult& result);

protected:
    void closeEvent(QCloseEvent* e) override;
    void reject() override;

private:
    void build_form(QVBoxLayout* into, const QString& in_dir);
    void build_timelapse_group(QVBoxLayout* into);
    // Opens at the natural height, but no taller than the screen allows.
    void fit_to_screen(QScrollArea* settings);
    void build_bottom();
    void read_settings();
    // Sets the cancel token and waits (once per worker) for it to end.
    void stop_worker_for_close();
    void launch(std::function<void()> body);
    BatchOptions options() const;
    TimelapseRequest timelapse_request(const QString& outdir, bool with_tracking) const;

    std::unique_ptr<QSettings> own_settings_;
    QSettings* _S = nullptr;
    std::unique_ptr<widgets::Dialogs> own_dialogs_;
    widgets::Dialogs* dialogs_ = nullptr;
    bool _sync = false;
    std::thread worker;
    std::shared_ptr<std::atomic<bool>> worker_running_;
    bool close_waited_ = false;
};

}  // namespace brennic::batch

Q_DECLARE_METATYPE(brennic::batch::BatchResult)
