#pragma once
// Renders of single annotation items at a chosen zoom.
#include "tests/annotation/annot_support.h"

#include <QGraphicsItem>
#include <QImage>
#include <QPainter>
#include <QStyleOptionGraphicsItem>

namespace brennic::annotation::test {

// The item painted alone at `zoom` screen pixels per design unit with the
// item origin at pixel `origin` (plus half a pixel, so one-pixel lines fill
// whole pixels), over transparency.
inline QImage render_item(QGraphicsItem& item, double zoom, QPoint origin, QSize size)
{
    QImage img(size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    p.translate(origin.x() + 0.5, origin.y() + 0.5);
    p.scale(zoom, zoom);
    QStyleOptionGraphicsItem opt;
    item.paint(&p, &opt, nullptr);
    p.end();
    return img;
}

}  // namespace brennic::annotation::test
