/*
 * Builds the main window for a test and waits for what it does. SetUp() creates the application
 * object and redirects the settings before it empties them; make() then builds a window whose
 * dialogs answer at once and write to log, which the test reads through calls(). Conditions that
 * depend on Qt events need pump_until(), while wait_until() only sleeps between checks.
 */
#pragma once
// Shared set-up of the window tests: one QApplication, the settings store in
// a temporary folder, recorded dialogs and tiny stand-in sources.
#include "core/cv_threads.h"
#include "widgets/dialogs.h"
#include "mainwindow/main_window.h"
#include "sources/frame_source.h"

#include <QApplication>
#include <QDialog>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <ostream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace brennic::testing {

inline QApplication& app()
{
    // QApplication keeps references to argc and argv, so these are static and outlive it.
    static int argc = 1;
    static char name[] = "test_mainwindow";
    static char* argv[] = {name, nullptr};
    // As the program does at start: OpenCV's thread count is fixed once.
    static QApplication* a = [] {
        pin_cv_single_thread();
        // Qt allows one application object per process, so an existing one is reused, and the cast
        // requires it to be a QApplication. A new one is never deleted and lasts until the process
        // ends.
        return QApplication::instance() ? static_cast<QApplication*>(QApplication::instance())
                                        : new QApplication(argc, argv);
    }();
    return *a;
}

// Points every QSettings of the process at a folder of its own.
inline void use_temp_settings()
{
    // The folder is removed when this object is destroyed; as a plain local it would vanish on
    // return while the settings still pointed to it. setPath() does not affect QSettings objects
    // that already exist, so this must run before the first one is made.
    static QTemporaryDir dir;
    static bool done = false;
    if (!done) {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.path());
        done = true;
    }
}

inline QSettings window_settings()
{
    // QSettings can be neither copied nor moved, so it has to be returned as a fresh temporary and
    // not through a named local.
    return QSettings(QStringLiteral("ObservatoriMorvane"), QStringLiteral("SERTarvoline"));
}

// The meaning of the fields depends on kind: file and folder dialogs put their caption in title
// and leave text empty, while "exec" puts the dialog's class name in text.
struct DialogCall {
    std::string kind;  // "information", "critical", "exec", ...
    QString title;
    QString text;
};

// Records every box and dialog and answers "cancel".
class RecordingDialogs : public mainwindow::Dialogs {
public:
    // The log is shared with the fixture, so entries stay readable after the window and its
    // dialogs are gone.
    explicit RecordingDialogs(std::shared_ptr<std::vector<DialogCall>> log) : log_(std::move(log)) {}

    void information(QWidget*, const QString& title, const QString& text) override
    {
        log_->push_back({"information", title, text});
    }
    void warning(QWidget*, const QString& title, const QString& text) override
    {
        log_->push_back({"warning", title, text});
    }
    void critical(QWidget*, const QString& title, const QString& text) override
    {
        log_->push_back({"critical", title, text});
    }
    QMessageBox::StandardButton question(QWidget*, const QString& title, const QString& text,
                                         QMessageBox::StandardButtons, QMessageBox::StandardButton) override
    {
        log_->push_back({"question", title, text});
        // The answer is No even if that button was not among those offered.
        return QMessageBox::No;
    }
    QAbstractButton* ask(QMessageBox& box) override
    {
        log_->push_back({"ask", box.windowTitle(), box.text()});
        return nullptr;
    }
    QString getOpenFileName(QWidget*, const QString& caption, const QString&, const QString&) override
    {
        log_->push_back({"open", caption, {}});
        return {};
    }
    QStringList getOpenFileNames(QWidget*, const QString& caption, const QString&, const QString&) override
    {
        log_->push_back({"open_many", caption, {}});
        return {};
    }
    QString getSaveFileName(QWidget*, const QString& caption, const QString&, const QString&, QString*) override
    {
        log_->push_back({"save", caption, {}});
        return {};
    }
    QString getExistingDirectory(QWidget*, const QString& caption, const QString&) override
    {
        log_->push_back({"folder", caption, {}});
        return {};
    }
    QString getText(QWidget*, const QString& title, const QString& label, const QString&, bool* ok) override
    {
        log_->push_back({"text", title, label});
        // Callers may pass a null ok; otherwise false marks the empty result as a cancelled entry.
        if (ok)
            *ok = false;
        return {};
    }
    QColor getColor(QWidget*, const QColor&, const QString& title) override
    {
        log_->push_back({"color", title, {}});
        // A default QColor is invalid, which is also how Qt's colour dialog reports a cancel.
        return {};
    }
    int exec(QDialog& dialog) override
    {
        // The meta-object gives the run-time class, so a test can tell which dialog was opened
        // even though only a QDialog reference arrives.
        log_->push_back({"exec", dialog.windowTitle(), QString::fromLatin1(dialog.metaObject()->className())});
        return QDialog::Rejected;
    }

private:
    std::shared_ptr<std::vector<DialogCall>> log_;
};

// A grey source of a few black frames.
class FakeSource : public sources::FrameSource {
public:
    explicit FakeSource(int n = 10)
    {
        path = "/tmp/fake.ser";
        width = 32;
        height = 24;
        n_frames = n;
    }
    // The index is ignored, so one beyond n_frames also gives a black frame.
    cv::Mat get_frame(int) const override { return cv::Mat::zeros(height, width, CV_32F); }
    cv::Mat get_raw_frame(int) const override { return cv::Mat::zeros(height, width, CV_32F); }
    std::string info() const override { return "32×24, 10 fotogramas"; }
};

// A window with recorded dialogs over an empty settings store.
struct WindowFixture : ::testing::Test {
    std::shared_ptr<std::vector<DialogCall>> log = std::make_shared<std::vector<DialogCall>>();
    std::unique_ptr<mainwindow::MainWindow> w;

    static void prepare()
    {
        app();
        use_temp_settings();
    }
    void SetUp() override
    {
        prepare();
        // The temporary QSettings writes its changes out when it is destroyed at the end of this
        // statement, before a window is built.
        window_settings().clear();
    }
    mainwindow::MainWindow& make()
    {
        // On a second call the new window is built before the old one is destroyed, so both exist
        // for a moment.
        w = std::make_unique<mainwindow::MainWindow>(std::make_unique<RecordingDialogs>(log));
        return *w;
    }
    std::vector<DialogCall> calls(const std::string& kind) const
    {
        std::vector<DialogCall> out;
        for (const auto& c : *log)
            if (c.kind == kind)
                out.push_back(c);
        return out;
    }
};

// Delivers events until pred holds or the deadline passes; returns pred().
inline bool pump_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds deadline = std::chrono::milliseconds(10000))
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    // The condition is checked before the clock, so one that already holds succeeds even with a
    // zero deadline. The deadline is looked at only between rounds, so a slow event handler can
    // overrun it.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits without delivering events, for conditions set by another thread.
inline bool wait_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds deadline = std::chrono::milliseconds(10000))
{
    // Nothing here runs the event loop, so a condition that needs an event on the calling thread
    // would just time out.
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace brennic::testing
