// The widget tree of the window, built once.
#include "mainwindow/main_window.h"

#include "annotation/annotator_page.h"
#include "annotation/view.h"

#include "core/identity.h"
#include "widgets/elided_label.h"
#include "widgets/helpers.h"
#include "widgets/image_view.h"
#include "widgets/quality_plot.h"
#include "widgets/save_preview.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QVBoxLayout>

#include <algorithm>

namespace brennic::mainwindow {

void MainWindow::_build_ui()
{
    splitter = new QSplitter;
    setCentralWidget(splitter);

    panel = new QWidget;
    auto* pl = new QVBoxLayout(panel);
    pl->setContentsMargins(10, 8, 10, 8);

    auto* steps_row = new QHBoxLayout;
    steps_row->setSpacing(2);
    auto* step_group = new QButtonGroup(this);
    step_group->setExclusive(true);
    for (int i = 0; i < static_cast<int>(STEP_NAMES.size()); ++i) {
        auto* b = new QPushButton(QString::fromUtf8(STEP_NAMES[static_cast<std::size_t>(i)]));
        b->setObjectName(QStringLiteral("step"));
        b->setCheckable(true);
        b->setCursor(Qt::PointingHandCursor);
        connect(b, &QPushButton::clicked, this, _slot([this, i] { go_step(i); }));
        step_group->addButton(b);
        steps_row->addWidget(b);
        step_btns.push_back(b);
    }
    pl->addLayout(steps_row);

    pages = new QStackedWidget;
    pl->addWidget(pages, 1);
    pages->addWidget(_page_video());
    pages->addWidget(_page_quality());
    pages->addWidget(_page_process());
    annot = new annotation::AnnotatorPage(&settings, dialogs.get());
    connect(annot, &annotation::AnnotatorPage::status, this,
            [this](const QString& text) { _guard([&] { _status(text); }); });
    pages->addWidget(annot);
    pages->addWidget(_page_save());

    btn_back = widgets::ghost(new QPushButton(QStringLiteral("←  Atrás")));
    btn_next = new QPushButton(QStringLiteral("Siguiente  →"));
    btn_next->setProperty("next", true);
    btn_next->setCursor(Qt::PointingHandCursor);
    connect(btn_back, &QPushButton::clicked, this, _slot([this] { go_step(pages->currentIndex() - 1); }));
    connect(btn_next, &QPushButton::clicked, this, _slot([this] { go_step(pages->currentIndex() + 1); }));
    auto* nav = new QHBoxLayout;
    nav->addWidget(btn_back);
    nav->addStretch(1);
    nav->addWidget(btn_next);
    pl->addLayout(nav);

    panel->setMinimumWidth(420);
    panel->setMaximumWidth(560);

    auto* right = new QWidget;
    auto* rl = new QVBoxLayout(right);
    rl->setContentsMargins(6, 6, 6, 4);
    rl->addLayout(_build_view_bar());

    view = new widgets::ImageView;
    connect(view, &widgets::ImageView::roiChanged, this,
            [this](std::optional<widgets::RegionRect> r) { _guard([&] { _on_roi(r); }); });
    connect(view, &widgets::ImageView::limbClicked, this,
            [this](double x, double y) { _guard([&] { _limb_click(x, y); }); });
    connect(view, &widgets::ImageView::zoomChanged, this,
            [this](double s) { _guard([&] { _on_zoom(s, view); }); });

    annot_view = new annotation::AnnotView(annot->scene);
    annot->set_view(annot_view);
    connect(annot_view, &annotation::AnnotView::zoomChanged, this,
            [this](double s) { _guard([&] { _on_zoom(s, annot_view); }); });

    view_stack = new QStackedWidget;
    view_stack->addWidget(view);
    view_stack->addWidget(annot_view);
    save_preview = new widgets::SavePreview;
    QObject* left = save_preview->left;
    connect(save_preview->left, &widgets::ImageView::zoomChanged, this,
            [this, left](double s) { _guard([&] { _on_zoom(s, left); }); });
    view_stack->addWidget(save_preview);
    rl->addWidget(view_stack, 1);

    frame_bar = new QWidget;
    auto* fl = new QHBoxLayout(frame_bar);
    fl->setContentsMargins(0, 0, 0, 0);
    frame_slider = new QSlider(Qt::Horizontal);
    connect(frame_slider, &QSlider::valueChanged, this, [this](int v) { _guard([&] { show_frame(v); }); });
    // A click in the time plot moves the slider, which shows that frame.
    if (plot_time)
        connect(plot_time, &widgets::QualityPlot::clicked, frame_slider, &QSlider::setValue);
    lbl_frame = new QLabel;
    lbl_frame->setTextFormat(Qt::PlainText);
    lbl_frame->setMinimumWidth(260);
    auto* b_best = new QPushButton(QStringLiteral("Mejor"));
    b_best->setToolTip(QStringLiteral("Salta al fotograma de mayor calidad"));
    auto* b_worst = new QPushButton(QStringLiteral("Peor"));
    b_worst->setToolTip(QStringLiteral("Salta al fotograma de menor calidad"));
    connect(b_best, &QPushButton::clicked, this, _slot([this] { jump_to(true); }));
    connect(b_worst, &QPushButton::clicked, this, _slot([this] { jump_to(false); }));
    btn_discard = new QPushButton(QStringLiteral("Descartar"));
    btn_discard->setCheckable(true);
    btn_discard->setToolTip(QStringLiteral(
        "Descarta este fotograma del apilado (p. ej. un error de transmisión). Vuelve a pulsar para "
        "recuperarlo. Hace falta haber analizado la calidad."));
    connect(btn_discard, &QPushButton::clicked, this, _slot([this] { toggle_discard_current(); }));
    fl->addWidget(frame_slider, 1);
    fl->addWidget(lbl_frame);
    fl->addWidget(b_best);
    fl->addWidget(b_worst);
    fl->addWidget(btn_discard);
    rl->addWidget(frame_bar);
    frame_bar->hide();

    splitter->addWidget(panel);
    splitter->addWidget(right);
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({_panel_start_width(), 950});
    splitter->setCollapsible(1, false);

    // Status texts carry file names and header fields: plain text, elided
    // to the room the permanent widgets leave.
    status_lbl = new widgets::ElidedLabel;
    pbar = new QProgressBar;
    pbar->setRange(0, 1000);
    pbar->setFixedWidth(260);
    pbar->setTextVisible(false);
    btn_stop = new QPushButton(QStringLiteral("Parar"));
    btn_stop->setProperty("stop", true);
    // Only sets the flag: the job ends through its own path.
    connect(btn_stop, &QPushButton::clicked, this, [this] { cancel.set(); });
    btn_stop->setEnabled(false);
    statusBar()->addWidget(status_lbl, 1);
    statusBar()->addPermanentWidget(pbar);

    busy_lbl = new QLabel;
    busy_lbl->setStyleSheet(QStringLiteral("color: #f0a030; padding: 0 6px;"));
    busy_lbl->hide();
    statusBar()->addPermanentWidget(busy_lbl);
    statusBar()->addPermanentWidget(btn_stop);

    auto* brand = new QLabel(QString::fromStdString(APP_ORG + " · " + APP_ORG_CODE));
    brand->setStyleSheet(QStringLiteral("color: #8c8e96; font-size: 11px; padding: 0 8px;"));
    brand->setToolTip(QString::fromStdString(APP_NAME + " es una aplicación del " + APP_ORG));
    statusBar()->addPermanentWidget(brand);
}

// 450 px, or more (up to the panel's 560) where the desktop's fonts make a
// page wider: a page never scrolls sideways, so it would be cut off.
int MainWindow::_panel_start_width() const
{
    int need = 450;
    const QMargins m = panel->layout()->contentsMargins();
    for (int i = 0; i < pages->count(); ++i)
        if (auto* area = qobject_cast<QScrollArea*>(pages->widget(i)); area && area->widget())
            need = std::max(need, area->widget()->minimumSizeHint().width() +
                                      area->verticalScrollBar()->sizeHint().width() + m.left() + m.right());
    return std::min(need, 560);
}

}  // namespace brennic::mainwindow
