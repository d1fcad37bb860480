/*
 * Holds a segment as the item position for the first end plus the offset d for the second, so
 * moving the item shifts both ends and keeps the length. Geometry changes go through _changed,
 * which rebuilds the caption and marks the scene dirty. A handle drag runs from mousePressEvent,
 * which stores the grabbed end in _drag, through mouseMoveEvent, until _end_drag clears it.
 */
#include "annotation/drawing.h"
#include "annotation/measures.h"
#include "core/numeric.h"
#include "core/text.h"

#include <QCursor>
#include <QGraphicsSceneHoverEvent>
#include <QGraphicsSceneMouseEvent>
#include <QPainter>
#include <QPainterPathStroker>

#include <cmath>
#include <numbers>

namespace brennic::annotation {

LineMeasure::LineMeasure(double x1, double y1, double x2, double y2) : d(x2 - x1, y2 - y1)
{
    // `d` first: the position change already refreshes the caption.
    setPos(x1, y1);
    // A start at (0, 0) equals the default position, so setPos reports no change and the caption
    // has to be built here.
    refresh_caption();
}

double LineMeasure::length() const
{
    return std::hypot(d.x(), d.y());
}

void LineMeasure::set_span(QPointF span)
{
    // Must come before d changes, because boundingRect depends on d and the scene needs the old
    // area to be repainted.
    prepareGeometryChange();
    d = span;
    _changed();
}

void LineMeasure::refresh_caption()
{
    const AnnLang& L = _lang();
    const auto k = km_per_unit();
    if (!k) {
        _set_caption({QString::fromStdString(L["noscale"])});
        return;
    }
    // The kilometres are rounded to a whole number first and the Earth ratio is taken from that,
    // so the two caption lines agree.
    const double km = num::round_half_even(length() * *k);
    _set_caption({QStringLiteral("~") + fmt_int(km) + QStringLiteral(" km"),
                  QStringLiteral("~") + QString::fromStdString(fmt_fixed(km / EARTH_DIAM_KM, 1))
                      + QStringLiteral("x ") + QString::fromStdString(L["earths"])});
}

Json LineMeasure::to_dict(bool exact) const
{
    const auto out = [exact](double v) { return state_number(v, exact); };
    Json j = Json::object();
    j["kind"] = kind;
    j["x1"] = out(pos().x());
    j["y1"] = out(pos().y());
    j["x2"] = out(pos().x() + d.x());
    j["y2"] = out(pos().y() + d.y());
    return j;
}

QRectF LineMeasure::_cap_rect() const
{
    const auto [w, h] = _cap_size();
    const double dx = d.x(), dy = d.y();
    const double n = std::hypot(dx, dy);
    // A segment of nearly zero length has no normal, so this default puts the caption straight
    // below the point.
    double nx = 0.0, ny = 1.0;
    if (n >= 1e-6) {
        nx = -dy / n;
        ny = dx / n;
    }
    // The caption always lies below the line, or right of a vertical one.
    if (ny < -1e-6 || (std::fabs(ny) <= 1e-6 && nx < 0)) {
        nx = -nx;
        ny = -ny;
    }
    // Half the caption's extent along the normal, plus a gap of 8. For a horizontal line and a
    // caption 80 by 28, ext is 0 + 14 + 8 = 22, so the caption's top edge lies 8 units below the
    // line.
    const double ext = std::fabs(nx) * w / 2 + std::fabs(ny) * h / 2 + 8;
    const double cx = dx / 2 + nx * ext;
    const double cy = dy / 2 + ny * ext;
    return QRectF(cx - w / 2, cy - h / 2, w, h);
}

std::optional<int> LineMeasure::_end_at(QPointF p) const
{
    if (!isSelected())
        return std::nullopt;
    // Dividing out the zoom keeps the grab radius constant on screen: at _px = 0.5 it is 4 design
    // units.
    const double r = GRAB * _px;
    if (std::hypot(p.x(), p.y()) <= r)
        return 1;
    if (std::hypot(p.x() - d.x(), p.y() - d.y()) <= r)
        return 2;
    return std::nullopt;
}

QRectF LineMeasure::boundingRect() const
{
    const QRectF seg = QRectF(QPointF(0, 0), d).normalized();
    return seg.adjusted(-MARGIN, -MARGIN, MARGIN, MARGIN)
        .united(_cap_rect().adjusted(-4, -4, 4, 4));
}

QPainterPath LineMeasure::shape() const
{
    QPainterPath line;
    line.moveTo(0, 0);
    line.lineTo(d);
    QPainterPathStroker stroker;
    // The width counts both sides, so a click hits within 7 screen pixels of a selected line and 4
    // of an unselected one. The grab circles are added only when selected, matching _end_at.
    stroker.setWidth((isSelected() ? 14 : 8) * _px);
    QPainterPath path = stroker.createStroke(line);
    if (isSelected()) {
        const double r = GRAB * _px;
        QPainterPath ends;
        ends.addEllipse(QPointF(0, 0), r, r);
        ends.addEllipse(d, r, r);
        path = path.united(ends);
    }
    return path;
}

void LineMeasure::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*)
{
    // Stored for the hit tests and the handle squares, which therefore follow the zoom of the
    // latest paint.
    _px = _lod_px(p);
    QPen pen(COLOR, 1.5);
    pen.setCapStyle(Qt::FlatCap);
    p->setPen(pen);
    p->drawLine(QPointF(0, 0), d);
    const double len = length();
    // The end ticks need a unit direction, which a zero-length segment lacks. Each tick runs 6
    // units to either side, at right angles to the line.
    if (len > 1e-6) {
        const double ux = d.x() / len, uy = d.y() / len, t = 6.0;
        for (const QPointF& e : {QPointF(0, 0), d})
            p->drawLine(QPointF(e.x() + uy * t, e.y() - ux * t), QPointF(e.x() - uy * t, e.y() + ux * t));
    }
    const QRectF cr = _cap_rect();
    _draw_caption(p, cr.x(), cr.y());
    if (isSelected()) {
        _draw_square(p, 0, 0);
        _draw_square(p, d.x(), d.y());
    }
}

