#include "mainwindow/main_window.h"

#include "app/about_dialog.h"
#include "app/identity.h"

namespace brennic::mainwindow {

MainWindow::MainWindow()
{
    setWindowTitle(QString::fromStdString(app::APP_NAME) + QStringLiteral(" — ") +
                   QString::fromStdString(app::APP_ORG));
    resize(1400, 880);
    setAcceptDrops(true);
}

void MainWindow::show_about()
{
    app::AboutDialog dlg(this);
    dlg.exec();
}

// The openers come with the sources pages of the window.
void MainWindow::open_folder(const QString&) {}
void MainWindow::open_work_session(const QString&) {}
void MainWindow::open_ser(const QString&) {}
void MainWindow::open_image(const QString&) {}

}  // namespace brennic::mainwindow
