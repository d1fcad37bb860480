// The annotator page: construction, the main window's entry points and the
// undo history with the refresh of every control.
#include "annotation/annotator_page.h"

#include "annotation/grid_item.h"
#include "annotation/scale_bar_item.h"
#include "annotation/view.h"
#include "geometry/disc_fit.h"
#include "widgets/dialogs.h"
#include "widgets/helpers.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QKeySequence>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QShortcut>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace brennic::annotation {

namespace {

widgets::Dialogs& real_dialogs()
{
    static widgets::Dialogs d;
    return d;
}

}  // namespace

AnnotatorPage::AnnotatorPage(QSettings* settings_, widgets::Dialogs* dialogs_)
    : QWidget(nullptr), settings(settings_), dialogs(dialogs_ ? dialogs_ : &real_dialogs())
{
    scene = new AnnotScene(this);
    scene->stamp_cb = [this] { return _stamp_lines(); };
    scene->scale_cb = [this] { return _scale_info(); };
    _timer = new QTimer(this);
    _timer->setSingleShot(true);
    _timer->setInterval(350);
    connect(_timer, &QTimer::timeout, this, [this] { commit(); });
    _build();
    connect(scene, &AnnotScene::committed, this, [this] { commit(); });
    connect(scene, &AnnotScene::editRequested, this, [this](Annotation* a) { edit_annotation(a); });
    connect(scene, &AnnotScene::gridChanged, this, [this] { _sync_grid_spins(); });
    connect(scene, &QGraphicsScene::selectionChanged, this, [this] { _sel_changed(); });
    const auto shortcut = [this](const char* keys, void (AnnotatorPage::*fn)()) {
        auto* s = new QShortcut(QKeySequence(QString::fromLatin1(keys)), this);
        s->setContext(Qt::WindowShortcut);
        connect(s, &QShortcut::activated, this, fn);
    };
    shortcut("Ctrl+Z", &AnnotatorPage::undo);
    shortcut("Ctrl+Y", &AnnotatorPage::redo);
    shortcut("Ctrl+Shift+Z", &AnnotatorPage::redo);
    _update_ui();
}

AnnotatorPage::~AnnotatorPage()
{
    // The fits read base_float; let them finish before anything goes.
    if (_fit.valid())
        _fit.wait();
    for (auto& f : _old_fits)
        f.wait();
    // Items call back into the page while the scene dies.
    scene->stamp_cb = [] { return QStringList{QString()}; };
    scene->scale_cb = []() -> std::optional<ScaleInfo> { return std::nullopt; };
    disconnect(scene, nullptr, this, nullptr);
}

void AnnotatorPage::_build()
{
    auto* lay = new QVBoxLayout(this);
    lay->addWidget(widgets::title_label(QStringLiteral("Anotación")));
    lay->addWidget(widgets::hint_label(
        QStringLiteral("Marca regiones activas, añade la malla heliográfica, mide y pon el sello de datos. "
                       "Se dibuja sobre la imagen procesada, que no se modifica.")));
    wolf_lbl = new QLabel(QStringLiteral("W = 0"));
    wolf_lbl->setAlignment(Qt::AlignCenter);
    wolf_lbl->setStyleSheet(QStringLiteral(
        "QLabel { color: #f2a33a; font-size: 17px; font-weight: 700; background: #2a2015; "
        "border: 1px dashed #f2a33a; border-radius: 6px; padding: 6px; }"));
    wolf_lbl->setToolTip(QStringLiteral("Número de Wolf: W = 10·g + f  (g = grupos, f = manchas)"));
    lay->addWidget(wolf_lbl);
    auto* tabs = new QTabWidget;
    tabs->addTab(widgets::scrollable(_tab_tools()), QStringLiteral("Herramientas"));
    tabs->addTab(widgets::scrollable(_tab_data()), QStringLiteral("Datos de la sesión"));
    lay->addWidget(tabs, 1);
    for (QWidget* tool : std::initializer_list<QWidget*>{btn_line, btn_area, cb_area, btn_earth})
        _tool_tips.insert(tool, tool->toolTip());
}

