#pragma once
// The one dark look of the interface: Fusion style, a dark palette and one
// application-wide style sheet. Widgets opt into styled variants through
// dynamic properties (primary, next, ghost, danger, stop, highlight, hint,
// title, done, compact) and object names (collapse, step, seg) that STYLE matches.
#include <QString>

class QApplication;

namespace brennic::widgets {

inline constexpr const char* ACCENT = "#f2a33a";
extern const QString STYLE;

// Called once by the entry function, before any window exists.
void apply_theme(QApplication& app);

}  // namespace brennic::widgets
