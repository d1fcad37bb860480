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

void MainWindow::_pct_changed(int v)
{
    const int n = work.ser ? work.ser->n_frames : 1;
    {
        const QSignalBlocker b(quality.sel_cnt);
        quality.sel_cnt->setValue(count_from_pct(n, v));
    }
    update_selection();
}

void MainWindow::_cnt_changed(int k)
{
    const int n = work.ser ? work.ser->n_frames : 1;
    {
        const QSignalBlocker b(quality.sel_pct);
        quality.sel_pct->setValue(pct_from_count(n, k));
    }
    update_selection();
}

void MainWindow::update_selection()
{
    const int n = work.ser ? work.ser->n_frames : 0;
    if (!work.quality) {
        quality.sel_lbl->setText(n != 0 ? QString::number(n) + QStringLiteral(" fotogramas. Analiza la calidad para poder seleccionar.")
                                : QString());
    } else {
        const auto nb = work.bad ? std::count(work.bad->begin(), work.bad->end(), true) : 0;
        const auto total = static_cast<long long>(work.quality->size());
        const long long ng = total - nb;
        QString text = QStringLiteral("Se usarán ") + QString::number(std::min<long long>(quality.sel_cnt->value(), ng)) +
                       QStringLiteral(" de ") + QString::number(total) + QStringLiteral(".");
        if (nb != 0)
            text += QStringLiteral(" Descartados: ") + QString::number(nb) + QStringLiteral(".");
        quality.sel_lbl->setText(text);
    }
    _update_plots();
    if (quality.btn_stack)
        _update_stack_enabled();
}

void MainWindow::_update_plots()
{
    const int k = quality.sel_cnt ? quality.sel_cnt->value() : 1;
    const std::vector<double> q = work.quality ? *work.quality : std::vector<double>{};
    if (quality.plot_time)
        quality.plot_time->set_data(q, k, video.cur_idx);
    if (quality.plot_sorted)
        quality.plot_sorted->set_data(q, k, video.cur_idx);
}

std::optional<std::vector<int>> MainWindow::selected_best_first() const
{
    if (!work.quality)
        return std::nullopt;
    return best_first(*work.quality, work.bad, quality.sel_cnt ? quality.sel_cnt->value() : 1);
}

}  // namespace brennic::mainwindow
