/*
 * Draws the Earth as a disc sized by the scene's scale, with a caption beside it. The radius is
 * not tracked automatically: refresh() has to run once the item is in its scene and again whenever
 * the scale changes. Moves mark the scene dirty through itemChange().
 */
#include "annotation/earth_item.h"

#include "annotation/drawing.h"
#include "annotation/scene.h"
#include "annotation/grid_item.h"

#include <QCursor>
#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>

namespace brennic::annotation {

namespace {

AnnotScene* annot_scene(const QGraphicsItem* item)
{
    return qobject_cast<AnnotScene*>(item->scene());
}

}  // namespace

EarthItem::EarthItem(double x, double y) : _font(annotation::_font(11))
{
    setPos(x, y);
    setZValue(Z_EARTH);
    setFlags(FLAGS_MOVABLE);
    setCursor(Qt::SizeAllCursor);
}

// With a scale, the Sun's size cancels out and r is half the Earth's diameter over the kilometres
// per unit: at 1000 km per unit, 6.371 units. Results below 1.5 are raised to 1.5.
void EarthItem::refresh()
{
    const AnnotScene* sc = annot_scene(this);
    // The scale the measures take: a grid that gives no scale (a zone whose
    // whole disc was never seen) is no Sun to size the Earth by. Without any
    // scale the Earth keeps the size of a Sun 220 units in radius.
    double R = 220.0;
    if (sc) {
        if (const auto kpu = sc->km_per_unit(); kpu && *kpu > 0.0)
            R = SUN_DIAM_KM / (2.0 * *kpu);
    }
    prepareGeometryChange();
    r = std::max(1.5, R * EARTH_DIAM_KM / SUN_DIAM_KM);
    update();
}

QString EarthItem::caption() const
{
    const AnnotScene* sc = annot_scene(this);
    return QString::fromStdString(ann_lang(sc ? sc->lang : "es")["earth"]);
}

QRectF EarthItem::boundingRect() const
{
    // The extra 150 units on the right make room for the caption.
    const double m = std::max(20.0, r + 4.0);
    return QRectF(-m, -m, 2.0 * m + 150.0, 2.0 * m);
}

QPainterPath EarthItem::shape() const
{
    QPainterPath path;
    // A disc of a few units would be hard to grab, so the reach is at least 14 units. The caption
    // takes no clicks.
    const double hit = std::max(14.0, r + 3.0);
    path.addEllipse(QPointF(0.0, 0.0), hit, hit);
    return path;
}

void EarthItem::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*)
{
    const QColor blue = EARTH_TEXT;
    p->setPen(QPen(QColor(255, 255, 255), 0.5));
    p->setBrush(blue);
    p->drawEllipse(QPointF(0.0, 0.0), r, r);

    const QString text = caption();
    p->setFont(_font);
    const QFontMetricsF fm(_font);
    // The text's baseline starts at (18, 4); the box leaves 4 units beside the text and 3 above
    // and below it.
    draw_text_box(p, QRectF(14.0, 4.0 - fm.ascent() - 3.0, fm.horizontalAdvance(text) + 8.0, fm.height() + 6.0));
    p->setPen(legible(EARTH_TEXT));
    p->drawText(QPointF(18.0, 4.0), text);

    if (isSelected()) {
        QPen ring(blue, 1.0, Qt::DashLine);
        // A cosmetic pen keeps its width at any zoom, while the ring's radius scales with the
        // scene.
        ring.setCosmetic(true);
        p->setPen(ring);
        p->setBrush(Qt::NoBrush);
        p->drawEllipse(QPointF(0.0, 0.0), 14.0, 14.0);
    }
}

QVariant EarthItem::itemChange(GraphicsItemChange change, const QVariant& value)
{
    if (change == ItemPositionHasChanged) {
        if (AnnotScene* sc = annot_scene(this))
            sc->mark_dirty();
    }
    return QGraphicsItem::itemChange(change, value);
}

}  // namespace brennic::annotation
