#pragma once
// Small helpers every page and dialog uses to build its controls in one way,
// and the conversion of computed images into something Qt can draw.
#include <opencv2/core.hpp>

#include <QImage>
#include <QString>

#include <utility>

class QFont;
class QGroupBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace brennic::widgets {

// Float grey (Grayscale8) or B, G, R (RGB888) image as a QImage that owns its
// pixels; values rounded half up and saturated as to_u8 does.
QImage to_qimage(const cv::Mat& arr);

// A frameless, vertically scrolling area that owns and holds `w`.
QScrollArea* scrollable(QWidget* w);
// A group box with a vertical layout of spacing 3 installed on it.
std::pair<QGroupBox*, QVBoxLayout*> make_group(const QString& title);
QLabel* hint_label(const QString& text);
QLabel* title_label(const QString& text);
// Mark a button before it is first shown; each returns the same button.
QPushButton* primary(QPushButton* btn);
QPushButton* ghost(QPushButton* btn, bool danger = false);

// Whether some installed font draws every character of `text` in `font`
// (with the system's fallbacks), rather than a missing-glyph box.
bool has_glyphs(const QString& text, const QFont& font);

}  // namespace brennic::widgets
