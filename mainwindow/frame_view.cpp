// The frame bar: showing one frame of the source, jumping to the best and
// the worst, and the discards (automatic flags and by hand) behind the
// effective quality that every consumer reads.
#include "mainwindow/main_window.h"

#include "mainwindow/work_helpers.h"
#include "sources/frame_source.h"
#include "sources/pixels.h"
#include "widgets/helpers.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>

#include <algorithm>

namespace brennic::mainwindow {

void MainWindow::show_frame(int i)
{
    if (!work.ser)
        return;
    const int n = work.ser->n_frames;
    i = std::clamp(i, 0, std::max(0, n - 1));
    video.cur_idx = i;
    video._frame_qimg = widgets::to_qimage(sources::autostretch(work.ser->get_frame(i)));
    const bool discarded = work.bad && static_cast<std::size_t>(i) < work.bad->size() && (*work.bad)[static_cast<std::size_t>(i)];
    if (video.btn_discard) {
        const QSignalBlocker b(video.btn_discard);
        video.btn_discard->setChecked(discarded);
    }
    video.lbl_frame->setText(frame_text(i, n, work.quality, work.bad, work.bad_manual));
    if (frame._mode == QLatin1String("frame"))
        refresh_view();
    _update_plots();
}

void MainWindow::jump_to(bool best)
{
    if (!work.quality || work.quality->empty())
        return;
    const auto& q = *work.quality;
    // First index on ties, as both algorithms return.
    const auto it = best ? std::max_element(q.begin(), q.end()) : std::min_element(q.begin(), q.end());
    video.frame_slider->setValue(static_cast<int>(it - q.begin()));
}

void MainWindow::_recompute_quality()
{
    if (!work.quality_raw)
        return;
    const std::size_t n = work.quality_raw->size();
    std::vector<bool> mask = discard_mask(n, work.bad_auto, quality.chk_auto_bad && quality.chk_auto_bad->isChecked(), work.bad_manual);
    std::vector<double> q = *work.quality_raw;
    for (std::size_t k = 0; k < n; ++k)
        if (mask[k])
            q[k] = 0.0;
    work.bad = std::move(mask);
    work.quality = std::move(q);
}

void MainWindow::_auto_bad_toggled(bool)
{
    if (!work.quality_raw)
        return;
    _recompute_quality();
    update_selection();
    show_frame(video.cur_idx);
}

void MainWindow::toggle_discard_current()
{
    if (!work.quality_raw) {
        _status(QStringLiteral("Analiza primero la calidad para poder descartar fotogramas."));
        video.btn_discard->setChecked(false);
        return;
    }
    const int i = video.cur_idx;
    const auto ui = static_cast<std::size_t>(i);
    const bool flagged = work.bad && ui < work.bad->size() && (*work.bad)[ui];
    if (flagged && !work.bad_manual.count(i)) {
        // Discarded by its automatic flag alone: give it back by clearing the flag.
        if (work.bad_auto && ui < work.bad_auto->size()) {
            std::vector<bool> copy = *work.bad_auto;
            copy[ui] = false;
            work.bad_auto = std::move(copy);
        }
    } else if (work.bad_manual.count(i)) {
        work.bad_manual.erase(i);
    } else {
        work.bad_manual.insert(i);
    }
    _recompute_quality();
    update_selection();
    show_frame(i);
}

}  // namespace brennic::mainwindow
