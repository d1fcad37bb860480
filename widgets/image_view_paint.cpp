/*
 * Paints the view from back to front: background, image, divider with its tags, then the overlays.
 * The image step has three cases: both images split at the divider, the before image alone while
 * held, or the main image alone; comparison wins over holding. Overlay positions are mapped by
 * hand with off and scale, so the painter stays in widget pixels and line widths do not grow with
 * the zoom.
 */
#include "widgets/image_view.h"

#include "core/identity.h"
#include "widgets/image_pyramid.h"
#include "widgets/theme.h"

#include <QPainter>
#include <QPen>

#include <algorithm>

namespace brennic::widgets {

namespace {

const QColor BACKGROUND(20, 20, 22);
const QColor EMPTY_TEXT(107, 109, 118);
const QColor HANDLE_PEN(26, 26, 26);

QPen pen(const QColor& c, double width, Qt::PenStyle style = Qt::SolidLine, bool cosmetic = false)
{
    QPen p(c, width, style);
    p.setCosmetic(cosmetic);
    return p;
}

}  // namespace

// Leaves its own pen and brush set in p, so whatever is drawn next must set both again.
void ImageView::_tag(QPainter& p, const QString& text, double x, double y)
{
    const QRectF r(x, y, 80, 22);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 150));
    p.drawRoundedRect(r, 5, 5);
    p.setPen(QColor(255, 255, 255));
    p.drawText(r, Qt::AlignCenter, text);
}

void ImageView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QRectF all(rect());
    p.fillRect(rect(), BACKGROUND);

    if (!has_image()) {
        p.setPen(EMPTY_TEXT);
        p.drawText(rect(), Qt::AlignCenter,
                   QStringLiteral("Abre un vídeo SER o AVI, o una carpeta de imágenes, para empezar\n"
                                  "(o arrástralos aquí)\n\n")
                       + QString::fromStdString(APP_BRAND));
        return;
    }

    // From 2x upwards image pixels show as hard-edged squares instead of being blended.
    const bool smooth = scale < 2.0;
    p.setRenderHint(QPainter::SmoothPixmapTransform, smooth);
    const QRectF dest(off.x(), off.y(), main.width() * scale, main.height() * scale);
    QFont f = p.font();
    f.setBold(true);
    p.setFont(f);

    if (compare && !before.isNull()) {
        pyr_main_->draw(p, main, dest, all, smooth);
        const double sx = _divider_x();
        // The before image is painted over the main one, clipped to this part. With the divider
        // off the left edge, sx is negative and the part gets zero width.
        const QRectF left(0, 0, std::max(sx, 0.0), height());
        p.save();
        p.setClipRect(left);
        pyr_before_->draw(p, before, dest, left, smooth);
        // Lifts the clip, which would otherwise cut off the right half of the divider handle and
        // the right-hand tag.
        p.restore();

        p.setPen(pen(QColor(255, 255, 255, 220), 2));
        p.drawLine(QPointF(sx, 0), QPointF(sx, height()));
        const double cy = height() / 2.0;
        p.setBrush(QColor(ACCENT));
        p.setPen(pen(HANDLE_PEN, 1));
        p.drawEllipse(QPointF(sx, cy), 13, 13);
        p.setPen(pen(HANDLE_PEN, 1));
        p.drawText(QRectF(sx - 13, cy - 13, 26, 26), Qt::AlignCenter, QStringLiteral("↔"));
        _tag(p, QStringLiteral("ANTES"), 12, 12);
        // 92 is the tag's 80 px width plus the 12 px margin that the left tag has.
        _tag(p, QStringLiteral("DESPUÉS"), width() - 92, 12);
    } else if (_hold && !before.isNull()) {
        pyr_before_->draw(p, before, dest, all, smooth);
        _tag(p, QStringLiteral("ANTES"), 12, 12);
    } else {
        pyr_main_->draw(p, main, dest, all, smooth);
    }
    paint_overlays(p);
}

void ImageView::paint_overlays(QPainter& p)
{
    const double ox = off.x(), oy = off.y();
    if (show_roi && roi) {
        p.setPen(pen(QColor(0, 255, 102), 2, Qt::DashLine));
        p.setBrush(Qt::NoBrush);
        p.drawRect(QRectF(ox + roi->x0 * scale, oy + roi->y0 * scale, (roi->x1 - roi->x0) * scale,
                          (roi->y1 - roi->y0) * scale));
    }
    if (limb_circle) {
        p.setPen(pen(QColor(0, 220, 255, 230), 2, Qt::DashLine, true));
        p.setBrush(Qt::NoBrush);
        const double r = limb_circle->r * scale;
        p.drawEllipse(QPointF(ox + limb_circle->cx * scale, oy + limb_circle->cy * scale), r, r);
    }
    if (!limb_pts.empty()) {
        p.setPen(pen(QColor(16, 16, 16), 1.5));
        p.setBrush(QColor(ACCENT));
        for (const QPointF& pt : limb_pts)
            p.drawEllipse(QPointF(ox + pt.x() * scale, oy + pt.y() * scale), 5, 5);
    }
    if (ap_overlay && !compare) {
        const double side = ap_overlay->ap * scale;
        p.setPen(pen(QColor(0, 255, 140, 210), 1, Qt::SolidLine, true));
        p.setBrush(QColor(0, 255, 140, 22));
        // Points are box corners, so the visible area grows by one box side: with side 40, a
        // corner at x = -30 still reaches 10 px into the view.
        const QRectF vis = QRectF(rect()).adjusted(-side, -side, side, side);
        for (const ApPoint& b : ap_overlay->points) {
            const double px = ox + b.x * scale, py = oy + b.y * scale;
            if (!vis.contains(QPointF(px, py)))
                continue;
            // Boxes under 5 widget px shrink to a dot at their centre: a side of 24 image px at
            // scale 0.2 is 4.8.
            if (b.square && side >= 5)
                p.drawRect(QRectF(px, py, side, side));
            else
                p.drawPoint(QPointF(px + side / 2, py + side / 2));
        }
    }
}

}  // namespace brennic::widgets
