// Running the batch dialog's work: the batch and the time-lapse workers,
// their progress and end, the busy state and closing under a running worker.
#include "batch/batch_dialog.h"

#include "core/cv_threads.h"
#include "core/errors.h"
#include "core/text.h"
#include "widgets/failure_report.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace brennic::batch {

namespace fs = std::filesystem;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Trailing newlines are cut so that the text ends on its message and leaves no blank lines in the
// log when _on_finished appends it.
std::string report_of(widgets::WorkKind kind, const std::exception_ptr& e)
{
    std::string r = widgets::failure_report(kind, e);
    while (!r.empty() && r.back() == '\n')
        r.pop_back();
    return r;
}

// Gives an index that is safe to use on a table of `rows` entries. An empty selection (-1) or a
// combo longer than its table yields `fallback`: with 3 rows, 0 to 2 pass through, while -1 and 3
// do not.
int row_of(const QComboBox* cb, int fallback, int rows)
{
    const int i = cb->currentIndex();
    return i >= 0 && i < rows ? i : fallback;
}

// A row whose mode is null becomes nullopt, so a choice without a mode reaches the engine as no
// value rather than as an empty string. Row 1 stands in when the selection is out of range.
std::optional<std::string> track_mode_at(const QComboBox* cb)
{
    const char* mode = TRACK_MODES[row_of(cb, 1, static_cast<int>(TRACK_MODES.size()))].mode;
    return mode ? std::optional<std::string>(mode) : std::nullopt;
}

}  // namespace

std::vector<std::string> timelapse_images(const std::string& outdir)
{
    std::vector<std::pair<sources::NaturalKey, std::string>> found;
    for (const auto& e : fs::directory_iterator(outdir)) {
        const std::string name = e.path().filename().string();
        const std::string lower = to_lower_ascii(name);
        const bool image = std::any_of(BATCH_FORMATS.begin(), BATCH_FORMATS.end(),
                                       [&](const BatchFormatRow& r) { return lower.ends_with(r.ext); });
        // Raw stacks also end in ".tif" and pass the format test, so they are left out here. The
        // lowered name is tested, so "a_RAW.TIF" is dropped too.
        if (image && !lower.ends_with("_raw.tif"))
            found.emplace_back(_natural_key(name), (fs::path(outdir) / name).string());
    }
    // directory_iterator gives no defined order, so the frame order of the video comes from this
    // sort alone.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return sources::key_less(a.first, b.first); });
    std::vector<std::string> out;
    for (auto& f : found)
        out.push_back(std::move(f.second));
    return out;
}

// Reads the widgets into a plain value on the GUI thread, because the worker must not touch them.
BatchOptions BatchDialog::options() const
{
    BatchOptions opt;
    opt.fmt = BATCH_FORMATS[row_of(cb_fmt, 0, static_cast<int>(BATCH_FORMATS.size()))].ext;
    opt.raw = chk_raw->isChecked();
    opt.stamp = chk_stamp->isChecked();
    opt.skip = chk_skip->isChecked();
    opt.center = track_mode_at(cb_track);
    return opt;
}

TimelapseRequest BatchDialog::timelapse_request(const QString& outdir, bool with_tracking) const
{
    TimelapseRequest req;
    req.path = _tl_path(outdir).toStdString();
    req.fps = sp_fps->value();
    if (with_tracking)
        req.center = track_mode_at(cb_track);
    req.max_side = TL_SIZES[row_of(cb_size, 1, static_cast<int>(TL_SIZES.size()))].max_side;
    return req;
}

void BatchDialog::launch(std::function<void()> body)
{
    // Assigning to a std::thread that is still joinable terminates the program, so the ended
    // worker is joined first. Callers must have checked _running().
    if (worker.joinable())
        worker.join();  // the last worker has ended: _running() was false
    // Each worker gets its own flag, held jointly with the thread, so the flag outlives the dialog
    // if the worker does.
    worker_running_ = std::make_shared<std::atomic<bool>>(true);
    close_waited_ = false;
    worker = std::thread([body = std::move(body), running = worker_running_] {
        body();
        // Stored after the body, so a false flag means the body has returned, its `finished`
        // signal included, and a join will not wait long. The body must let no exception out, or
        // the program terminates.
        running->store(false, std::memory_order_release);
    });
}

