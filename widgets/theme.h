#pragma once
// The one dark look of the interface: Fusion style, a dark palette and one
// application-wide style sheet. Widgets opt into styled variants through
// dynamic properties (primary, next, ghost, danger, stop, highlight, hint,
// title, done, compact) and object names (collapse, step, seg) that STYLE matches.
#include <QColor>
#include <QString>

class QApplication;

namespace brennic::widgets {

inline constexpr const char* ACCENT = "#f2a33a";
// Links of rich-text labels, light enough to read on the dark window.
inline constexpr const char* LINK = "#7cb8ff";
inline constexpr const char* LINK_VISITED = "#c0a8ff";
extern const QString STYLE;

// Contrast ratio of two opaque colours by their relative luminance, from 1
// (equal) to 21 (black on white); text reads well from 4.5.
double contrast_ratio(const QColor& a, const QColor& b);
// `top` (with its alpha) laid over the opaque `behind`.
QColor composite(const QColor& top, const QColor& behind);

// Called once by the entry function, before any window exists.
void apply_theme(QApplication& app);

}  // namespace brennic::widgets
