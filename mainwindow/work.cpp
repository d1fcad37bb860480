// Receivers of the background results and the actions of the opening,
// saving and processing slices. Each does only what holds before its slice
// exists: the job controls are always released, and an action without data
// answers as it will with data missing.
#include "mainwindow/main_window.h"

namespace brennic::mainwindow {

void MainWindow::_on_sftp_done(const QString&, const QString&)
{
    _sftp_busy = false;
}

void MainWindow::_on_sftp_error(const QString& msg)
{
    _sftp_busy = false;
    dialogs->critical(this, QStringLiteral("SFTP"), msg);
}

void MainWindow::_on_sftp_log(bool, const QString&)
{
    _sftp_busy = false;
}

}  // namespace brennic::mainwindow
