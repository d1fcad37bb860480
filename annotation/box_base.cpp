/*
 * Handles the selection, dragging and resizing of an unrotated box. A press on a handle records
 * the starting geometry in _rs, moves rebuild the box from that record, and the release drops it;
 * without a record, events go to QGraphicsItem, which moves the whole item. Both routes end in
 * _changed(), which informs the subclass and then the scene.
 */
#include "annotation/box_base.h"

#include "annotation/constants.h"
#include "annotation/scene.h"

#include <QCursor>
#include <QGraphicsSceneHoverEvent>
#include <QGraphicsSceneMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace brennic::annotation {

BoxBase::BoxBase(double x, double y, double w_, double h_) : w(w_), h(h_)
{
    // Position before flags: construction sends no change notification.
    setPos(x, y);
    setFlags(FLAGS_MOVABLE);
    setAcceptHoverEvents(true);
    setCursor(Qt::SizeAllCursor);
}

Qt::CursorShape BoxBase::cursor_for(const std::string& key)
{
    if (key == "tl" || key == "br")
        return Qt::SizeFDiagCursor;
    if (key == "tr" || key == "bl")
        return Qt::SizeBDiagCursor;
    if (key == "t" || key == "b")
        return Qt::SizeVerCursor;
    return Qt::SizeHorCursor;
}

std::array<std::pair<const char*, QPointF>, 8> BoxBase::_hpts() const
{
    return {{{"tl", {0, 0}},
             {"t", {w / 2, 0}},
             {"tr", {w, 0}},
             {"r", {w, h / 2}},
             {"br", {w, h}},
             {"b", {w / 2, h}},
             {"bl", {0, h}},
             {"l", {0, h / 2}}}};
}

// The first match in the order of _hpts() wins where reaches overlap. In an 8 by 8 box with _px =
// 1, the point (4, 4) is within reach of all eight handles and yields "tl".
std::optional<std::string> BoxBase::_handle_at(QPointF p) const
{
    if (!isSelected())
        return std::nullopt;
    const double r = 7 * _px;
    for (const auto& [key, pt] : _hpts())
        if (std::fabs(p.x() - pt.x()) <= r && std::fabs(p.y() - pt.y()) <= r)
            return std::string(key);
    return std::nullopt;
}

void BoxBase::_draw_handles(QPainter* p, const QColor& col) const
{
    const double s = 7 * _px;
    p->setPen(QPen(QColor("#111111"), _px));
    p->setBrush(col);
    for (const auto& [key, pt] : _hpts())
        p->drawRect(QRectF(pt.x() - s / 2, pt.y() - s / 2, s, s));
}

QRectF BoxBase::boundingRect() const
{
    return QRectF(-MARGIN, -MARGIN, w + 2 * MARGIN, h + 2 * MARGIN);
}

// While selected, the outline grows by the same 7 pixels that _handle_at() accepts, so the outer
// half of a handle's reach receives the mouse too.
QPainterPath BoxBase::shape() const
{
    const double g = (isSelected() ? 7 : 2) * _px;
    QPainterPath path;
    path.addRect(QRectF(-g, -g, w + 2 * g, h + 2 * g));
    return path;
}

void BoxBase::_changed()
{
    on_geom();
    if (auto* s = dynamic_cast<AnnotScene*>(scene()))
        s->mark_dirty();
}

void BoxBase::hoverMoveEvent(QGraphicsSceneHoverEvent* e)
{
    const auto key = _handle_at(e->pos());
    setCursor(key ? cursor_for(*key) : Qt::SizeAllCursor);
    QGraphicsItem::hoverMoveEvent(e);
}

void BoxBase::mousePressEvent(QGraphicsSceneMouseEvent* e)
{
    if (e->button() == Qt::LeftButton) {
        if (const auto key = _handle_at(e->pos())) {
            _rs = Resize{*key, pos(), w, h, e->scenePos()};
            e->accept();
            return;
        }
    }
    QGraphicsItem::mousePressEvent(e);
}

void BoxBase::mouseMoveEvent(QGraphicsSceneMouseEvent* e)
{
    if (!_rs) {
        QGraphicsItem::mouseMoveEvent(e);
        return;
    }
    const Resize& rs = *_rs;
    // Measured in scene coordinates, because item coordinates shift as soon as a left or top edge
    // moves the position.
    const QPointF d = e->scenePos() - rs.s0;
    double x0 = rs.p0.x(), y0 = rs.p0.y();
    double x1 = x0 + rs.w0, y1 = y0 + rs.h0;
    const auto has = [&](char c) { return rs.key.find(c) != std::string::npos; };
    // The edge stops MIN short of the opposite one. With x0 = 100, x1 = 150 and a drag of 60 to
    // the right, x0 becomes 142 and the width 8. A corner key such as "tl" contains two letters
    // and so moves two edges.
    if (has('l'))
        x0 = std::min(x0 + d.x(), x1 - MIN);
    if (has('r'))
        x1 = std::max(x1 + d.x(), x0 + MIN);
    if (has('t'))
        y0 = std::min(y0 + d.y(), y1 - MIN);
    if (has('b'))
        y1 = std::max(y1 + d.y(), y0 + MIN);
    prepareGeometryChange();
    w = x1 - x0;
    h = y1 - y0;
    setPos(x0, y0);
    // setPos() sends no notification when the position is unchanged, as with the right and bottom
    // handles, so the call is made here as well. A left or top drag can thus run on_geom() twice
    // in one step.
    _changed();
}

void BoxBase::mouseReleaseEvent(QGraphicsSceneMouseEvent* e)
{
    _rs.reset();
    QGraphicsItem::mouseReleaseEvent(e);
}

QVariant BoxBase::itemChange(GraphicsItemChange change, const QVariant& value)
{
    if (change == ItemPositionHasChanged)
        _changed();
    return QGraphicsItem::itemChange(change, value);
}

}  // namespace brennic::annotation
