#pragma once
// The mouse wheel over a scrolling panel scrolls the panel: a combo box, spin
// box or slider inside a scroll area takes the wheel only once it has focus
// (by click or Tab), so scrolling past it never changes its value.
class QApplication;

namespace brennic::widgets {

// Installs the guard once for the whole application, so every value control
// of every panel is covered, those created later included. Idempotent.
void install_wheel_guard(QApplication& app);

}  // namespace brennic::widgets
