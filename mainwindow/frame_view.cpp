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

// Sets the current frame and brings the picture, the discard button, the label and the plots in
// line with it. Callers also use it with the same index to repaint after the discards change.
void VideoPage::show_frame(int i)
{
    if (!w.work.ser)
        return;
    const int n = w.work.ser->n_frames;
    // The inner max keeps the bounds in order for a source of 0 frames. With 100 frames, index 250
    // becomes 99.
    i = std::clamp(i, 0, std::max(0, n - 1));
    cur_idx = i;
    _frame_qimg = widgets::to_qimage(sources::autostretch(w.work.ser->get_frame(i)));
    // The mask is absent before the analysis and may be shorter than the source; both cases count
    // as not discarded.
    const bool discarded =
        w.work.bad && static_cast<std::size_t>(i) < w.work.bad->size() && (*w.work.bad)[static_cast<std::size_t>(i)];
    if (btn_discard) {
        const QSignalBlocker b(btn_discard);
        btn_discard->setChecked(discarded);
    }
    lbl_frame->setText(frame_text(i, n, w.work.quality, w.work.bad, w.work.bad_manual));
    if (w.frame._mode == QLatin1String("frame"))
        w.refresh_view();
    w.quality._update_plots();
}

void VideoPage::jump_to(bool best)
{
    if (!w.work.quality || w.work.quality->empty())
        return;
    const auto& q = *w.work.quality;
    // First index on ties, as both algorithms return.
    const auto it = best ? std::max_element(q.begin(), q.end()) : std::min_element(q.begin(), q.end());
    // Moving the slider shows the frame through its valueChanged. Discarded frames have quality 0,
    // so for 0.8, 0 (discarded), 0.9, 0.9 the best is index 2 and the worst is index 1.
    frame_slider->setValue(static_cast<int>(it - q.begin()));
}

// Rebuilds mask and effective quality from the raw values, which stay untouched, so a frame given
// back recovers its measured quality.
void QualityPage::_recompute_quality()
{
    if (!w.work.quality_raw)
        return;
    const std::size_t n = w.work.quality_raw->size();
    std::vector<bool> mask =
        discard_mask(n, w.work.bad_auto, chk_auto_bad && chk_auto_bad->isChecked(), w.work.bad_manual);
    std::vector<double> q = *w.work.quality_raw;
    // Raw 5, 7, 6 with only frame 1 masked gives 5, 0, 6.
    for (std::size_t k = 0; k < n; ++k)
        if (mask[k])
            q[k] = 0.0;
    w.work.bad = std::move(mask);
    w.work.quality = std::move(q);
}

void QualityPage::_auto_bad_toggled(bool)
{
    if (!w.work.quality_raw)
        return;
    _recompute_quality();
    update_selection();
    w.video.show_frame(w.video.cur_idx);
}

void VideoPage::toggle_discard_current()
{
    if (!w.work.quality_raw) {
        w._status(QStringLiteral("Analiza primero la calidad para poder descartar fotogramas."));
        // The click has already checked the button, so it is put back.
        btn_discard->setChecked(false);
        return;
    }
    const int i = cur_idx;
    const auto ui = static_cast<std::size_t>(i);
    const bool flagged = w.work.bad && ui < w.work.bad->size() && (*w.work.bad)[ui];
    if (flagged && !w.work.bad_manual.count(i)) {
        // Discarded by its automatic flag alone: give it back by clearing the flag.
        if (w.work.bad_auto && ui < w.work.bad_auto->size()) {
            std::vector<bool> copy = *w.work.bad_auto;
            copy[ui] = false;
            w.work.bad_auto = std::move(copy);
        }
    } else if (w.work.bad_manual.count(i)) {
        // If the frame also has an automatic flag in force it stays discarded; the next click then
        // takes the first branch and clears that flag.
        w.work.bad_manual.erase(i);
    } else {
        w.work.bad_manual.insert(i);
    }
    // The mask must be rebuilt first: show_frame reads it to set the button and label.
    w.quality._recompute_quality();
    w.quality.update_selection();
    show_frame(i);
}

}  // namespace brennic::mainwindow
