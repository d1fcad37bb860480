// The quality analysis run: grading every frame as the long job and taking
// the scores in when they arrive.
#include "mainwindow/main_window.h"

#include "core/cv_threads.h"
#include "mainwindow/work_helpers.h"
#include "sources/frame_source.h"
#include "stacking/bad_frames.h"
#include "stacking/quality.h"
#include "widgets/bridge.h"

#include <QCheckBox>
#include <QComboBox>
#include <QProgressBar>
#include <QSlider>

namespace brennic::mainwindow {

void MainWindow::start_quality()
{
    if (!work.ser) {
        dialogs->information(this, QStringLiteral("Falta el vídeo"),
                             QStringLiteral("Abre primero un vídeo SER o AVI, o una carpeta de imágenes."));
        return;
    }
    if (_busy())
        return;
    // Taken now: a zone drawn later does not reach the running job.
    std::shared_ptr<const sources::FrameSource> src = work.ser;
    std::optional<stacking::RegionRect> region;
    if (work.roi)
        region = stacking::RegionRect{work.roi->x0, work.roi->y0, work.roi->x1, work.roi->y1};
    const std::string method =
        quality.method_cb->currentText().startsWith(QLatin1String("Lapl")) ? "laplacia" : "gradient";
    std::shared_ptr<widgets::Bridge> br = bridge;
    const ProgressFn progress = _job_progress();
    const CancelToken tok = cancel;
    _start([src, region, method, br, progress, tok] {
        // The parallelism comes from the worker pool; OpenCV stays on one thread.
        const CvSingleThreadGuard one_thread;
        auto res = stacking::compute_qualities(*src, region, method, progress, tok);
        if (!res)
            emit br->cancelled();
        else
            emit br->quality_done(widgets::ScoresPayload{std::move(res->q), std::move(res->hf)});
    });
}

void MainWindow::_on_quality_done(const widgets::ScoresPayload& res)
{
    const BusyRelease release{*this};
    // Scores of another source than the open one (or malformed) are dropped.
    if (!work.ser || res.q.size() != static_cast<std::size_t>(work.ser->n_frames) || res.hf.size() != res.q.size()) {
        _set_busy_ui(false);
        _update_steps();
        return;
    }
    work.quality_raw = res.q;
    work.bad_auto = stacking::detect_bad_frames(res.q, res.hf);
    work.bad_manual.clear();
    quality._recompute_quality();
    _set_busy_ui(false);
    frame.pbar->setValue(1000);
    quality.update_selection();
    _update_steps();
    // When the best frame is already in view the slider does not move, yet
    // its text must show the new scores.
    const int shown = video.frame_slider->value();
    video.jump_to(true);
    if (video.frame_slider->value() == shown)
        video.show_frame(shown);
    _status(QStringLiteral("Calidad analizada. Ajusta cuántos fotogramas quieres y pulsa «Apilar».") +
            anomaly_suffix(*work.bad_auto, quality.chk_auto_bad->isChecked()));
}

}  // namespace brennic::mainwindow
