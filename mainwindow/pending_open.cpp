// Stand-ins for the quality page and the frame selection until their slice
// lands: only the controls the stacking, calibration and zone slices use.
#include "mainwindow/main_window.h"

#include "widgets/collapsible_box.h"
#include "widgets/helpers.h"

#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <numeric>

namespace brennic::mainwindow {

// Builds a reduced quality page and works out which frames are to be used. The page stores its
// controls in members, and the selection later reads the count box among them, together with the
// scores in quality and the marks in bad. The selection changes none of these, so it can be asked
// for again after a change in any of them.
QWidget* MainWindow::_page_quality()
{
    auto* w = new QWidget;
    auto* l = new QVBoxLayout(w);
    l->addWidget(_calibration_box());
    btn_quality = widgets::primary(new QPushButton(QStringLiteral("Analizar la calidad")));
    l->addWidget(btn_quality);
    opt_quality = new widgets::CollapsibleBox(QStringLiteral("Opciones de análisis"), false);
    btn_roi = new QPushButton(QStringLiteral("Dibujar una zona de análisis"));
    btn_roi->setCheckable(true);
    btn_roi_clear = widgets::ghost(new QPushButton(QStringLiteral("Limpiar")));
    btn_roi_clear->setEnabled(false);
    opt_quality->body_lay->addWidget(btn_roi);
    opt_quality->body_lay->addWidget(btn_roi_clear);
    connect(btn_roi, &QPushButton::toggled, this, [this](bool on) { _guard([&] { _toggle_roi_tool(on); }); });
    connect(btn_roi_clear, &QPushButton::clicked, this, _slot([this] { clear_roi(); }));
    l->addWidget(opt_quality);
    sel_cnt = new QSpinBox;
    sel_cnt->setRange(1, 1);
    sel_cnt->setValue(1);
    l->addWidget(sel_cnt);
    _stack_section(l);
    l->addStretch(1);
    return widgets::scrollable(w);
}

// Returns frame indexes, best first. With scores {3, 9, 9, 5}, frame 1 marked bad and a count of
// 2, the order 1, 2, 3, 0 loses frame 1 and is cut to 2, 3.
std::optional<std::vector<int>> MainWindow::selected_best_first() const
{
    if (!quality)
        return std::nullopt;
    const auto& q = *quality;
    const int n = static_cast<int>(q.size());
    // max(n, 1) keeps the upper limit from falling below the lower one, which std::clamp does not
    // allow; with no scores k is 1 and the list stays empty.
    const int k = std::clamp(sel_cnt ? sel_cnt->value() : 1, 1, std::max(n, 1));
    std::vector<int> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    // The stable sort leaves frames with equal scores in recording order, so the result is
    // repeatable.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return q[a] > q[b]; });
    if (bad) {
        std::vector<int> good;
        // Frames past the end of bad count as good. If nothing is left, the unfiltered order is
        // kept.
        for (int i : order)
            if (i >= static_cast<int>(bad->size()) || !(*bad)[static_cast<std::size_t>(i)])
                good.push_back(i);
        if (!good.empty())
            order = std::move(good);
    }
    // Cutting after the filter lets the next best frames take the places of the bad ones.
    if (static_cast<int>(order.size()) > k)
        order.resize(static_cast<std::size_t>(k));
    return order;
}

}  // namespace brennic::mainwindow
