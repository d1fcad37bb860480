/*
 * Exercises _run_heavy(), which moves a computation to another thread while the GUI thread keeps
 * handling events, then returns its value or rethrows its exception. To look at the window during
 * the call, a Sampler polls it from a timer on the GUI thread and holds the computation back until
 * the expected state has appeared. The tests then check that depth, bar, cursor, busy label and
 * status are put back, on success as well as on failure. Further cases cover a call made from
 * within another and its interplay with the preview.
 */
#include "fixture.h"

#include "core/errors.h"

#include <QLabel>
#include <QProgressBar>
#include <QTimer>

#include <atomic>
#include <stdexcept>

using namespace brennic;
using namespace brennic::testing;
using mainwindow::HeavyProgress;
using mainwindow::MainWindow;

namespace {

using HeavyCallTest = WindowFixture;

// What the GUI thread saw while a heavy call waited, sampled by a timer.
struct Seen {
    // The -1 values can't come from a real sample, so a Seen that was never filled stands out in a
    // failed check.
    int depth = -1;
    int bar_max = -1;
    int bar_value = -1;
    QString status;
    QString busy_text;
    bool busy_shown = false;
    bool wait_cursor = false;
};

// Reads widgets, so it must run on the GUI thread. The cursor test checks for null first, because
// no override cursor means a null pointer.
Seen sample(MainWindow& w)
{
    Seen s;
    s.depth = w._heavy_depth;
    s.bar_max = w.frame.pbar->maximum();
    s.bar_value = w.frame.pbar->value();
    s.status = w.frame.status_lbl->text();
    s.busy_text = w.frame.busy_lbl->text();
    s.busy_shown = !w.frame.busy_lbl->isHidden();
    s.wait_cursor = QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor;
    return s;
}

// Polls on the GUI thread during the wait until `until` holds, then lets the
// computation finish; a deadline keeps a broken loop from hanging the test.
class Sampler {
public:
    // Create it on the GUI thread before the heavy call: the timer fires in the event loop of the
    // thread that made it, and during the call that loop runs inside _run_heavy(). The callback
    // captures this, so the object has to stay in place until the call is over.
    Sampler(MainWindow& w, std::function<bool(const Seen&)> until) : w_(w), until_(std::move(until))
    {
        timer_.setInterval(2);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            last = sample(w_);
            if (until_(last) || std::chrono::steady_clock::now() > deadline_) {
                // Evaluated again to tell the two exits apart: after the deadline the computation
                // is released as well, but matched stays false and the test fails instead of
                // hanging.
                matched = until_(last);
                release.store(true);
                timer_.stop();
            }
        });
        timer_.start();
    }
    // Called by the computation: blocks until the GUI side has seen enough.
    void wait() const { wait_until([this] { return release.load(); }); }

    Seen last;
    bool matched = false;
    // The one member both threads use, hence atomic. last and matched are written and read on the
    // GUI thread alone.
    std::atomic<bool> release{false};

private:
    MainWindow& w_;
    std::function<bool(const Seen&)> until_;
    QTimer timer_;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(10);
};

// The full course of a call: the job reports half, waits until the window shows it, and returns
// 42. The half becomes 0.5 × 1000 = 500 on the bar.
TEST_F(HeavyCallTest, Progress_ShownWhileRunningAndValueReturned)
{
    MainWindow& win = make();
    win._status(QStringLiteral("Antes de abrir"));
    HeavyProgress prog(1000);
    // Compares just the start of the status, leaving room for anything appended to the reported
    // text.
    Sampler s(win, [](const Seen& v) { return v.bar_value == 500 && v.status.startsWith("Mitad del trabajo"); });
    const auto gui = std::this_thread::get_id();
    std::thread::id worker;

    const int value = win._run_heavy(
        [&] {
            // Written by the worker and read after the call has returned, by which time the
            // computation is over.
            worker = std::this_thread::get_id();
            prog.report(0.5, "Mitad del trabajo");
            s.wait();
            return 42;
        },
        QStringLiteral("Abriendo las imágenes…"), &prog);

    EXPECT_EQ(value, 42);
    EXPECT_TRUE(s.matched);
    EXPECT_NE(worker, gui);
    EXPECT_EQ(s.last.depth, 1);
    EXPECT_EQ(s.last.bar_max, 1000);
    EXPECT_TRUE(s.last.busy_shown);
    EXPECT_EQ(s.last.busy_text, QStringLiteral("⏳ Trabajando…"));
    EXPECT_TRUE(s.last.wait_cursor);

    // Everything restored; the record's text brings the old status back.
    EXPECT_EQ(win._heavy_depth, 0);
    EXPECT_EQ(win.frame.pbar->maximum(), 1000);
    EXPECT_EQ(win.frame.pbar->value(), 0);
    EXPECT_TRUE(win.frame.busy_lbl->isHidden());
    EXPECT_EQ(win.frame.busy_lbl->text(), QStringLiteral("⏳ Procesando…"));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("Antes de abrir"));
}