void BatchDialog::start()
{
    if (_running() || _files.empty())
        return;
    const QString outdir = ed_out->text().trimmed();
    if (outdir.isEmpty())
        return;
    // Checked before anything is saved, cleared or launched, so a refusal leaves the dialog as it
    // was.
    if (gb_tl->isChecked() && _refuse_timelapse_over_recording(outdir))
        return;
    _save_settings();
    const BatchOptions opt = options();
    std::optional<TimelapseRequest> req;
    if (gb_tl->isChecked())
        req = timelapse_request(outdir, false);
    // The token is shared with the workers, so a stop left over from the last run would end this
    // one at once.
    cancel.clear();
    txt->clear();
    _set_busy(true);

    PipelineFn run_one = pipeline ? pipeline : PipelineFn(batch_process_ser);
    // Captures copies and shared handles but not `this`, so the body can go on after the dialog is
    // destroyed. Keep it that way when adding captures.
    launch([files = _files, outdir = outdir.toStdString(), cfg = cfg, opt, req, br = br, cancel = cancel,
            run_one = std::move(run_one)] {
        BatchResult result;
        // What the report's header names: the run, then its time-lapse.
        widgets::WorkKind stage = widgets::WorkKind::Batch;
        try {
            // OpenCV's thread count is back at its old value when the run ends.
            CvSingleThreadGuard one_thread;
            const auto imgs = run_batch_with(
                run_one, files, outdir, *cfg, opt,
                [&](int i, int n, double f, const std::string& t) { emit br->progress(i, n, f, q(t)); },
                [&](const std::string& line) { emit br->log(q(line)); }, cancel);
            result.images = static_cast<int>(imgs.size());
            // A stopped run or one that gave no images skips the time-lapse, and `video` stays
            // empty.
            if (req && !imgs.empty() && !cancel.is_set()) {
                emit br->log(QStringLiteral("Montando el timelapse con ") + QString::number(imgs.size()) +
                             QStringLiteral(" imágenes…"));
                // Set before the call so that an exception from here on is reported as a
                // time-lapse failure, not a batch one.
                stage = widgets::WorkKind::Timelapse;
                const int count = make_timelapse(
                    imgs, req->path, req->fps, req->center, req->max_side,
                    [&](int i, int n) { emit br->tl_progress(i, n); }, cancel);
                if (count > 0)
                    result.video = req->path;
            }
            result.cancelled = cancel.is_set();
        } catch (...) {
            result.error = report_of(stage, std::current_exception());
            result.cancelled = false;
        }
        // Outside the try, so success, stop and failure all arrive here. _on_finished depends on
        // this signal to end the busy state.
        emit br->finished(result);
    });
}

void BatchDialog::only_timelapse()
{
    if (_running())
        return;
    const QString outdir = ed_out->text().trimmed();
    std::vector<std::string> imgs;
    // An empty or missing folder leaves `imgs` empty and gets the same message as a folder without
    // images. Only a listing that throws is reported as unreadable.
    if (!outdir.isEmpty() && QFileInfo(outdir).isDir()) {
        try {
            imgs = list_outputs(outdir.toStdString());
        } catch (const std::exception& e) {
            const std::string why = e.what();
            _log(QStringLiteral("No se puede leer la carpeta de salida: ") + q(why.empty() ? describe_exception(e) : why));
            return;
        }
    }
    if (imgs.empty()) {
        _log(QStringLiteral("No hay imágenes en la carpeta de salida."));
        return;
    }
    if (_refuse_timelapse_over_recording(outdir))
        return;
    _save_settings();
    const TimelapseRequest req = timelapse_request(outdir, true);
    cancel.clear();
    _set_busy(true);
    txt->clear();
    _log(QStringLiteral("Montando el timelapse con ") + QString::number(imgs.size()) + QStringLiteral(" imágenes…"));
    launch([imgs, req, br = br, cancel = cancel] {
        BatchResult result;
        result.images = static_cast<int>(imgs.size());
        try {
            const int n = make_timelapse(
                imgs, req.path, req.fps, req.center, req.max_side,
                [&](int i, int m) { emit br->tl_progress(i, m); }, cancel);
            if (n != 0)
                result.video = req.path;
            result.cancelled = cancel.is_set();
        } catch (...) {
            result.error = report_of(widgets::WorkKind::Timelapse, std::current_exception());
            result.video.reset();
            result.cancelled = false;
        }
        emit br->finished(result);
    });
}

