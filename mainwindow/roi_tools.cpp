// The analysis-zone tool of the frame view, in its smallest form: switch the
// view's rectangle tool and forget the zone.
#include "mainwindow/main_window.h"

#include "widgets/image_view.h"

#include <QPushButton>

namespace brennic::mainwindow {

void MainWindow::_toggle_roi_tool(bool on)
{
    view->roi_tool = on;
    if (on) {
        set_mode(QStringLiteral("frame"));
        _status(QStringLiteral("Arrastra sobre el fotograma para marcar la zona de análisis."));
    }
}

void MainWindow::clear_roi()
{
    roi.reset();
    if (btn_roi_clear)
        btn_roi_clear->setEnabled(false);
    view->roi.reset();
    view->update();
}

}  // namespace brennic::mainwindow
