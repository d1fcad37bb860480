// How many of the best frames are stacked: the percentage and the count that
// follow each other, the selection text and the two quality plots.
#include "mainwindow/main_window.h"

#include "mainwindow/work_helpers.h"
#include "sources/frame_source.h"
#include "widgets/quality_plot.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>

#include <algorithm>

namespace brennic::mainwindow {

void QualityPage::_pct_changed(int v)
{
    // With no source open, 1 stands in for the frame count.
    const int n = w.work.ser ? w.work.ser->n_frames : 1;
    {
        // Muted so that _cnt_changed does not answer by recomputing the percentage and moving the
        // box being edited. The block ends before update_selection, which reads the new count.
        const QSignalBlocker b(sel_cnt);
        sel_cnt->setValue(count_from_pct(n, v));
    }
    update_selection();
}

void QualityPage::_cnt_changed(int k)
{
    const int n = w.work.ser ? w.work.ser->n_frames : 1;
    {
        const QSignalBlocker b(sel_pct);
        sel_pct->setValue(pct_from_count(n, k));
    }
    update_selection();
}

void QualityPage::update_selection()
{
    const int n = w.work.ser ? w.work.ser->n_frames : 0;
    if (!w.work.quality) {
        sel_lbl->setText(n != 0 ? QString::number(n) + QStringLiteral(" fotogramas. Analiza la calidad para poder seleccionar.")
                                : QString());
    } else {
        const auto nb = w.work.bad ? std::count(w.work.bad->begin(), w.work.bad->end(), true) : 0;
        const auto total = static_cast<long long>(w.work.quality->size());
        const long long ng = total - nb;
        // Bad frames are not used, so the number shown is capped: 1000 frames with 30 bad and a
        // count of 980 read "970 de 1000".
        QString text = QStringLiteral("Se usarán ") + QString::number(std::min<long long>(sel_cnt->value(), ng)) +
                       QStringLiteral(" de ") + QString::number(total) + QStringLiteral(".");
        if (nb != 0)
            text += QStringLiteral(" Descartados: ") + QString::number(nb) + QStringLiteral(".");
        sel_lbl->setText(text);
    }
    _update_plots();
    if (btn_stack)
        w._update_stack_enabled();
}

void QualityPage::_update_plots()
{
    const int k = sel_cnt ? sel_cnt->value() : 1;
    // Without scores the plots are handed an empty list.
    const std::vector<double> q = w.work.quality ? *w.work.quality : std::vector<double>{};
    if (plot_time)
        plot_time->set_data(q, k, w.video.cur_idx);
    if (plot_sorted)
        plot_sorted->set_data(q, k, w.video.cur_idx);
}

// Gives no value before the analysis, which callers can tell from an empty choice. The bad marks
// go to best_first along with the scores.
std::optional<std::vector<int>> QualityPage::selected_best_first() const
{
    if (!w.work.quality)
        return std::nullopt;
    return best_first(*w.work.quality, w.work.bad, sel_cnt ? sel_cnt->value() : 1);
}

}  // namespace brennic::mainwindow