// A count beyond the total, here 5000 of 1000, has to be limited before it reaches the bar.
// QProgressBar ignores values outside its range, so passing 5000 on would leave it where it was.
TEST_F(HeavyCallTest, ProgressPastItsEnd_ShowsAFullBar)
{
    MainWindow& win = make();
    HeavyProgress prog(1000);
    Sampler s(win, [](const Seen& v) { return v.bar_value == 1000; });
    win._run_heavy(
        [&] {
            prog.set_i(5000);
            s.wait();
        },
        QStringLiteral("Creando el mosaico…"), &prog);
    EXPECT_TRUE(s.matched);
    EXPECT_EQ(s.last.bar_max, 1000);
}

// A record with a total of 0 gives no fraction to show. The bar's maximum becomes 0, which with a
// minimum of 0 is Qt's moving busy display, and the call's own text is used in place of the
// record's.
TEST_F(HeavyCallTest, RecordWithoutCount_KeepsTheBarBusyAndTheCallsText)
{
    MainWindow& win = make();
    win._status(QStringLiteral("Estado previo"));
    HeavyProgress prog(0);
    prog.set_text(QStringLiteral("texto del registro"));
    Sampler s(win, [](const Seen& v) { return v.status.startsWith("Guardando la sesión…"); });
    win._run_heavy([&] { s.wait(); }, QStringLiteral("Guardando la sesión…"), &prog);
    EXPECT_TRUE(s.matched);
    EXPECT_EQ(s.last.bar_max, 0);
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("Estado previo"));
}

// The old status is put back only if the call's own text is still showing; a message written by
// other code in the meantime must survive.
TEST_F(HeavyCallTest, StatusWrittenMeanwhile_Stays)
{
    MainWindow& win = make();
    win._status(QStringLiteral("Estado previo"));
    std::atomic<bool> go{false};
    // The zero timer can't fire until the event loop runs, which happens inside the heavy call.
    // The job waits for go, so the message surely falls within the call.
    QTimer::singleShot(0, &win, [&] {
        win._status(QStringLiteral("Otra parte de la ventana habla"));
        go.store(true);
    });
    win._run_heavy([&] { wait_until([&] { return go.load(); }); }, QStringLiteral("Abriendo vídeo.ser…"));
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("Otra parte de la ventana habla"));
}

