#pragma once
// The one main window that owns the state of the current work.
#include <QMainWindow>
#include <QString>

namespace brennic::mainwindow {

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow();

public slots:
    void show_about();
    // Openers of the current work; a path of "" asks for one.
    void open_folder(const QString& path = {});
    void open_work_session(const QString& path = {});
    void open_ser(const QString& path = {});
    void open_image(const QString& path = {});
};

}  // namespace brennic::mainwindow
