#pragma once
// Drawing helpers shared by the annotation items.
#include <QColor>
#include <QFont>
#include <QString>

class QPainter;
class QRectF;

namespace brennic::annotation {

// Whole part of n (truncated toward zero) with "." between groups of three
// digits: 1392700 -> "1.392.700", -12345.9 -> "-12.345". Any finite double,
// however large; a non-finite one gives "—".
QString fmt_int(double n);

// The layer's fonts: a sans-serif or monospaced family list, pixel size px
// truncated, no hinting so that text scales evenly with the zoom.
QFont _font(double px, bool bold = false, bool mono = false);

// The backdrop of every text drawn on the image: dark enough that the
// text on it reads over the brightest disc.
inline const QColor TEXT_BOX{0, 0, 0, 220};
// Text colours of the item kinds (a region's text takes its own colour, a
// measure's MeasureBase::COLOR).
inline const QColor EARTH_TEXT{0x54, 0xa0, 0xff};
inline const QColor STAMP_TEXT{0xff, 0x9f, 0x43};
inline const QColor SCALE_TEXT{255, 255, 255};
inline const QColor GRID_TEXT{0xff, 0xcc, 0x00};
// `c` lightened toward white until it has a contrast of at least 4.5 : 1
// against TEXT_BOX over white, the worst background; unchanged when it has.
QColor legible(const QColor& c);
// Fills the rounded backdrop of a text block.
void draw_text_box(QPainter* p, const QRectF& r);

// Scene units covered by one screen pixel under the painter's transform;
// 1e6 for a degenerate transform.
double _lod_px(const QPainter* painter);

}  // namespace brennic::annotation
