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

// Builds the left panel with steps, pages and navigation, then the image side with the frame bar,
// then the status bar. The order matters: the pages come first because the right side connects to
// objects they create, such as the time plot and the annotation scene, and the panel's start width
// is measured from them.
void MainWindow::_build_ui()
{
    frame.splitter = new QSplitter;
    setCentralWidget(frame.splitter);

    frame.panel = new QWidget;
    auto* pl = new QVBoxLayout(frame.panel);
    pl->setContentsMargins(10, 8, 10, 8);

    auto* steps_row = new QHBoxLayout;
    steps_row->setSpacing(2);
    // Exclusive, so checking one step unchecks the one before.
    auto* step_group = new QButtonGroup(this);
    step_group->setExclusive(true);
    for (int i = 0; i < static_cast<int>(STEP_NAMES.size()); ++i) {
        auto* b = new QPushButton(QString::fromUtf8(STEP_NAMES[static_cast<std::size_t>(i)]));
        b->setObjectName(QStringLiteral("step"));
        b->setCheckable(true);
        b->setCursor(Qt::PointingHandCursor);
        // i is copied into the slot, so each button keeps its own step number.
        connect(b, &QPushButton::clicked, this, _slot([this, i] { go_step(i); }));
        step_group->addButton(b);
        steps_row->addWidget(b);
        frame.step_btns.push_back(b);
    }
    pl->addLayout(steps_row);

    frame.pages = new QStackedWidget;
    pl->addWidget(frame.pages, 1);
    // Pages are added in step order. The step buttons pass their index to go_step and the
    // navigation buttons pass the page index plus or minus one, so a page's position here has to
    // equal its position in STEP_NAMES.
    frame.pages->addWidget(video._page_video());
    frame.pages->addWidget(quality._page_quality());
    frame.pages->addWidget(proc._page_process());
    // The page receives plain pointers to the settings and the dialogs, both held by the window,
    // which must keep them for as long as the page uses them.
    annotation.annot = new annotation::AnnotatorPage(&settings, dialogs.get());
    connect(annotation.annot, &annotation::AnnotatorPage::status, this,
            [this](const QString& text) { _guard([&] { _status(text); }); });
    frame.pages->addWidget(annotation.annot);
    frame.pages->addWidget(save._page_save());

    frame.btn_back = widgets::ghost(new QPushButton(QStringLiteral("←  Atrás")));
    frame.btn_next = new QPushButton(QStringLiteral("Siguiente  →"));
    frame.btn_next->setProperty("next", true);
    frame.btn_next->setCursor(Qt::PointingHandCursor);
    // Both buttons go through go_step, like the step buttons, instead of turning the stack
    // themselves, so a step is changed in one way only.
    connect(frame.btn_back, &QPushButton::clicked, this, _slot([this] { go_step(frame.pages->currentIndex() - 1); }));
    connect(frame.btn_next, &QPushButton::clicked, this, _slot([this] { go_step(frame.pages->currentIndex() + 1); }));
    auto* nav = new QHBoxLayout;
    nav->addWidget(frame.btn_back);
    nav->addStretch(1);
    nav->addWidget(frame.btn_next);
    pl->addLayout(nav);

    // The splitter cannot make the visible panel narrower than 420 or wider than 560;
    // _panel_start_width stays within the same limits.
    frame.panel->setMinimumWidth(420);
    frame.panel->setMaximumWidth(560);

    auto* right = new QWidget;
    auto* rl = new QVBoxLayout(right);
    rl->setContentsMargins(6, 6, 6, 4);
    // The view bar is built before frame.view and the view stack exist, so its builder must not
    // use them directly, only from slots that run later.
    rl->addLayout(frame._build_view_bar());

    frame.view = new widgets::ImageView;
    // The view's signals carry arguments, so these handlers are lambdas that take them and call
    // _guard themselves, where the buttons use _slot.
    connect(frame.view, &widgets::ImageView::roiChanged, this,
            [this](std::optional<widgets::RegionRect> r) { _guard([&] { quality._on_roi(r); }); });
    connect(frame.view, &widgets::ImageView::limbClicked, this,
            [this](double x, double y) { _guard([&] { quality._limb_click(x, y); }); });
    connect(frame.view, &widgets::ImageView::zoomChanged, this,
            [this](double s) { _guard([&] { frame._on_zoom(s, frame.view); }); });

    // The view draws the scene owned by the annotation page, so the page has to exist first; it is
    // then told which view shows it.
    annotation.annot_view = new annotation::AnnotView(annotation.annot->scene);
    annotation.annot->set_view(annotation.annot_view);
    // _on_zoom also gets the view that sent the signal, since several views report their zoom to
    // the same method.
    connect(annotation.annot_view, &annotation::AnnotView::zoomChanged, this,
            [this](double s) { _guard([&] { frame._on_zoom(s, annotation.annot_view); }); });

    frame.view_stack = new QStackedWidget;
    // The stack's indexes follow this order: 0 the image view, 1 the annotation view, 2 the save
    // preview.
    frame.view_stack->addWidget(frame.view);
    frame.view_stack->addWidget(annotation.annot_view);
    frame.save_preview = new widgets::SavePreview;
    // Only the left view of the preview reports its zoom. The pointer is copied into the handler
    // as the sender's identity.
    QObject* left = frame.save_preview->left;
    connect(frame.save_preview->left, &widgets::ImageView::zoomChanged, this,
            [this, left](double s) { _guard([&] { frame._on_zoom(s, left); }); });
    frame.view_stack->addWidget(frame.save_preview);
    rl->addWidget(frame.view_stack, 1);

    video.frame_bar = new QWidget;
    auto* fl = new QHBoxLayout(video.frame_bar);
    fl->setContentsMargins(0, 0, 0, 0);
    video.frame_slider = new QSlider(Qt::Horizontal);
    // Every change of the slider's value leads to show_frame, whether by hand, from the plot or
    // from jump_to. Setting the value it already has emits nothing.
    connect(video.frame_slider, &QSlider::valueChanged, this, [this](int v) { _guard([&] { video.show_frame(v); }); });
    // A click in the time plot moves the slider, which shows that frame.
    if (quality.plot_time)
        connect(quality.plot_time, &widgets::QualityPlot::clicked, video.frame_slider, &QSlider::setValue);
    video.lbl_frame = new QLabel;
    video.lbl_frame->setTextFormat(Qt::PlainText);
    // With this minimum, short texts of differing length do not make the slider next to it change
    // size from frame to frame.
    video.lbl_frame->setMinimumWidth(260);
    auto* b_best = new QPushButton(QStringLiteral("Mejor"));
    b_best->setToolTip(QStringLiteral("Salta al fotograma de mayor calidad"));
    auto* b_worst = new QPushButton(QStringLiteral("Peor"));
    b_worst->setToolTip(QStringLiteral("Salta al fotograma de menor calidad"));
    connect(b_best, &QPushButton::clicked, this, _slot([this] { video.jump_to(true); }));
    connect(b_worst, &QPushButton::clicked, this, _slot([this] { video.jump_to(false); }));
    video.btn_discard = new QPushButton(QStringLiteral("Descartar"));
    // A checkable button flips itself before clicked arrives; toggle_discard_current then sets it
    // to the frame's real state.
    video.btn_discard->setCheckable(true);
    video.btn_discard->setToolTip(
        QStringLiteral("Descarta este fotograma del apilado (p. ej. un error de transmisión). Vuelve a pulsar para "
                       "recuperarlo. Hace falta haber analizado la calidad."));
    connect(video.btn_discard, &QPushButton::clicked, this, _slot([this] { video.toggle_discard_current(); }));
    fl->addWidget(video.frame_slider, 1);
    fl->addWidget(video.lbl_frame);
    fl->addWidget(b_best);
    fl->addWidget(b_worst);
    fl->addWidget(video.btn_discard);
    rl->addWidget(video.frame_bar);
    video.frame_bar->hide();

    frame.splitter->addWidget(frame.panel);
    frame.splitter->addWidget(right);
    // When the window grows, the extra width goes to the image side and the panel keeps its size.
    frame.splitter->setStretchFactor(0, 0);
    frame.splitter->setStretchFactor(1, 1);
    // Must come after the pages have been added, because the start width is computed from their
    // contents.
    frame.splitter->setSizes({frame._panel_start_width(), 950});
    // The image side cannot be dragged shut; the panel can.
    frame.splitter->setCollapsible(1, false);

    // Status texts carry file names and header fields: plain text, elided
    // to the room the permanent widgets leave.
    frame.status_lbl = new widgets::ElidedLabel;
    frame.pbar = new QProgressBar;
    // The bar counts in thousandths, the same range the heavy call puts back when it ends: 30 of
    // 120 items show as 250.
    frame.pbar->setRange(0, 1000);
    frame.pbar->setFixedWidth(260);
    frame.pbar->setTextVisible(false);
    frame.btn_stop = new QPushButton(QStringLiteral("Parar"));
    frame.btn_stop->setProperty("stop", true);
    // Only sets the flag: the job ends through its own path.
    connect(frame.btn_stop, &QPushButton::clicked, this, [this] { cancel.set(); });
    // There is nothing to stop before a job starts.
    frame.btn_stop->setEnabled(false);
    statusBar()->addWidget(frame.status_lbl, 1);
    // Permanent widgets sit at the right in the order they are added: bar, busy label, stop
    // button, brand. The status label takes the remaining width through its stretch of 1.
    statusBar()->addPermanentWidget(frame.pbar);

    frame.busy_lbl = new QLabel;
    frame.busy_lbl->setStyleSheet(QStringLiteral("color: #f0a030; padding: 0 6px;"));
    // A hidden label takes no room, so the status text has that width until the busy notice is
    // shown.
    frame.busy_lbl->hide();
    statusBar()->addPermanentWidget(frame.busy_lbl);
    statusBar()->addPermanentWidget(frame.btn_stop);

    auto* brand = new QLabel(QString::fromStdString(APP_ORG + " · " + APP_ORG_CODE));
    brand->setStyleSheet(QStringLiteral("color: #8c8e96; font-size: 11px; padding: 0 8px;"));
    brand->setToolTip(QString::fromStdString(APP_NAME + " es una aplicación del " + APP_ORG));
    statusBar()->addPermanentWidget(brand);
}

// 450 px, or more (up to the panel's 560) where the desktop's fonts make a
// page wider: a page never scrolls sideways, so it would be cut off.
int WindowFrame::_panel_start_width() const
{
    int need = 450;
    const QMargins m = panel->layout()->contentsMargins();
    // Only pages that are scroll areas with content are measured; others do not affect the width.
    // The scroll bar and the panel's side margins count too: a page needing 480 with a 14 px bar
    // and margins of 10 and 10 asks for 514.
    for (int i = 0; i < pages->count(); ++i)
        if (auto* area = qobject_cast<QScrollArea*>(pages->widget(i)); area && area->widget())
            need = std::max(need, area->widget()->minimumSizeHint().width() +
                                      area->verticalScrollBar()->sizeHint().width() + m.left() + m.right());
    // A need of 514 is kept, while one of 594 is cut to 560, the panel's maximum width.
    return std::min(need, 560);
}

}  // namespace brennic::mainwindow