// An error meant for the user must cross the threads intact, both to a caller that catches it and
// to the box shown by _guard().
TEST_F(HeavyCallTest, UserError_ReachesCallerAndBoxUnchanged)
{
    MainWindow& win = make();
    const std::string msg = "No se ha podido abrir el vídeo (formato o códec no soportado).";
    const void* thrown = nullptr;
    const void* caught = nullptr;
    try {
        win._run_heavy(
            [&]() -> int {
                // Caught inside the job just to note the object's address; the bare throw passes
                // the same object on. The pointers are compared later, not dereferenced.
                try {
                    throw UserError(msg);
                } catch (const UserError& e) {
                    thrown = &e;
                    throw;
                }
            },
            QStringLiteral("Abriendo vídeo.avi…"));
    } catch (const UserError& e) {
        caught = &e;
        EXPECT_EQ(e.what(), msg);
    }
    EXPECT_NE(thrown, nullptr);
    EXPECT_EQ(caught, thrown);  // the same object, not a copy
    EXPECT_EQ(win._heavy_depth, 0);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);

    // A slot that lets it through shows its text unchanged.
    ::testing::internal::CaptureStderr();
    // The same error through _guard() gives one box with the plain message and no type name. It is
    // an expected failure, so nothing goes to stderr.
    win._guard([&] { win._run_heavy([&] { throw UserError(msg); }, QStringLiteral("Abriendo vídeo.avi…")); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    const auto crit = calls("critical");
    ASSERT_EQ(crit.size(), 1u);
    EXPECT_EQ(crit[0].title, QStringLiteral("Error"));
    EXPECT_EQ(crit[0].text, QString::fromStdString(msg));
    EXPECT_TRUE(err.empty()) << err;
}

// Any other exception is treated as unexpected: the box gets the report's last line, with the type
// name, while stderr gets the whole report. Depth and bar are restored on this path too.
TEST_F(HeavyCallTest, OtherFailure_BoxShowsLastLineAndStderrTheReport)
{
    MainWindow& win = make();
    ::testing::internal::CaptureStderr();
    win._guard([&] {
        win._run_heavy([]() -> int { throw std::out_of_range("índice 7 fuera de rango"); }, QStringLiteral("Procesando…"));
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    const auto crit = calls("critical");
    ASSERT_EQ(crit.size(), 1u);
    EXPECT_EQ(crit[0].title, QStringLiteral("Error"));
    EXPECT_EQ(crit[0].text, QStringLiteral("std::out_of_range: índice 7 fuera de rango"));
    EXPECT_NE(err.find("Traceback: fallo de una acción de la ventana"), std::string::npos) << err;
    EXPECT_NE(err.find("std::out_of_range: índice 7 fuera de rango"), std::string::npos) << err;
    EXPECT_EQ(win._heavy_depth, 0);
    EXPECT_EQ(win.frame.pbar->maximum(), 1000);
}

// A slot that fires during a heavy call may start one of its own. The inner call runs directly on
// the GUI thread, and neither raises the depth above 1 nor changes the busy label.
TEST_F(HeavyCallTest, NestedCall_RunsInlineOnTheGuiThread)
{
    MainWindow& win = make();
    const auto gui = std::this_thread::get_id();
    std::atomic<bool> inner_done{false};
    std::thread::id inner_thread;
    int depth_inside = -1;
    QString busy_inside;
    int inner_value = 0;

    // Fires from the event loop of the outer call, so the inner call starts while the outer is
    // waiting.
    QTimer::singleShot(0, &win, [&] {
        inner_value = win._run_heavy(
            [&] {
                inner_thread = std::this_thread::get_id();
                depth_inside = win._heavy_depth;
                busy_inside = win.frame.busy_lbl->text();
                return 7;
            },
            QStringLiteral("Procesando…"));
        inner_done.store(true);
    });
    const std::string outer = win._run_heavy(
        [&] {
            // The outer job won't end before the inner call has. If the inner one were queued
            // behind it, the two would wait for each other for as long as wait_until() allows.
            wait_until([&] { return inner_done.load(); });
            return std::string("exterior");
        },
        QStringLiteral("Abriendo la sesión…"));

    EXPECT_EQ(outer, "exterior");
    EXPECT_EQ(inner_value, 7);
    EXPECT_EQ(inner_thread, gui);
    EXPECT_EQ(depth_inside, 1);
    EXPECT_EQ(busy_inside, QStringLiteral("⏳ Trabajando…"));
    EXPECT_EQ(win._heavy_depth, 0);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// The busy label is shared with the preview. When the heavy call ends while a preview is marked as
// running, the label has to stay visible and return to the preview's text instead of being hidden.
TEST_F(HeavyCallTest, PreviewStillRunning_KeepsTheBusyLabel)
{
    MainWindow& win = make();
    win.proc._job_running = true;
    win._run_heavy([] {}, QStringLiteral("Procesando…"));
    EXPECT_FALSE(win.frame.busy_lbl->isHidden());
    EXPECT_EQ(win.frame.busy_lbl->text(), QStringLiteral("⏳ Procesando…"));
    // No preview really runs here, so the flag is taken back before the fixture tears the window
    // down.
    win.proc._job_running = false;
}

// An empty optional is a valid result of the computation, and must come back as such rather than
// be taken for a missing value.
TEST_F(HeavyCallTest, ReturnsEmptyOptional_AsNone)
{
    MainWindow& win = make();
    const std::optional<int> r = win._run_heavy([] { return std::optional<int>(); }, QStringLiteral("Procesando…"));
    EXPECT_FALSE(r);
}

}  // namespace
