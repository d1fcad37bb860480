/*
 * Gives the application its dark look and offers colour arithmetic for judging contrast.
 * apply_theme installs the Fusion style, a palette and the stylesheet, which repeats some palette
 * colours as hex text. contrast_ratio compares two colours through their luminance, which ignores
 * alpha, so a translucent colour has to go through composite first. The colour functions keep no
 * state and apply_theme does not use them.
 */
#include "widgets/theme.h"

#include <QApplication>
#include <QColor>
#include <QPalette>
#include <QStyleFactory>

#include <algorithm>
#include <cmath>

namespace brennic::widgets {

// Selectors such as [primary="true"] match dynamic properties and #step matches an object name, so
// a widget must carry them to get the rule. A property changed after the widget was styled needs a
// re-polish to show. An attribute weighs as much as a state, and on a tie the later rule wins:
// that is why primary buttons repeat their hover, pressed and disabled rules, and why a step both
// done and checked shows the checked colours. Keep the order when adding rules.
const QString STYLE = QStringLiteral(R"(
QWidget { font-size: 13px; }
QPushButton { background: #3b3d47; border: 1px solid #4d505c; border-radius: 6px; padding: 6px 12px; }
QPushButton:hover { background: #484b57; }
QPushButton:pressed { background: #2f3139; }
QPushButton:disabled { color: #6a6c74; background: #2f3037; border-color: #3a3c44; }
QPushButton:checked { background: #5a4a2c; border-color: #f2a33a; }
QPushButton[primary="true"] { background: #f2a33a; color: #1a1a1a; font-weight: 600;
    border: none; padding: 10px 14px; }
QPushButton[primary="true"]:hover { background: #ffb653; }
QPushButton[primary="true"]:disabled { background: #4a4a50; color: #8a8a90; }
QPushButton[primary="true"]:pressed { background: #d98f2b; }
QPushButton[next="true"] { background: transparent; border: 2px solid #f2a33a; color: #f2a33a;
    font-weight: 600; padding: 5px 16px; }
QPushButton[next="true"]:hover { background: #3a2f1c; color: #ffb653; }
QPushButton[next="true"]:disabled { background: transparent; border-color: #4a4a50; color: #6a6c74; }
QPushButton[ghost="true"] { background: transparent; border: 1px solid transparent; color: #aeb0ba;
    padding: 4px 8px; }
QPushButton[ghost="true"]:hover { background: #33353d; border-color: #4d505c; color: #ffffff; }
QPushButton[ghost="true"]:disabled { background: transparent; border-color: transparent; color: #55575f; }
QPushButton[danger="true"]:hover { background: #5a2a2a; border-color: #c0392b; color: #ffffff; }
QPushButton[stop="true"] { background: #b3392f; border: none; color: #ffffff; font-weight: 600;
    padding: 4px 14px; }
QPushButton[stop="true"]:hover { background: #cc4a3f; }
QPushButton[stop="true"]:disabled { background: transparent; border: 1px solid #3a3c44; color: #55575f;
    font-weight: normal; }
QPushButton#collapse { background: transparent; border: none; border-bottom: 1px solid #44464f;
    border-radius: 0; text-align: left; padding: 6px 2px; color: #b4b6c0;
    font-weight: 600; }
QPushButton#collapse:hover { background: transparent; color: #ffffff; }
QPushButton#collapse:checked { background: transparent; color: #ffffff; border-bottom: 1px solid #f2a33a; }
QPushButton#step { background: transparent; border: none; border-bottom: 3px solid #3c3e46;
    border-radius: 0; padding: 7px 2px; color: #9a9ca6; font-size: 12px; }
QPushButton#step:hover { background: #2d2e34; }
QPushButton#step[done="true"] { color: #8dc27a; border-bottom: 3px solid #4a6b3f; }
QPushButton#step:checked { background: transparent; border-bottom: 3px solid #f2a33a; color: #ffffff; }
QPushButton#step:disabled { background: transparent; color: #5a5c64; border-bottom: 3px solid #2e3036; }
QPushButton#seg { background: #34363e; border: none; border-radius: 0; padding: 5px 10px; min-width: 76px; }
QPushButton#seg:checked { background: #f2a33a; color: #1a1a1a; }
QPushButton#seg:disabled { color: #666; background: #2b2c32; }
QGroupBox { border: 1px solid #44464f; border-radius: 6px; margin-top: 12px; padding: 10px 6px 6px 6px; }
QGroupBox::title { subcontrol-origin: margin; left: 10px; padding: 0 4px; color: #b4b6c0; }
QGroupBox[highlight="true"] { border: 1px solid #f2a33a; background: rgba(242, 163, 58, 0.07); }
QGroupBox[highlight="true"]::title { color: #f2a33a; font-weight: 600; }
QSlider::groove:horizontal { height: 4px; background: #60636f; border-radius: 2px; }
QSlider::sub-page:horizontal { background: #f2a33a; border-radius: 2px; }
QSlider::handle:horizontal { background: #eeeeee; width: 14px; margin: -6px 0; border-radius: 7px; }
QLabel[hint="true"] { color: #9a9ca6; }
QLabel[title="true"] { font-size: 16px; font-weight: 600; }
QTabWidget::pane { border: 1px solid #44464f; border-radius: 4px; background: #24252a; top: -1px; }
QTabBar::tab { padding: 6px 16px; background: #2e2f36; border: 1px solid #44464f; border-bottom: none;
    border-top-left-radius: 5px; border-top-right-radius: 5px; margin-right: 2px; color: #b0b2bc; }
QTabBar::tab:selected { background: #24252a; color: #ffffff; border-bottom: 2px solid #f2a33a; }
QTabBar::tab:disabled { color: #5a5c64; background: #2a2b30; }
QTabWidget[compact="true"] QTabBar::tab { padding: 6px 9px; }
QToolTip { background: #2a2b30; color: #eee; border: 1px solid #555; padding: 4px; }
)");

namespace {

// Converts one sRGB channel in 0..1 to linear light: 0.5 becomes about 0.214. The two branches
// meet at 0.04045, where both give about 0.0031.
double channel_luminance(double c)
{
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// The weights add up to 1, so black gives 0 and white gives 1. Alpha is not read.
double luminance(const QColor& c)
{
    return 0.2126 * channel_luminance(c.redF()) + 0.7152 * channel_luminance(c.greenF()) +
           0.0722 * channel_luminance(c.blueF());
}

}  // namespace

// WCAG contrast ratio, the same in either argument order. Equal colours give 1, and white on black
// gives 1.05 / 0.05 = 21, the maximum; the 0.05 also keeps the divisor above zero for black.
double contrast_ratio(const QColor& a, const QColor& b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Flattens a translucent colour onto the one behind it. Only the alpha of top counts, so behind
// must be opaque, and the result is opaque too. The highlighted group box, red 242 at alpha 0.07,
// over the window's red 36 gives 0.07 * 242 + 0.93 * 36, about 50.
QColor composite(const QColor& top, const QColor& behind)
{
    const double a = top.alphaF();
    return QColor::fromRgbF(static_cast<float>(a * top.redF() + (1 - a) * behind.redF()),
                            static_cast<float>(a * top.greenF() + (1 - a) * behind.greenF()),
                            static_cast<float>(a * top.blueF() + (1 - a) * behind.blueF()));
}

void apply_theme(QApplication& app)
{
    // Fusion draws from the palette, where a native style may follow the system's own colours
    // instead.
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette pal;
    // The same colour as #24252a in STYLE, used there for the tab pane and the selected tab;
    // change both together or the tabs stand out from the window.
    pal.setColor(QPalette::Window, QColor(36, 37, 42));
    pal.setColor(QPalette::WindowText, QColor(226, 227, 232));
    pal.setColor(QPalette::Base, QColor(26, 27, 31));
    pal.setColor(QPalette::AlternateBase, QColor(36, 37, 42));
    pal.setColor(QPalette::Text, QColor(226, 227, 232));
    pal.setColor(QPalette::Button, QColor(56, 58, 66));
    pal.setColor(QPalette::ButtonText, QColor(232, 233, 238));
    // The accent that STYLE writes as #f2a33a.
    pal.setColor(QPalette::Highlight, QColor(242, 163, 58));
    pal.setColor(QPalette::HighlightedText, QColor(20, 20, 20));
    pal.setColor(QPalette::ToolTipBase, QColor(42, 43, 48));
    pal.setColor(QPalette::ToolTipText, QColor(235, 235, 235));
    // Rich-text links take their colour from the palette; STYLE has no rule for them.
    pal.setColor(QPalette::Link, QColor(LINK));
    pal.setColor(QPalette::LinkVisited, QColor(LINK_VISITED));
    // setColor without a group writes the active, inactive and disabled colours at once, so the
    // disabled ones must come after those calls or they would be overwritten.
    pal.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(110, 112, 120));
    pal.setColor(QPalette::Disabled, QPalette::WindowText, QColor(110, 112, 120));
    // A disabled field must look disabled: without its own colour it keeps
    // the bright text of an enabled one.
    pal.setColor(QPalette::Disabled, QPalette::Text, QColor(110, 112, 120));
    // Placeholders as the hint labels: readable (6:1 on Base) yet dimmer than text.
    pal.setColor(QPalette::PlaceholderText, QColor(154, 156, 166));
    app.setPalette(pal);
    // Where a rule sets a colour it wins over the palette; widgets without one, such as text
    // fields, keep the palette's colours.
    app.setStyleSheet(STYLE);
}

}  // namespace brennic::widgets
