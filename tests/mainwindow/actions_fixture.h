/*
 * Lets a test script the answers of the window's dialogs and keep a job running until it is
 * cancelled. make_actions() builds the window and leaves dlg pointing at its dialogs, where the
 * test sets the answers; with none set, they reply as if the user had cancelled. A job begun with
 * hold_job() is ended by end_job(), which sets the token and delivers events until the window is
 * idle.
 */
#pragma once
// Set-up of the batch, mosaic and publishing action tests: dialogs that
// answer from queues and let a test look into a dialog before it "runs".
#include "fixture.h"
#include "widgets/bridge.h"

#include <QUrl>

#include <deque>
#include <functional>

namespace brennic::testing {

class ActionDialogs : public RecordingDialogs {
public:
    // The log pointer is kept a second time because the base class holds its own copy privately.
    explicit ActionDialogs(std::shared_ptr<std::vector<DialogCall>> log) : RecordingDialogs(log), log_(log) {}

    int exec(QDialog& dialog) override
    {
        RecordingDialogs::exec(dialog);
        return on_exec ? on_exec(dialog) : QDialog::Rejected;
    }
    QStringList getOpenFileNames(QWidget* p, const QString& caption, const QString& dir, const QString& f) override
    {
        RecordingDialogs::getOpenFileNames(p, caption, dir, f);
        if (open_many.empty())
            return {};
        QStringList out = open_many.front();
        open_many.pop_front();
        return out;
    }
    QString getSaveFileName(QWidget* p, const QString& caption, const QString& dir, const QString& f,
                            QString* sel) override
    {
        RecordingDialogs::getSaveFileName(p, caption, dir, f, sel);
        save_start = dir;
        return save_answer;
    }
    QString getPassword(QWidget*, const QString& title, const QString& label, bool* ok) override
    {
        log_->push_back({"password", title, label});
        // ok tells an empty password from a cancelled box: a set but empty password gives true,
        // nullopt gives false.
        if (ok)
            *ok = password.has_value();
        return password.value_or(QString());
    }
    void openUrl(const QUrl& url) override { opened.push_back(url); }

    std::function<int(QDialog&)> on_exec;
    std::deque<QStringList> open_many;
    QString save_answer;
    QString save_start;  // where the last save dialog opened
    std::optional<QString> password;
    std::vector<QUrl> opened;

private:
    std::shared_ptr<std::vector<DialogCall>> log_;
};

struct ActionFixture : WindowFixture {
    // The window owns this object, so the pointer dangles once w is reset or replaced.
    ActionDialogs* dlg = nullptr;

    mainwindow::MainWindow& make_actions()
    {
        auto d = std::make_unique<ActionDialogs>(log);
        dlg = d.get();
        w = std::make_unique<mainwindow::MainWindow>(std::move(d));
        return *w;
    }
    // Holds a long job until the window's cancel token is set.
    static void hold_job(mainwindow::MainWindow& win)
    {
        // The job captures copies of the bridge pointer and the token, so its thread never reaches
        // into the window.
        std::shared_ptr<widgets::Bridge> br = win.bridge;
        CancelToken tok = win.cancel;
        win._start([br, tok] {
            wait_until([&] { return tok.is_set(); });
            emit br->cancelled();
        });
    }
    static void end_job(mainwindow::MainWindow& win)
    {
        win.cancel.set();
        ASSERT_TRUE(pump_until([&] { return !win.worker.alive() && !win.frame._ui_busy; }));
    }
};

}  // namespace brennic::testing
