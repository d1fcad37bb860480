// Grid placement over the detected disc, its spin boxes, the solar angles
// of the observation time and the image scale.
#include "annotation/annotator_page.h"

#include "annotation/grid_item.h"
#include "annotation/view.h"

#include <QDateEdit>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimeEdit>
#include <QTimer>

#include <algorithm>

namespace brennic::annotation {

// Places the heliographic grid on the solar disc, keeps its spin boxes in step and derives the
// scale for measuring. Date and time lead through _calc_instant and _calc_pbl to the angles in
// pbl, which _apply_pbl_to_grid hands to the grid and the spin boxes. Scene lengths are image
// pixels divided by scene->k, and the radius box shows pixels. While _sync is set, the page is
// changing its own controls and the slots must do nothing. Spin and angle changes are committed
// through _timer, so a burst of them becomes one undo step.
void AnnotatorPage::_toggle_grid(bool on)
{
    if (_sync)
        return;
    if (!_ready()) {
        if (on) {
            _sync = true;
            // The press is taken back under _sync, so that unchecking does not count as a request
            // to remove a grid.
            btn_grid->setChecked(false);
            _sync = false;
        }
        return;
    }
    if (on) {
        // This can wait: _base_disc blocks until the background fit has finished.
        const auto [cx, cy, R, found] = _disc_in_design();
        GridItem* g = scene->add_grid(cx, cy, R);
        g->set_adjust(true);
        // Also starts the timer, but its later commit finds the state already recorded below and
        // adds no second undo step.
        _apply_pbl_to_grid();
        emit status(found ? QStringLiteral("Malla ajustada al disco detectado: revísala y pulsa «Fijar la malla».")
                          : QStringLiteral("No se ha detectado el disco: ajusta la malla a mano y pulsa «Fijar la "
                                           "malla»."));
    } else {
        scene->remove_grid();
        emit status(QStringLiteral("Malla retirada."));
    }
    commit();
}

// Returns centre, radius and whether a disc was found, in scene units. With k = 2, a disc at (800,
// 600) of radius 500 pixels gives (400, 300) and 250. A zone is not searched, and without a disc
// the grid starts at the image centre with a fixed radius.
std::tuple<double, double, double, bool> AnnotatorPage::_disc_in_design()
{
    if (!base_float.empty() && !zone) {
        if (const auto d = _base_disc()) {
            const double k = scene->k;
            return {d->cx / k, d->cy / k, d->R / k, true};
        }
    }
    const QPointF c = scene->img_rect.center();
    return {c.x(), c.y(), 220.0, false};
}

void AnnotatorPage::_auto_fit()
{
    if (!scene->grid)
        return;
    const auto [cx, cy, R, found] = _disc_in_design();
    // A failed fit leaves a grid placed by hand where it is, instead of moving it to the fallback
    // position.
    if (!found) {
        emit status(QStringLiteral("No se ha podido detectar el disco solar."));
        return;
    }
    scene->grid->setPos(cx, cy);
    scene->grid->set_params(R);
    commit();
    emit status(QStringLiteral("Malla ajustada al disco detectado."));
}

void AnnotatorPage::_toggle_adjust(bool on)
{
    if (_sync || !scene->grid)
        return;
    scene->grid->set_adjust(on);
    btn_adjust->setText(on ? QStringLiteral("Fijar la malla") : QStringLiteral("Ajustar"));
    if (!on)
        commit();
    // The status line tells the last step, never a request already done.
    emit status(on ? QStringLiteral("Ajusta la malla arrastrándola y pulsa «Fijar la malla».")
                   : QStringLiteral("Malla fijada: ya puedes añadir regiones y medidas."));
}

// Called before an item is added. It neither commits nor touches the button: the caller's commit
// records both changes as one undo step, and _update_ui then resets the button.
void AnnotatorPage::_fix_grid()
{
    if (scene->grid && scene->grid->adjust)
        scene->grid->set_adjust(false);
}

void AnnotatorPage::_spin_changed(QDoubleSpinBox* from)
{
    if (_sync || !scene->grid)
        return;
    // A value typed into a field stays as typed, through the pauses of the
    // typing too: the grid's reply is not written back into it until the
    // field is left (editingFinished). Steps are not typing.
    const auto* edit = from ? from->findChild<QLineEdit*>() : nullptr;
    // Qt marks the inner line edit as modified while the user types and clears the mark when the
    // box sets its own text, which tells typing from steps.
    if (from)
        _typed_in = edit && edit->isModified() ? from : nullptr;
    _sync = true;
    scene->grid->set_params(sp_rad->value() / scene->k, sp_rot->value(), sp_b0->value());
    _sync = false;
    // Starting a running timer begins its 350 ms again, so the commit comes after the last change.
    _timer->start();
}

void AnnotatorPage::_sync_grid_spins()
{
    GridItem* g = scene->grid;
    if (!g)
        return;
    // The earlier value is put back because this can run while a caller holds _sync; clearing it
    // here would reopen the slots too soon.
    const bool was = _sync;
    _sync = true;
    const std::pair<QDoubleSpinBox*, double> vals[] = {{sp_rad, g->R * scene->k}, {sp_rot, g->rot}, {sp_b0, g->b0}};
    for (const auto& [sp, v] : vals) {
        if (sp == _typed_in)
            continue;
        // A spin box rounds to its decimals; without the block that rounded value could be sent
        // back to the grid as a new setting.
        const QSignalBlocker block(sp);
        sp->setValue(v);
    }
    _sync = was;
}

// Chooses where a new item goes: the last click if it is in view, else one step down and right of
// the previous new item, else the centre of the visible image. The result is kept for the next
// call.
QPointF AnnotatorPage::_new_item_pos()
{
    const QRectF image = scene->img_rect;
    QRectF seen = image;
    double step = 30.0;  // scene units between new items: 30 screen pixels
    if (view) {
        seen = view->mapToScene(view->viewport()->rect()).boundingRect().intersected(image);
        // m11 is the zoom: at 2, the step is 15 scene units, which still shows as 30 pixels.
        if (const double s = view->transform().m11(); s > 0)
            step = 30.0 / s;
    }
    // With no part of the image in view, the item goes to the image's
    // centre and the view follows it.
    const bool none_seen = seen.isEmpty();
    if (none_seen)
        seen = image;
    // Far enough inside that a new box or label starts in view.
    const double m = std::min({40.0, seen.width() / 2, seen.height() / 2});
    const QRectF inner = seen.adjusted(m, m, -m, -m);
    QPointF at = seen.center();
    if (_click && seen.contains(*_click))
        at = *_click;
    else if (_last_new && inner.contains(*_last_new + QPointF(step, step)))
        at = *_last_new + QPointF(step, step);
    // A click places one item; without this, the next ones would pile up on the same spot.
    _click.reset();
    at = QPointF(std::clamp(at.x(), inner.left(), inner.right()), std::clamp(at.y(), inner.top(), inner.bottom()));
    _last_new = at;
    if (none_seen && view)
        view->centerOn(at);
    return at;
}

std::optional<geometry::Instant> AnnotatorPage::_calc_instant() const
{
    const QDate d = de_calc->date();
    const QTime t = te_calc->time();
    if (!d.isValid() || !t.isValid())
        return std::nullopt;
    const geometry::Instant at{d.year(), d.month(), d.day(), t.hour(), t.minute(), 0};
    if (!geometry::is_valid(at))
        return std::nullopt;
    return at;
}

void AnnotatorPage::_calc_pbl()
{
    const auto at = _calc_instant();
    if (!at) {
        // Old angles must not outlive an invalid time, since the grid and the log row read them
        // from pbl.
        pbl.reset();
        return;
    }
    try {
        pbl = geometry::solar_pbl(*at);
    } catch (...) {
        pbl.reset();
        return;
    }
    ed_pos->setText(QString::fromStdString(geometry::format_pbl(pbl->P, pbl->B0, pbl->L0)));
    _apply_pbl_to_grid();
    scene->refresh_dependents();
}

void AnnotatorPage::_calc_from_date_field()
{
    // A date text that does not start with a readable time leaves the controls and the angles as
    // they are.
    const std::optional<geometry::Instant> at = geometry::leading_minute(ed_date->text().toStdString());
    if (!at)
        return;
    {
        const QSignalBlocker b1(de_calc);
        const QSignalBlocker b2(te_calc);
        de_calc->setDate(QDate(at->year, at->month, at->day));
        te_calc->setTime(QTime(at->hour, at->minute));
    }
    // The stored angle text is part of the document and comes back as it was.
    const QString angles = ed_pos->text();
    _calc_pbl();
    ed_pos->setText(angles);
}

void AnnotatorPage::_apply_pbl_to_grid()
{
    if (!scene->grid || !pbl)
        return;
    // The grid turns against the position angle: P = 12.5 gives a rotation of -12.5. No radius is
    // passed.
    scene->grid->set_params(std::nullopt, -pbl->P, pbl->B0);
    _sync_grid_spins();
    _timer->start();
}

// Gives the semidiameter units per scene unit and the kilometres per semidiameter unit. Their
// product is SUN_RADIUS_KM / R, so the date cancels out of lengths in kilometres. The radius comes
// from the zone if there is one, else the grid, else the fitted disc.
std::optional<ScaleInfo> AnnotatorPage::_scale_info()
{
    std::optional<double> R;
    if (zone) {
        if (!zone->R_full || *zone->R_full == 0.0 || !scene->bg)
            return std::nullopt;
        R = *zone->R_full * zone->scale / scene->k;
    } else if (scene->grid) {
        R = scene->grid->R;
    } else {
        // set_zone marks the disc as stale and set_base clears the mark; in between, base_float
        // may still belong to the earlier picture.
        if (!scene->bg || base_float.empty() || _stale_disc)
            return std::nullopt;
        const std::pair<int, int> shape{base_float.rows, base_float.cols};
        // A failed fit is cached too, as an empty radius, so it is not asked for again at this
        // size.
        if (!_disc_cache || _disc_cache->first != shape) {
            const auto d = _base_disc();
            _disc_cache.emplace(shape, d ? std::optional<double>(d->R / scene->k) : std::nullopt);
        }
        R = _disc_cache->second;
        if (!R || *R == 0.0)
            return std::nullopt;
    }
    double semi = 959.63;
    try {
        if (const auto at = _calc_instant())
            semi = geometry::solar_semidiameter(*at);
    } catch (...) {
        semi = 959.63;
    }
    return ScaleInfo{semi / *R, geometry::SUN_RADIUS_KM / semi};
}

bool AnnotatorPage::_need_scale()
{
    if (!_ready())
        return false;
    if (scene->km_per_unit())
        return true;
    emit status(QString::fromUtf8(scene->grid_scale ? NO_SCALE_TEXT : ZONE_NO_SCALE_TEXT));
    return false;
}

}  // namespace brennic::annotation
