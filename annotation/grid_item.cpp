#include "annotation/grid_item.h"

#include "annotation/drawing.h"
#include "annotation/scene.h"
#include "core/numeric.h"

#include <QCursor>
#include <QGraphicsSceneHoverEvent>
#include <QGraphicsSceneMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace brennic::annotation {

namespace {

AnnotScene* annot_scene(const QGraphicsItem* item)
{
    return qobject_cast<AnnotScene*>(item->scene());
}

// Handles keep 11 screen pixels of reach at any zoom.
constexpr double kReachPx = 11.0;

// The runs of the polyline segments of `path` whose device rows under `tf`
// come within `margin` of [top, bottom), made of the path's own points. The
// stroker outlines each segment and join from its own points, and a row's
// coverage depends only on the outline edges crossing it, so in those rows
// the part strokes exactly as the whole; the cut ends lie beyond the margin.
// A path with curves or closed lines (joined where they close, not capped),
// or one too far out for the rasteriser to take whole, is given back
// unchanged.
QPainterPath rows_part(const QPainterPath& path, const QTransform& tf, double top, double bottom,
                       double margin)
{
    constexpr double kCoordLimit = 30000.0;
    const QRectF dev = tf.mapRect(path.controlPointRect());
    if (!(dev.left() > -kCoordLimit && dev.right() < kCoordLimit && dev.top() > -kCoordLimit
          && dev.bottom() < kCoordLimit))
        return path;
    for (int i = 0, start = 0; i < path.elementCount(); ++i) {
        const bool last = i + 1 == path.elementCount() || path.elementAt(i + 1).isMoveTo();
        if (path.elementAt(i).isMoveTo())
            start = i;
        else if (last && i > start && QPointF(path.elementAt(i)) == QPointF(path.elementAt(start)))
            return path;
    }
    QPainterPath out;
    bool open = false;  // the last segment was kept
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element& e = path.elementAt(i);
        if (e.isMoveTo()) {
            open = false;
            continue;
        }
        if (!e.isLineTo())
            return path;
        const QPainterPath::Element& prev = path.elementAt(i - 1);
        const double y0 = tf.map(QPointF(prev.x, prev.y)).y();
        const double y1 = tf.map(QPointF(e.x, e.y)).y();
        const bool keep = std::max(y0, y1) >= top - margin && std::min(y0, y1) <= bottom + margin;
        if (keep && !open)
            out.moveTo(prev.x, prev.y);
        if (keep)
            out.lineTo(e.x, e.y);
        open = keep;
    }
    // A single segment would reach the engine as a different kind of shape.
    return out.elementCount() > 2 || out.isEmpty() ? out : path;
}

}  // namespace

GridItem::GridItem(double R_, double rot_, double b0_)
    : R(R_), rot(rot_), b0(b0_), _font(annotation::_font(15, true))
{
    setZValue(Z_GRID);
    setFlag(ItemSendsGeometryChanges, true);
    setRotation(rot);
    set_adjust(false);
}

void GridItem::set_adjust(bool on)
{
    adjust = on;
    setFlag(ItemIsMovable, adjust);
    setAcceptedMouseButtons(adjust ? Qt::LeftButton : Qt::NoButton);
    setAcceptHoverEvents(adjust);
    prepareGeometryChange();
    update();
}

void GridItem::set_params(std::optional<double> R_, std::optional<double> rot_,
                          std::optional<double> b0_)
{
    prepareGeometryChange();
    // The smallest radius is 5 image pixels, the radius field's minimum, so
    // a radius typed there reaches the grid unchanged at any image size.
    if (R_) {
        const AnnotScene* sc = annot_scene(this);
        R = std::max(5.0 / (sc ? sc->k : 1.0), *R_);
    }
    if (rot_) {
        double m = std::fmod(*rot_ + 180.0, 360.0);
        if (m < 0.0)
            m += 360.0;
        // fmod of a tiny negative can round up to 360 after the shift.
        if (m >= 360.0)
            m -= 360.0;
        rot = m - 180.0;
        setRotation(rot);
    }
    if (b0_)
        b0 = std::clamp(*b0_, -90.0, 90.0);
    update();
    if (AnnotScene* sc = annot_scene(this))
        sc->grid_changed();
}

std::vector<std::pair<QString, QPointF>> GridItem::_handle_pts() const
{
    return {{QStringLiteral("rot"), QPointF(0.0, -R - 42.0)},
            {QStringLiteral("rad"), QPointF(0.7071 * R, 0.7071 * R)}};
}

const GridPaths& GridItem::_paths()
{
    const std::pair<double, double> key{num::round_to(R, 3), num::round_to(b0, 4)};
    if (!_cache || _cache->first != key)
        _cache.emplace(key, build_grid_paths(R, b0));
    return _cache->second;
}

QRectF GridItem::boundingRect() const
{
    const double m = R + 80.0;
    return QRectF(-m, -m, 2.0 * m, 2.0 * m);
}

