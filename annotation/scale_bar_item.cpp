/*
 * Sizes and paints a scale bar whose length stands for a round quantity. `refresh` asks the scene
 * for its scale, picks the round value, converts it back to design units and stores bar, text and
 * box size; `paint` only draws what is stored. It must therefore run once the item is in a scene,
 * and again when the scale or image width changes.
 */
#include "annotation/scale_bar_item.h"

#include "annotation/drawing.h"
#include "annotation/scene.h"
#include "annotation/nice_number.h"
#include "core/numeric.h"

#include <QCursor>
#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>

namespace brennic::annotation {

ScaleBarItem::ScaleBarItem(int mode_) : mode(mode_), _font(annotation::_font(12, true))
{
    setZValue(Z_STAMP);
    setFlags(FLAGS_MOVABLE);
    setCursor(Qt::SizeAllCursor);
}

void ScaleBarItem::refresh()
{
    const AnnotScene* sc = qobject_cast<AnnotScene*>(scene());
    std::optional<ScaleInfo> info;
    if (sc && sc->scale_cb) {
        // A failing supplier means no known scale, as for km_per_unit.
        try {
            info = sc->scale_cb();
        } catch (...) {
            info.reset();
        }
    }
    const QFontMetricsF fm(_font);
    prepareGeometryChange();
    if (!info) {
        // Without a scene or a scale the bar gets a fixed length and a dash, so no false measure
        // is shown.
        bar = 80.0;
        text = QStringLiteral("\u2014");
    } else {
        const double asu = info->arcsec_per_unit;
        const double kma = info->km_per_arcsec;
        // Aims at 16% of the image width. `info` is filled only when `sc` is set, so `sc` is not
        // null here.
        const double target = 0.16 * sc->img_rect.width();
        if (mode == 1) {
            const double km = nice_number(target * asu * kma);
            // Converts the round value back to units: with 2 arc-seconds per unit, 700 km per
            // arc-second and a round value of 140000 km, the bar is 140000 / 1400 = 100 units.
            bar = km / (asu * kma);
            text = fmt_int(km) + QStringLiteral(" km");
        } else {
            const double arc = nice_number(target * asu);
            bar = arc / asu;
            text = QString::asprintf("%g", arc) + QStringLiteral("\u2033");
            // The kilometres beside a round arc value are rounded to hundreds: 50 × 725.3 = 36265
            // shows as 36300.
            if (mode == 2)
                text += QStringLiteral(" \u2248 ")
                        + fmt_int(num::round_half_even(arc * kma / 100.0) * 100.0)
                        + QStringLiteral(" km");
        }
    }
    w = std::max(bar, fm.horizontalAdvance(text)) + 30.0;
    // The text starts at 10 and the end ticks at `h` - 17, which leaves 3 units between them.
    h = fm.height() + 30.0;
    update();
}

QRectF ScaleBarItem::boundingRect() const
{
    return QRectF(-2.0, -2.0, w + 4.0, h + 4.0);
}

void ScaleBarItem::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*)
{
    p->setPen(QPen(QColor(0x33, 0x33, 0x33), 1.0));
    p->setBrush(TEXT_BOX);
    p->drawRoundedRect(QRectF(0.0, 0.0, w, h), 5.0, 5.0);

    p->setFont(_font);
    const QFontMetricsF fm(_font);
    const double tx = (w - fm.horizontalAdvance(text)) / 2.0;
    const double ty = 10.0 + fm.ascent();
    p->setPen(QColor(0, 0, 0, 160));
    p->drawText(QPointF(tx + 1.0, ty + 1.0), text);
    p->setPen(legible(SCALE_TEXT));
    p->drawText(QPointF(tx, ty), text);

    const double x0 = (w - bar) / 2.0;
    const double x1 = (w + bar) / 2.0;
    const double y = h - 12.0;
    QPen pen(QColor(255, 255, 255), 3.0);
    // Flat caps end the line exactly at `x0` and `x1`; Qt's default square cap would lengthen the
    // 3-unit line by 1.5 at each end.
    pen.setCapStyle(Qt::FlatCap);
    p->setPen(pen);
    p->drawLine(QPointF(x0, y), QPointF(x1, y));
    p->drawLine(QPointF(x0, y - 5.0), QPointF(x0, y + 5.0));
    p->drawLine(QPointF(x1, y - 5.0), QPointF(x1, y + 5.0));

    if (isSelected()) {
        QPen outline(QColor(0xff, 0x9f, 0x43), 1.0, Qt::DashLine);
        outline.setCosmetic(true);
        p->setPen(outline);
        p->setBrush(Qt::NoBrush);
        p->drawRect(QRectF(0.0, 0.0, w, h));
    }
}

QVariant ScaleBarItem::itemChange(GraphicsItemChange change, const QVariant& value)
{
    if (change == ItemPositionHasChanged) {
        if (auto* sc = qobject_cast<AnnotScene*>(scene()))
            sc->mark_dirty();
    }
    return QGraphicsItem::itemChange(change, value);
}

}  // namespace brennic::annotation
