#pragma once
// Drawing helpers shared by the annotation items.
#include <QFont>
#include <QString>

class QPainter;

namespace brennic::annotation {

// Whole part of n (truncated toward zero) with "." between groups of three
// digits: 1392700 -> "1.392.700", -12345.9 -> "-12.345". Any finite double,
// however large; a non-finite one gives "—".
QString fmt_int(double n);

// The layer's fonts: a sans-serif or monospaced family list, pixel size px
// truncated, no hinting so that text scales evenly with the zoom.
QFont _font(double px, bool bold = false, bool mono = false);

// Scene units covered by one screen pixel under the painter's transform;
// 1e6 for a degenerate transform.
double _lod_px(const QPainter* painter);

}  // namespace brennic::annotation
