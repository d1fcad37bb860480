#include "mainwindow/main_window.h"

#include <QWidget>

namespace brennic::mainwindow {

// The calibration controls come with their slice.
QWidget* MainWindow::_calibration_box()
{
    return new QWidget;
}

}  // namespace brennic::mainwindow
