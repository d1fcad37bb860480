#include "mainwindow/main_window.h"

#include <QVBoxLayout>

namespace brennic::mainwindow {

// The stacking controls come with their slice.
void MainWindow::_stack_section(QVBoxLayout*) {}

}  // namespace brennic::mainwindow