void BatchDialog::_set_busy(bool busy)
{
    // Starting a batch needs listed inputs, whereas btn_tl works from the output folder and does
    // not depend on them.
    btn_go->setEnabled(!busy && !_files.empty());
    btn_tl->setEnabled(!busy);
    btn_stop->setEnabled(busy);
    for (QWidget* w : std::initializer_list<QWidget*>{ed_in, ed_out, cb_fmt, cb_track, chk_stamp, chk_raw, chk_skip,
                                                      gb_tl})
        w->setEnabled(!busy);
}

void BatchDialog::_save_settings()
{
    // The combos are stored as row numbers, so reordering BATCH_FORMATS, TRACK_MODES or TL_SIZES
    // changes what a saved choice means.
    QSettings& st = *_S;
    st.setValue("batch_fmt", cb_fmt->currentIndex());
    st.setValue("batch_stamp", chk_stamp->isChecked());
    st.setValue("batch_raw", chk_raw->isChecked());
    st.setValue("batch_skip", chk_skip->isChecked());
    st.setValue("batch_tl", gb_tl->isChecked());
    st.setValue("batch_fps", sp_fps->value());
    st.setValue("batch_track", cb_track->currentIndex());
    st.setValue("batch_tlsize", cb_size->currentIndex());
    st.setValue("batch_tlname", ed_name->text());
}

void BatchDialog::_log(const QString& text)
{
    txt->appendPlainText(text);
}

void BatchDialog::_on_progress(int i, int n, double frac, const QString& text)
{
    pb_all->setMaximum(n);
    // `i` counts from zero, so input 2 of 5 in progress shows 2 done, and 3 once its fraction
    // reaches 1.0.
    pb_all->setValue(frac >= 1.0 ? i + 1 : i);
    pb_file->setValue(static_cast<int>(std::trunc(1000.0 * std::min(1.0, frac))));
    lbl_file->setText(text.isEmpty() ? QString()
                                     : QStringLiteral("Vídeo ") + QString::number(i + 1) + QStringLiteral(" de ") +
                                           QString::number(n) + QStringLiteral(": ") + text);
}

void BatchDialog::_on_tl_progress(int i, int n)
{
    // Progress in thousandths: 1 of 3 gives 333. The max keeps n = 0 from dividing by zero.
    pb_file->setValue(static_cast<int>(std::trunc(1000.0 * i / std::max(n, 1))));
    lbl_file->setText(QStringLiteral("Montando el timelapse: ") + QString::number(i) + QStringLiteral(" / ") +
                      QString::number(n));
}

void BatchDialog::_on_finished(const BatchResult& result)
{
    _set_busy(false);
    pb_file->setValue(0);
    lbl_file->clear();
    // The error is tested first, so a failed run is not reported as stopped or finished.
    if (result.error && !result.error->empty()) {
        _log(QStringLiteral("ERROR:\n") + q(*result.error));
    } else if (result.cancelled) {
        _log(QStringLiteral("Parado. Imágenes hechas: ") + QString::number(result.images) + QStringLiteral("."));
    } else {
        QString line = QStringLiteral("Terminado. Imágenes: ") + QString::number(result.images) + QStringLiteral(".");
        if (result.video)
            line += QStringLiteral(" Timelapse: ") + q(*result.video);
        _log(line);
    }
}

void BatchDialog::stop_worker_for_close()
{
    if (!_running() || close_waited_)
        return;
    // Marked before waiting, since closing can come through here twice: QDialog::closeEvent itself
    // calls reject() on a visible dialog. launch() resets it for the next worker.
    close_waited_ = true;
    cancel.set();
    const auto deadline = std::chrono::steady_clock::now() + close_wait;
    // Polls instead of joining, because a join has no time limit and would block the GUI thread
    // for as long as the worker runs.
    while (_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // After a timeout the thread stays joinable and is left for the destructor to hand on.
    if (!_running() && worker.joinable())
        worker.join();
}

void BatchDialog::closeEvent(QCloseEvent* e)
{
    stop_worker_for_close();
    QDialog::closeEvent(e);
}

// Escape reaches reject() without a close event, so the worker has to be stopped here as well.
void BatchDialog::reject()
{
    stop_worker_for_close();
    QDialog::reject();
}

}  // namespace brennic::batch