void LineMeasure::hoverMoveEvent(QGraphicsSceneHoverEvent* e)
{
    setCursor(_end_at(e->pos()) ? Qt::CrossCursor : Qt::SizeAllCursor);
    MeasureBase::hoverMoveEvent(e);
}

void LineMeasure::mousePressEvent(QGraphicsSceneMouseEvent* e)
{
    if (e->button() == Qt::LeftButton) {
        if (const auto k = _end_at(e->pos())) {
            // Skipping the base handler keeps this press from changing the selection. Since
            // _end_at answers only for a selected item, an end can be grabbed only after the
            // measure has been selected.
            _drag = *k;
            e->accept();
            return;
        }
    }
    MeasureBase::mousePressEvent(e);
}

void LineMeasure::mouseMoveEvent(QGraphicsSceneMouseEvent* e)
{
    if (!_drag) {
        MeasureBase::mouseMoveEvent(e);
        return;
    }
    QPointF p1 = pos();
    QPointF p2 = p1 + d;
    const QPointF fixed = *_drag == 1 ? p2 : p1;
    // Scene coordinates are used because the item's own origin travels with the first end during
    // the drag.
    QPointF moved = e->scenePos();
    if (e->modifiers() & Qt::ShiftModifier) {
        const QPointF v = moved - fixed;
        const double n = std::hypot(v.x(), v.y());
        // Shift snaps the direction from the fixed end but keeps the distance. An offset of (100,
        // 30) has an angle of 16.7 degrees and a length of 104.4; it snaps to 15 degrees and
        // becomes about (100.8, 27.0).
        const double a =
            _snap(std::atan2(v.y(), v.x()) * 180.0 / std::numbers::pi) * std::numbers::pi / 180.0;
        moved = QPointF(fixed.x() + n * std::cos(a), fixed.y() + n * std::sin(a));
    }
    if (*_drag == 1)
        p1 = moved;
    else
        p2 = moved;
    prepareGeometryChange();
    // d is set before setPos, since a position change may refresh the caption at once and would
    // otherwise measure the old span.
    d = p2 - p1;
    setPos(p1);
    // Dragging the second end leaves the position as it was, so no position change would refresh
    // the caption or mark the scene dirty.
    _changed();
}

}  // namespace brennic::annotation
