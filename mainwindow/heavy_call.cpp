// The modal heavy call: a computation on its own thread while the GUI thread
// keeps painting, with user input held back until it ends.
#include "mainwindow/main_window.h"

#include "core/numeric.h"

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QProgressBar>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace brennic::mainwindow {

void HeavyProgress::report(double fraction, const std::string& text)
{
    const double v = std::trunc(fraction * static_cast<double>(n()));
    set_i(std::isfinite(v) ? static_cast<int>(std::clamp(v, -1e9, 1e9)) : 0);
    set_text(QString::fromStdString(text));
}

ProgressFn HeavyProgress::callback()
{
    return [this](double fraction, const std::string& text) { report(fraction, text); };
}

namespace {

// Completion of the heavy thread, seen by the GUI thread with acquire order.
struct Completion {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;

    void finish()
    {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        cv.notify_all();
    }
    bool wait_for(std::chrono::milliseconds ms)
    {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, ms, [this] { return done; });
    }
};

// Restores the window however the wait ends, and joins the thread first, so
// the body (which refers to the caller's frame) never outlives the call.
class HeavyRestore {
public:
    HeavyRestore(MainWindow& w, const QString& text, HeavyProgress* prog, std::thread& th)
        : w_(w), text_(text), prog_(prog), th_(th), saved_status_(w.frame.status_lbl->text())
    {
        ++w_._heavy_depth;
    }
    ~HeavyRestore()
    {
        if (th_.joinable())
            th_.join();
        --w_._heavy_depth;
        w_.frame.pbar->setRange(0, 1000);
        w_.frame.pbar->setValue(0);
        w_.frame.busy_lbl->setVisible(w_.proc._job_running);
        w_.frame.busy_lbl->setText(QStringLiteral("⏳ Procesando…"));
        QApplication::restoreOverrideCursor();
        // A status that another part of the window wrote meanwhile stays.
        const bool ours = w_.frame.status_lbl->text().startsWith(text_.left(20));
        const bool prog_text = prog_ && !prog_->text().isEmpty();
        if (ours || prog_text)
            w_.frame.status_lbl->setText(saved_status_);
    }
    HeavyRestore(const HeavyRestore&) = delete;
    HeavyRestore& operator=(const HeavyRestore&) = delete;

private:
    MainWindow& w_;
    const QString& text_;
    HeavyProgress* prog_;
    std::thread& th_;
    QString saved_status_;
};

}  // namespace

void MainWindow::_heavy_wait(const std::function<void()>& body, const QString& text, HeavyProgress* prog)
{
    auto done = std::make_shared<Completion>();
    std::thread th;
    HeavyRestore restore(*this, text, prog, th);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    frame.pbar->setRange(0, 0);
    frame.busy_lbl->setText(QStringLiteral("⏳ Trabajando…"));
    frame.busy_lbl->show();

    const auto t0 = std::chrono::steady_clock::now();
    th = std::thread([&body, done] {
        body();  // never throws: it stores its failure in the holder
        done->finish();
    });

    while (!done->wait_for(std::chrono::milliseconds(0))) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        QString t = text;
        if (prog && prog->n() != 0) {
            const long long n = prog->n();
            if (frame.pbar->maximum() == 0)
                frame.pbar->setRange(0, 1000);
            const long long i = std::clamp<long long>(prog->i(), 0, std::max<long long>(n, 0));
            frame.pbar->setValue(n > 0 ? static_cast<int>(1000 * std::min(i, n) / n) : 0);
            const QString pt = prog->text();
            if (!pt.isEmpty())
                t = pt;
        }
        if (elapsed >= 1.0)
            t += QStringLiteral("  (") + QString::number(static_cast<long long>(num::round_half_even(elapsed))) +
                 QStringLiteral(" s)");
        frame.status_lbl->setText(t);
        QApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 40);
        done->wait_for(std::chrono::milliseconds(40));
    }
}

}  // namespace brennic::mainwindow