void AnnotatorPage::set_view(AnnotView* v)
{
    view = v;
    connect(v, &AnnotView::deleteRequested, this, [this] { delete_selected(); });
    connect(v, &AnnotView::addRequested, this, [this] { add_region(); });
    v->viewport()->installEventFilter(this);
}

bool AnnotatorPage::eventFilter(QObject* watched, QEvent* event)
{
    // The type first: the view's own teardown sends events through here
    // while it is no longer a view.
    if (event->type() == QEvent::MouseButtonPress && view && watched == view->viewport()) {
        const auto* e = static_cast<QMouseEvent*>(event);
        const QPointF at = view->mapToScene(e->position().toPoint());
        if (e->button() == Qt::LeftButton && scene->img_rect.contains(at))
            _click = at;
    }
    return QWidget::eventFilter(watched, event);
}

bool AnnotatorPage::starts_new(QSize size) const
{
    return !scene->bg || scene->bg->size() != size;
}

void AnnotatorPage::_start_fit()
{
    if (_fit.valid()) {
        _old_fits.push_back(std::move(_fit));
        std::erase_if(_old_fits, [](const auto& f) {
            return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
    }
    _fit = {};
    if (base_float.empty())
        return;
    ++_fits_started;
    const cv::Mat img = base_float;  // header only: the pixels are not written while kept
    _fit = std::async(std::launch::async, [img]() -> std::optional<geometry::Disc> {
               try {
                   return geometry::fit_disc_checked(img);
               } catch (...) {
                   return std::nullopt;
               }
           }).share();
}

std::optional<geometry::Disc> AnnotatorPage::_base_disc()
{
    if (base_float.empty())
        return std::nullopt;
    if (!_fit.valid())
        _start_fit();
    return _fit.get();
}

void AnnotatorPage::set_base(const QImage& qimg, const cv::Mat& img, std::optional<WorkDisc> work)
{
    base_float = img;
    // The work's disc may change without the size (a limb marked by hand):
    // the radius found for this size no longer holds then.
    if (_stale_disc || work) {
        _stale_disc = false;
        _disc_cache.reset();
    }
    const bool same = !starts_new(qimg.size());
    // Every background brings its own pixels: its disc is the work's when
    // given, else fitted anew in the background, unless a zone shows no
    // whole disc anyway.
    if (_fit.valid())
        _old_fits.push_back(std::move(_fit));
    _fit = {};
    if (work) {
        std::promise<std::optional<geometry::Disc>> known;
        known.set_value(work->disc);
        _fit = known.get_future().share();
    } else if (!zone) {
        _start_fit();
    }
    if (same) {
        scene->set_base(qimg);
        scene->refresh_dependents();
        _update_measure_buttons();
        if (view)
            view->fit_view();
        return;
    }
    scene->from_state(EMPTY_STATE());
    scene->set_base(qimg);
    scene->set_stamp(true);
    _hist.clear();
    _hi = -1;
    commit();
    mark_saved();
    if (view)
        view->fit_view();
}

void AnnotatorPage::set_zone(std::optional<ZoneScale> z)
{
    zone = z;
    // On a zone only its full-disc radius is a scale: a grid there has no
    // known radius.
    scene->grid_scale = !z || (z->R_full && *z->R_full != 0.0);
    _disc_cache.reset();
    _stale_disc = true;
    scene->refresh_dependents();
    _update_measure_buttons();
}

void AnnotatorPage::reset()
{
    scene->from_state(EMPTY_STATE());
    _saved_sig.reset();
    scene->bg.reset();
    if (_fit.valid())
        _old_fits.push_back(std::move(_fit));
    _fit = {};
    base_float = cv::Mat();
    // The next image may have the same size but another disc: nothing found
    // on this one may stand for it.
    _disc_cache.reset();
    _stale_disc = false;
    // Nor may its time: a next image without one starts from the clock.
    _time_to_now();
    _hist.clear();
    _hi = -1;
    _update_ui();
}

QImage AnnotatorPage::render_overlay(int w, int h)
{
    return scene->render_overlay(w, h);
}

std::string AnnotatorPage::_state_sig() const
{
    // Canonical text: keys sorted, so equal states give equal texts.
    return nlohmann::json::parse(scene->to_state().dump()).dump();
}

void AnnotatorPage::mark_saved()
{
    if (scene->bg)
        _saved_sig = _state_sig();
    else
        _saved_sig.reset();
}

bool AnnotatorPage::is_dirty() const
{
    return scene->bg && _saved_sig && _state_sig() != *_saved_sig;
}

bool AnnotatorPage::_ready()
{
    if (!scene->bg) {
        emit status(QStringLiteral("Aún no hay ninguna imagen para anotar."));
        return false;
    }
    return true;
}

void AnnotatorPage::commit()
{
    // The history keeps exact states: an undo must not round what it restores.
    std::string sig = scene->to_state(true).dump();
    if (!(_hi >= 0 && _hist[static_cast<std::size_t>(_hi)] == sig)) {
        _hist.resize(static_cast<std::size_t>(_hi + 1));
        _hist.push_back(std::move(sig));
        if (static_cast<int>(_hist.size()) > HIST_MAX)
            _hist.erase(_hist.begin());
        _hi = static_cast<int>(_hist.size()) - 1;
    }
    _update_ui();
}

void AnnotatorPage::_restore(int i)
{
    _timer->stop();
    scene->from_state(parse_json(_hist.at(static_cast<std::size_t>(i))));
    _update_ui();
}

void AnnotatorPage::undo()
{
    if (_hi > 0) {
        --_hi;
        _restore(_hi);
        emit status(QStringLiteral("Deshecho el último cambio de la anotación."));
    }
}

void AnnotatorPage::redo()
{
    if (_hi < static_cast<int>(_hist.size()) - 1) {
        ++_hi;
        _restore(_hi);
        emit status(QStringLiteral("Rehecho el cambio de la anotación."));
    }
}

void AnnotatorPage::_update_ui()
{
    const bool has_g = scene->grid != nullptr;
    grid_tools->setVisible(has_g);
    btn_del->setEnabled(!scene->selectedItems().isEmpty());
    _sync = true;
    btn_grid->setChecked(has_g);
    btn_grid->setText(has_g ? QStringLiteral("Retirar la malla") : QStringLiteral("Mostrar la malla"));
    const bool adj = has_g && scene->grid->adjust;
    btn_adjust->setChecked(adj);
    btn_adjust->setText(adj ? QStringLiteral("Fijar la malla") : QStringLiteral("Ajustar"));
    for (QWidget* w : std::initializer_list<QWidget*>{btn_adjust, btn_fit, sp_rad, sp_rot, sp_b0})
        w->setEnabled(has_g);
    _update_measure_buttons();
    chk_stamp->setChecked(scene->stamp != nullptr);
    chk_scale->setChecked(scene->scalebar != nullptr);
    if (scene->scalebar)
        cb_scale->setCurrentIndex(scene->scalebar->mode);
    _sync = false;
    _sync_grid_spins();
    _refresh_list();
    const WolfNumber w = scene->wolf();
    wolf_lbl->setText(QStringLiteral("W = %1    (%2 g, %3 f)").arg(w.wolf).arg(w.groups).arg(w.spots));
    scene->refresh_stamp();
    btn_undo->setEnabled(_hi > 0);
    btn_redo->setEnabled(_hi < static_cast<int>(_hist.size()) - 1);
}

void AnnotatorPage::_update_measure_buttons()
{
    bool can = false;
    if (scene->bg) {
        try {
            can = scene->km_per_unit().has_value();
        } catch (...) {
            can = scene->grid != nullptr;
        }
    }
    // The Earth is drawn to the measures' scale, so it needs one too.
    const bool earth = can && scene->grid != nullptr;
    const std::pair<QWidget*, bool> tools[] = {{btn_line, can}, {btn_area, can}, {cb_area, can}, {btn_earth, earth}};
    const char* why = scene->grid_scale ? NO_SCALE_TEXT : ZONE_NO_SCALE_TEXT;
    for (const auto& [tool, on] : tools) {
        tool->setEnabled(on);
        // A tool held back by the missing scale says so; its own help returns with the scale.
        const bool no_scale = !on && scene->bg && (tool != btn_earth || scene->grid);
        tool->setToolTip(no_scale ? QString::fromUtf8(why) : _tool_tips.value(tool));
    }
}

}  // namespace brennic::annotation
