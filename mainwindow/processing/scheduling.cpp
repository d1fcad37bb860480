// The road from a changed setting to the shown preview, and the full-size
// result on demand.
//
// Threading contract: every field here is the GUI thread's. A preview job
// gets a snapshot (token, parameters, table, stack) and shares ownership of
// it, of the pipeline seam and of the bridge; it writes into none of them
// and reports once through the bridge, queued. The token is `work._params_ver`
// at launch: the GUI thread decides whether a result is still of use (its
// size must be the current output size) and whether a follow-up is due. At
// most one preview job runs (`proc._job_running`); requests during a job collapse
// into one follow-up job.
#include "mainwindow/main_window.h"

#include "processing/params.h"
#include "widgets/bridge.h"
#include "widgets/collapsible_box.h"
#include "widgets/helpers.h"
#include "widgets/histogram.h"

#include <QApplication>
#include <QLabel>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

namespace brennic::mainwindow {

namespace {

constexpr int kDelayMs = 120;
constexpr int kHeavyDelayMs = 600;
constexpr int kRetryMs = 300;
constexpr int kBusyMs = 400;
constexpr std::chrono::seconds kWaitBound{300};

double pixels(const cv::Mat& m)
{
    return static_cast<double>(m.rows) * static_cast<double>(m.cols);
}

// Restores the cursor however the wait ends.
struct WaitCursor {
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

}  // namespace

void MainWindow::schedule_process()
{
    // Every change of the settings passes here.
    proc._sync_preset_box();
    if (work.stack.empty())
        return;
    ++work._params_ver;
    proc._proc_timer->start(kDelayMs);
}

void MainWindow::schedule_process_heavy()
{
    proc._sync_preset_box();
    if (work.stack.empty())
        return;
    ++work._params_ver;
    proc._proc_timer->start(kHeavyDelayMs);
}

void MainWindow::_kick()
{
    if (work.stack.empty())
        return;
    if (proc._job_running) {
        // A job already computing the latest settings needs no follow-up: it
        // would only repeat them (a timer that fires after a drag ends).
        if (proc._job_token != work._params_ver)
            proc._job_dirty = true;
        return;
    }
    if (_heavy_depth > 0) {
        proc._proc_timer->start(kRetryMs);
        return;
    }
    const int token = work._params_ver;
    processing::ProcParams params = _proc_params();
    cv::Mat lut = _lut();
    cv::Mat st = work.stack;  // shared, never written: a new stack replaces it
    const double npx = pixels(st);
    if (npx > processing::PREVIEW_MAX_PIXELS) {
        params.preview = std::sqrt(processing::PREVIEW_MAX_PIXELS / npx);
        proc._preview_tokens.insert(token);
        if (!proc._preview_told) {
            proc._preview_told = true;
            _status(QStringLiteral("Imagen grande: la vista previa se calcula a resolución reducida para ir "
                                   "rápido; al guardar se procesa a resolución completa."));
        }
    }
    proc._job_running = true;
    proc._job_token = token;
    frame._busy_timer->start(kBusyMs);
    proc._job_dirty = false;
    std::shared_ptr<Pipeline> pipe = pipeline;
    std::shared_ptr<widgets::Bridge> br = bridge;
    _spawn(WorkKind::Preview, [pipe, br, token, params = std::move(params), lut, st] {
        cv::Mat out = pipe->process_image(st, params, lut);
        const QImage shown = widgets::to_qimage(out);
        emit br->proc_shown(token, out, shown);
    });
}

void MainWindow::_on_proc_done(int token, const cv::Mat& image, const QImage& shown)
{
    proc._job_running = false;
    _hide_proc_busy();
    if (!work.stack.empty() && geometry::shape_of(image) == _out_shape()) {
        work.processed = image;
        work._processed_ver = token;
        proc._processed_preview = proc._preview_tokens.erase(token) > 0;
        frame._proc_qimg = shown.isNull() ? widgets::to_qimage(image) : shown;
        proc._update_hist();
        if (frame._mode == QLatin1String("after") || frame._mode == QLatin1String("compare"))
            refresh_view();
    }
    if (proc._job_dirty || token != work._params_ver)
        _kick();
}

void ProcessingPage::_update_hist()
{
    if (hist_box && hist && hist_box->expanded())
        hist->set_image(w.work.processed);
}

cv::Mat MainWindow::get_processed_sync()
{
    if (work.stack.empty())
        return {};
    if (proc._job_running) {
        WaitCursor cursor;
        const auto start = std::chrono::steady_clock::now();
        frame.busy_lbl->setText(QStringLiteral("⏳ Procesando…"));
        frame.busy_lbl->show();
        while (proc._job_running) {
            const auto elapsed = std::chrono::steady_clock::now() - start;
            if (elapsed >= kWaitBound)
                break;
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
            frame.status_lbl->setText(QStringLiteral("Esperando a que termine el procesado en curso…  (") +
                                      QString::number(secs) + QStringLiteral(" s)"));
            QApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 50);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (!work.processed.empty() && work._processed_ver == work._params_ver && !proc._processed_preview)
        return work.processed;
    const bool large = pixels(work.stack) > processing::PREVIEW_MAX_PIXELS;
    work.processed = cv::Mat();
    // Stamped with the version of its own snapshot: timers fire during the
    // heavy call, and a change made meanwhile must leave it outdated.
    const int ver = work._params_ver;
    const cv::Mat st = work.stack;
    const processing::ProcParams params = _proc_params();
    const cv::Mat lut = _lut();
    std::shared_ptr<Pipeline> pipe = pipeline;
    auto [out, shown] = _run_heavy(
        [pipe, st, &params, lut] {
            cv::Mat img = pipe->process_image(st, params, lut);
            QImage q = widgets::to_qimage(img);
            return std::make_pair(std::move(img), std::move(q));
        },
        large ? QStringLiteral("Procesando a resolución completa…") : QStringLiteral("Procesando…"));
    work.processed = out;
    work._processed_ver = ver;
    proc._processed_preview = false;
    frame._proc_qimg = shown;
    proc._update_hist();
    return work.processed;
}

}  // namespace brennic::mainwindow
