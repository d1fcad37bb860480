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
    if (!ser)
        return;
    const int n = ser->n_frames;
    i = std::clamp(i, 0, std::max(0, n - 1));
    cur_idx = i;
    _frame_qimg = widgets::to_qimage(sources::autostretch(ser->get_frame(i)));
    const bool discarded = bad && static_cast<std::size_t>(i) < bad->size() && (*bad)[static_cast<std::size_t>(i)];
    if (btn_discard) {
        const QSignalBlocker b(btn_discard);
        btn_discard->setChecked(discarded);
    }
    lbl_frame->setText(frame_text(i, n, quality, bad, bad_manual));
    if (_mode == QLatin1String("frame"))
        refresh_view();
    _update_plots();
}

void MainWindow::jump_to(bool best)
{
    if (!quality || quality->empty())
        return;
    const auto& q = *quality;
    // First index on ties, as both algorithms return.
    const auto it = best ? std::max_element(q.begin(), q.end()) : std::min_element(q.begin(), q.end());
    frame_slider->setValue(static_cast<int>(it - q.begin()));
}

void MainWindow::_recompute_quality()
{
    if (!quality_raw)
        return;
    const std::size_t n = quality_raw->size();
    std::vector<bool> mask = discard_mask(n, bad_auto, chk_auto_bad && chk_auto_bad->isChecked(), bad_manual);
    std::vector<double> q = *quality_raw;
    for (std::size_t k = 0; k < n; ++k)
        if (mask[k])
            q[k] = 0.0;
    bad = std::move(mask);
    quality = std::move(q);
}

void MainWindow::_auto_bad_toggled(bool)
{
    if (!quality_raw)
        return;
    _recompute_quality();
    update_selection();
    show_frame(cur_idx);
}

void MainWindow::toggle_discard_current()
{
    if (!quality_raw) {
        _status(QStringLiteral("Analiza primero la calidad para poder descartar fotogramas."));
        btn_discard->setChecked(false);
        return;
    }
    const int i = cur_idx;
    const auto ui = static_cast<std::size_t>(i);
    const bool flagged = bad && ui < bad->size() && (*bad)[ui];
    if (flagged && !bad_manual.count(i)) {
        // Discarded by its automatic flag alone: give it back by clearing the flag.
        if (bad_auto && ui < bad_auto->size()) {
            std::vector<bool> copy = *bad_auto;
            copy[ui] = false;
            bad_auto = std::move(copy);
        }
    } else if (bad_manual.count(i)) {
        bad_manual.erase(i);
    } else {
        bad_manual.insert(i);
    }
    _recompute_quality();
    update_selection();
    show_frame(i);
}

}  // namespace brennic::mainwindow
