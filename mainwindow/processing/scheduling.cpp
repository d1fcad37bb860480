// The road from a changed setting to the shown preview, and the full-size
// result on demand.
//
// Threading contract: every field here is the GUI thread's. A preview job
// gets a snapshot (token, parameters, table, stack) and shares ownership of
// it, of the pipeline seam and of the bridge; it writes into none of them
// and reports once through the bridge, queued. The token is `_params_ver`
// at launch: the GUI thread decides whether a result is still of use (its
// size must be the current output size) and whether a follow-up is due. At
// most one preview job runs (`_job_running`); requests during a job collapse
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
    _sync_preset_box();
    if (stack.empty())
        return;
    ++_params_ver;
    _proc_timer->start(kDelayMs);
}

void MainWindow::schedule_process_heavy()
{
    _sync_preset_box();
    if (stack.empty())
        return;
    ++_params_ver;
    _proc_timer->start(kHeavyDelayMs);
}

void MainWindow::_kick()
{
    if (stack.empty())
        return;
    if (_job_running) {
        // A job already computing the latest settings needs no follow-up: it
        // would only repeat them (a timer that fires after a drag ends).
        if (proc._job_token != _params_ver)
            _job_dirty = true;
        return;
    }
    if (_heavy_depth > 0) {
        _proc_timer->start(kRetryMs);
        return;
    }
    const int token = _params_ver;
    processing::ProcParams params = _proc_params();
    cv::Mat lut = _lut();
    cv::Mat st = stack;  // shared, never written: a new stack replaces it
    const double npx = pixels(st);
    if (npx > processing::PREVIEW_MAX_PIXELS) {
        params.preview = std::sqrt(processing::PREVIEW_MAX_PIXELS / npx);
        _preview_tokens.insert(token);
        if (!_preview_told) {
            _preview_told = true;
            _status(QStringLiteral("Imagen grande: la vista previa se calcula a resolución reducida para ir "
                                   "rápido; al guardar se procesa a resolución completa."));
        }
    }
    _job_running = true;
    proc._job_token = token;
    _busy_timer->start(kBusyMs);
    _job_dirty = false;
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
    _job_running = false;
    _hide_proc_busy();
    if (!stack.empty() && geometry::shape_of(image) == _out_shape()) {
        processed = image;
        _processed_ver = token;
        _processed_preview = _preview_tokens.erase(token) > 0;
        _proc_qimg = shown.isNull() ? widgets::to_qimage(image) : shown;
        _update_hist();
        if (_mode == QLatin1String("after") || _mode == QLatin1String("compare"))
            refresh_view();
    }
    if (_job_dirty || token != _params_ver)
        _kick();
}

void MainWindow::_update_hist()
{
    if (proc.hist_box && proc.hist && proc.hist_box->expanded())
        proc.hist->set_image(processed);
}

cv::Mat MainWindow::get_processed_sync()
{
    if (stack.empty())
        return {};
    if (_job_running) {
        WaitCursor cursor;
        const auto start = std::chrono::steady_clock::now();
        busy_lbl->setText(QStringLiteral("⏳ Procesando…"));
        busy_lbl->show();
        while (_job_running) {
            const auto elapsed = std::chrono::steady_clock::now() - start;
            if (elapsed >= kWaitBound)
                break;
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
            status_lbl->setText(QStringLiteral("Esperando a que termine el procesado en curso…  (") +
                                QString::number(secs) + QStringLiteral(" s)"));
            QApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 50);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (!processed.empty() && _processed_ver == _params_ver && !_processed_preview)
        return processed;
    const bool large = pixels(stack) > processing::PREVIEW_MAX_PIXELS;
    processed = cv::Mat();
    // Stamped with the version of its own snapshot: timers fire during the
    // heavy call, and a change made meanwhile must leave it outdated.
    const int ver = _params_ver;
    const cv::Mat st = stack;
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
    processed = out;
    _processed_ver = ver;
    _processed_preview = false;
    _proc_qimg = shown;
    _update_hist();
    return processed;
}

}  // namespace brennic::mainwindow