QPainterPath GridItem::shape() const
{
    QPainterPath path;
    if (!adjust)
        return path;
    // Winding fill: the radius handle's circle overlaps the disc.
    path.setFillRule(Qt::WindingFill);
    path.addEllipse(QPointF(0.0, 0.0), R, R);
    for (const auto& [key, pt] : _handle_pts())
        path.addEllipse(pt, 10.0 * _px, 10.0 * _px);
    return path;
}

void GridItem::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*)
{
    _px = _lod_px(p);
    const GridPaths& paths = _paths();
    // Every band of a banded render would otherwise outline and rasterise
    // all the lines again.
    const AnnotScene* sc = annot_scene(this);
    const auto part = [&](const QPainterPath& path) {
        if (!sc || !sc->band_rows)
            return path;
        const double margin = 8.0 + 4.0 / _px;  // twice the widest pen, and more
        return rows_part(path, p->combinedTransform(), sc->band_rows->first, sc->band_rows->second,
                         margin);
    };
    p->setBrush(Qt::NoBrush);
    p->setPen(QPen(QColor(255, 255, 255, 80), 1.0));
    p->drawPath(part(paths.thin));
    p->setPen(QPen(QColor(255, 255, 255, 90), 1.8));
    p->drawPath(paths.limb);
    p->setPen(QPen(QColor(255, 60, 60, 120), 1.3));
    p->drawPath(part(paths.axes));

    p->setFont(_font);
    const double off = R + 14.0;
    const std::pair<QString, QPointF> letters[] = {{QStringLiteral("N"), QPointF(0.0, -off)},
                                                   {QStringLiteral("S"), QPointF(0.0, off)},
                                                   {QStringLiteral("E"), QPointF(-off, 0.0)},
                                                   {QStringLiteral("W"), QPointF(off, 0.0)}};
    for (const auto& [letter, c] : letters) {
        const QRectF box(c.x() - 12.0, c.y() - 12.0, 24.0, 24.0);
        draw_text_box(p, box.adjusted(4.0, 4.0, -4.0, -4.0));
        p->setPen(legible(GRID_TEXT));
        p->drawText(box, Qt::AlignCenter, letter);
    }

    if (!adjust || (sc && sc->exporting))
        return;
    const double s = 6.0 * _px;
    p->setPen(QPen(QColor(0xff, 0xcc, 0x00), _px));
    p->drawLine(QPointF(-1.5 * s, 0.0), QPointF(1.5 * s, 0.0));
    p->drawLine(QPointF(0.0, -1.5 * s), QPointF(0.0, 1.5 * s));
    p->setPen(QPen(QColor(0x1a, 0x1a, 0x1a), 1.2 * _px));
    p->setBrush(QColor(0xff, 0xcc, 0x00));
    for (const auto& [key, pt] : _handle_pts())
        p->drawEllipse(pt, s, s);
}

QString GridItem::handle_at(QPointF pos) const
{
    for (const auto& [key, pt] : _handle_pts()) {
        if (std::hypot(pos.x() - pt.x(), pos.y() - pt.y()) <= kReachPx * _px)
            return key;
    }
    return {};
}

void GridItem::hoverMoveEvent(QGraphicsSceneHoverEvent* e)
{
    setCursor(handle_at(e->pos()).isEmpty() ? Qt::SizeAllCursor : Qt::PointingHandCursor);
    QGraphicsItem::hoverMoveEvent(e);
}

void GridItem::mousePressEvent(QGraphicsSceneMouseEvent* e)
{
    if (adjust && e->button() == Qt::LeftButton) {
        const QString key = handle_at(e->pos());
        if (!key.isEmpty()) {
            _drag = key;
            e->accept();
            return;
        }
    }
    _drag.clear();
    QGraphicsItem::mousePressEvent(e);
}

void GridItem::mouseMoveEvent(QGraphicsSceneMouseEvent* e)
{
    if (_drag.isEmpty()) {
        QGraphicsItem::mouseMoveEvent(e);
        return;
    }
    const QPointF d = e->scenePos() - pos();
    if (_drag == QLatin1String("rad"))
        set_params(std::hypot(d.x(), d.y()));
    else
        set_params(std::nullopt, std::atan2(d.x(), -d.y()) * 180.0 / std::numbers::pi);
    if (AnnotScene* sc = annot_scene(this))
        sc->mark_dirty();
}

void GridItem::mouseReleaseEvent(QGraphicsSceneMouseEvent* e)
{
    _drag.clear();
    QGraphicsItem::mouseReleaseEvent(e);
}

QVariant GridItem::itemChange(GraphicsItemChange change, const QVariant& value)
{
    if (change == ItemPositionHasChanged) {
        if (AnnotScene* sc = annot_scene(this)) {
            sc->mark_dirty();
            // Area captions take mu and the corrected area from the disc centre.
            sc->refresh_measure_captions();
        }
    }
    return QGraphicsItem::itemChange(change, value);
}

}  // namespace brennic::annotation
