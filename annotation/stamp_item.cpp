/*
 * Lays out and draws the stamp panel on the scene. set_lines measures the text at full size and
 * resets the scale, shrink_to then lowers it, and paint reads the resulting w, h and _k. A caller
 * that limits the size therefore has to call shrink_to again after set_lines. Moving the item
 * marks the scene as changed.
 */
#include "annotation/stamp_item.h"

#include "annotation/drawing.h"
#include "annotation/scene.h"

#include <QCursor>
#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>

namespace brennic::annotation {

StampItem::StampItem(const QStringList& lines_) : _font(annotation::_font(12, false, true))
{
    setZValue(Z_STAMP);
    setFlags(FLAGS_MOVABLE);
    setCursor(Qt::SizeAllCursor);
    set_lines(lines_);
}

void StampItem::set_lines(const QStringList& lines_)
{
    const QFontMetricsF fm(_font);
    prepareGeometryChange();
    lines = lines_.isEmpty() ? QStringList{QString()} : lines_;
    _lh = fm.height();
    _asc = fm.ascent();
    double widest = 0.0;
    for (const QString& line : lines)
        widest = std::max(widest, fm.horizontalAdvance(line));
    _k = 1.0;
    w = widest + 30.0;
    h = _lh * lines.size() + 24.0;
    update();
}

void StampItem::shrink_to(double max_w, double max_h)
{
    // Dividing by _k gives back the full size, so repeated calls do not add up: 400 wide under a
    // limit of 200 gives 0.5, and a later limit of 300 gives 0.75. A zero or negative limit leaves
    // the panel as it is.
    const double k = std::min({1.0, max_w / (w / _k), max_h / (h / _k)});
    if (!(k > 0.0) || k == _k)
        return;
    prepareGeometryChange();
    w = w / _k * k;
    h = h / _k * k;
    _k = k;
    update();
}

QRectF StampItem::boundingRect() const
{
    return QRectF(-2.0, -2.0, w + 4.0, h + 4.0);
}

void StampItem::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*)
{
    const QColor orange(0xff, 0x9f, 0x43);
    p->save();
    p->scale(_k, _k);
    p->setPen(QPen(QColor(0x33, 0x33, 0x33), 1.0));
    p->setBrush(QColor(0, 0, 0, 178));
    p->drawRoundedRect(QRectF(0.0, 0.0, w / _k, h / _k), 5.0, 5.0);
    p->setFont(_font);
    double y = 12.0 + _asc;
    for (const QString& line : lines) {
        p->setPen(QColor(0, 0, 0, 160));
        p->drawText(QPointF(16.0, y + 1.0), line);
        p->setPen(orange);
        p->drawText(QPointF(15.0, y), line);
        y += _lh;
    }
    p->restore();
    if (isSelected()) {
        QPen outline(orange, 1.0, Qt::DashLine);
        outline.setCosmetic(true);
        p->setPen(outline);
        p->setBrush(Qt::NoBrush);
        p->drawRect(QRectF(0.0, 0.0, w, h));
    }
}

QVariant StampItem::itemChange(GraphicsItemChange change, const QVariant& value)
{
    // Until the item is in a scene the cast gives null, so placing it before addItem marks
    // nothing.
    if (change == ItemPositionHasChanged) {
        if (auto* sc = qobject_cast<AnnotScene*>(scene()))
            sc->mark_dirty();
    }
    return QGraphicsItem::itemChange(change, value);
}

}  // namespace brennic::annotation
