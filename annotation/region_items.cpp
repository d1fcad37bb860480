/*
 * Draws a region's box, label and leader line from the record behind `ann`, and reports moves back
 * to it. A change of the box's geometry or the label's position makes the record recompute the
 * leader. The label caches its texts and font metrics in `relayout`, and painting relies on that
 * cache, so a changed text or language needs a new `relayout`.
 */
#include "annotation/region_items.h"

#include "annotation/drawing.h"
#include "annotation/scene.h"

#include <QCursor>
#include <QFontMetricsF>
#include <QPainter>
#include <QPen>

#include <algorithm>

namespace brennic::annotation {

RegionBox::RegionBox(Annotation* a, double x, double y, double w_, double h_)
    : BoxBase(x, y, w_, h_), RegionPart(a)
{
    setZValue(Z_BOX);
}

void RegionBox::on_geom()
{
    if (ann)
        ann->update_leader();
}

void RegionBox::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*)
{
    _px = _lod_px(p);
    const QColor col(QString::fromStdString(ann->color));
    QPen pen(col, 2.0);
    pen.setJoinStyle(Qt::MiterJoin);
    p->setPen(pen);
    p->setBrush(Qt::NoBrush);
    p->drawRect(QRectF(0, 0, w, h));
    if (isSelected())
        _draw_handles(p, col);
}

LabelItem::LabelItem(Annotation* a, double x, double y)
    : RegionPart(a), f_t(_font(13, true)), f_s(_font(11))
{
    // Placed before the flags are set: without the geometry-change flag, off by default in Qt,
    // `setPos` does not call `itemChange`, so the leader is not updated while the record has no
    // label yet.
    setPos(x, y);
    setZValue(Z_LABEL);
    setFlags(FLAGS_MOVABLE);
    setCursor(Qt::SizeAllCursor);
    relayout();
}

void LabelItem::relayout()
{
    const QFontMetricsF mt(f_t);
    const QFontMetricsF ms(f_s);
    // Must precede the change of `w` and `h`, from which `boundingRect` is computed; otherwise the
    // scene's index keeps the old extent.
    prepareGeometryChange();
    title = ann->title();
    subs = ann->sub_lines();
    _ht = mt.height();
    _at = mt.ascent();
    _hs = ms.height();
    _as = ms.ascent();
    double width = mt.horizontalAdvance(title);
    for (const QString& s : subs)
        width = std::max(width, ms.horizontalAdvance(s));
    w = width + 16;
    // A title 20 high with two sub-lines of 15 gives 5 + 20 + 2 + 30 + 5 = 62; without sub-lines
    // the gap of 2 goes too, leaving 30.
    h = 5 + _ht + (subs.isEmpty() ? 0.0 : 2 + subs.size() * _hs) + 5;
    update();
}

QRectF LabelItem::boundingRect() const
{
    return QRectF(-2, -2, w + 4, h + 4);
}

void LabelItem::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*)
{
    draw_text_box(p, QRectF(0, 0, w, h));
    p->setPen(QPen(legible(QColor(QString::fromStdString(ann->color)))));
    p->setFont(f_t);
    p->drawText(QPointF(8, 5 + _at), title);
    p->setFont(f_s);
    // Baseline of the first sub-line, using the same padding and gap as the height in `relayout`;
    // change them together.
    double y = 5 + _ht + 2 + _as;
    for (const QString& s : subs) {
        p->drawText(QPointF(8, y), s);
        y += _hs;
    }
    if (isSelected()) {
        QPen sel(QColor("#ff9f43"), 1, Qt::DashLine);
        sel.setCosmetic(true);
        p->setPen(sel);
        p->setBrush(Qt::NoBrush);
        p->drawRect(QRectF(0, 0, w, h));
    }
}

QVariant LabelItem::itemChange(GraphicsItemChange change, const QVariant& value)
{
    if (change == ItemPositionHasChanged) {
        ann->update_leader();
        if (auto* s = dynamic_cast<AnnotScene*>(scene()))
            s->mark_dirty();
    }
    return QGraphicsItem::itemChange(change, value);
}

LeaderItem::LeaderItem(Annotation* a) : RegionPart(a)
{
    setZValue(Z_LEADER);
    setAcceptedMouseButtons(Qt::NoButton);
    restyle();
}

void LeaderItem::restyle()
{
    // Box and label read the colour at each paint, but the line keeps it in its pen, so a new
    // colour shows only after this call.
    setPen(QPen(QColor(QString::fromStdString(ann->color)), 1.2));
}

}  // namespace brennic::annotation
