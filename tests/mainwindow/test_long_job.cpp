/*
 * Runs real background jobs against the window and checks which controls each ending releases. A
 * body handed to _start or _spawn runs on a worker thread and reports through the bridge's
 * signals, whose handlers run once the event loop is pumped; this is why the tests wait with
 * pump_until. The main job, the preview and the transfer each have their own busy flag, and the
 * failure of one must leave the others alone. A job that waits for the cancel token has to be
 * stopped before the test ends, which the fixture's teardown also sees to.
 */
#include "alloc_fault.h"
#include "fixture.h"

#include "core/errors.h"
#include "widgets/failure_report.h"
#include "widgets/bridge.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <atomic>
#include <stdexcept>

using namespace brennic;
using namespace brennic::testing;
using mainwindow::MainWindow;
using mainwindow::WorkKind;

namespace {

struct LongJobTest : WindowFixture {
    // Stands in for the quality page's button, which _set_busy_ui drives;
    // made after the application exists.
    std::unique_ptr<QPushButton> quality_btn_;
    // The window gets a plain pointer to the button while the fixture keeps ownership, so the
    // pointer has to be cleared before the button is destroyed.
    MainWindow& make_with_buttons()
    {
        MainWindow& win = make();
        quality_btn_ = std::make_unique<QPushButton>();
        win.quality.btn_quality = quality_btn_.get();
        return win;
    }
    QPushButton& quality_btn_ref() { return *quality_btn_; }
    // Setting the token lets a job still waiting in until_cancelled come to its end. The button
    // pointer is cleared because members of this fixture are destroyed before the base's window.
    // The window is null if the test stopped before making one.
    void TearDown() override
    {
        if (w) {
            w->cancel.set();
            w->quality.btn_quality = nullptr;
        }
    }
};

// A job body that runs until "Parar" and then reports the cancellation.
std::function<void()> until_cancelled(MainWindow& w)
{
    // The body holds the bridge and the token by value and no reference to the window. The shared
    // pointer keeps the bridge alive for the final signal, and the copied token still sees a stop
    // set on the window's own.
    std::shared_ptr<widgets::Bridge> br = w.bridge;
    CancelToken tok = w.cancel;
    return [br, tok] {
        // The result of the wait is not looked at: the cancellation is reported either way, so the
        // busy state gets its release.
        wait_until([&] { return tok.is_set(); });
        emit br->cancelled();
    };
}

TEST_F(LongJobTest, Stop_DuringJob_StaysUsableThenCancels)
{
    MainWindow& win = make_with_buttons();
    win._start(until_cancelled(win));
    EXPECT_TRUE(win.frame._ui_busy);
    EXPECT_TRUE(win.frame.btn_stop->isEnabled());
    EXPECT_FALSE(quality_btn_ref().isEnabled());

    // An idle status from another slice must not take Stop away.
    win._status(QStringLiteral("Parámetros de apilado restablecidos a los valores por defecto."), true);
    EXPECT_TRUE(win.frame.btn_stop->isEnabled());

    emit win.bridge->progress(0.25, QStringLiteral("Calidad 25/100"));
    // The bar counts in thousandths: 0.25 becomes 250.
    ASSERT_TRUE(pump_until([&] { return win.frame.pbar->value() == 250; }));
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("Calidad 25/100"));

    // The click sets the token at once, but the text, bar and buttons change only after the job
    // has noticed it and its signal has been handled, hence the pump.
    win.frame.btn_stop->click();
    EXPECT_TRUE(win.cancel.is_set());
    ASSERT_TRUE(pump_until([&] { return win.frame.status_lbl->text() == QStringLiteral("Proceso cancelado."); }));
    EXPECT_EQ(win.frame.pbar->value(), 0);
    EXPECT_FALSE(win.frame.btn_stop->isEnabled());
    EXPECT_TRUE(quality_btn_ref().isEnabled());
    EXPECT_FALSE(win.frame._ui_busy);

    // The analysis can start again at once.
    EXPECT_FALSE(win._busy());
    // _busy() shows a notice when it answers yes, so an empty log confirms that it refused
    // nothing.
    EXPECT_TRUE(log->empty());
    win._start(until_cancelled(win));
    // Starting clears the stop request of the first job; if it stayed set, the new body would end
    // at once.
    EXPECT_FALSE(win.cancel.is_set());
    EXPECT_TRUE(win.frame.btn_stop->isEnabled());
}

TEST_F(LongJobTest, SecondJob_RefusedWithOcupado)
{
    MainWindow& win = make_with_buttons();
    win._start(until_cancelled(win));
    win._status(QStringLiteral("Analizando…"));
    // This is a question with a side effect: besides returning true it shows the "Ocupado" notice.
    // The running job's status text and busy state must come through untouched.
    EXPECT_TRUE(win._busy());
    const auto info = calls("information");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].title, QStringLiteral("Ocupado"));
    EXPECT_EQ(info[0].text, QStringLiteral("Hay un proceso en marcha. Espera o pulsa «Parar»."));
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("Analizando…"));
    EXPECT_TRUE(win.frame._ui_busy);
    win.cancel.set();
    ASSERT_TRUE(pump_until([&] { return !win.frame._ui_busy; }));
}

TEST_F(LongJobTest, EndedThreadWithUnhandledResult_StillBusy)
{
    MainWindow& win = make_with_buttons();
    std::shared_ptr<widgets::Bridge> br = win.bridge;
    win._start([br] { emit br->cancelled(); });
    // wait_until is used instead of pump_until so that the thread can end while its signal stays
    // undelivered.
    ASSERT_TRUE(wait_until([&] { return !win.worker.alive(); }));
    // The thread is gone but its ending waits in the queue.
    EXPECT_TRUE(win._busy());
    EXPECT_EQ(calls("information").size(), 1u);
    // Delivering the queued signal is what ends the busy state. The later _busy() then adds no
    // second notice, so the count stays at one.
    ASSERT_TRUE(pump_until([&] { return !win.frame._ui_busy; }));
    EXPECT_FALSE(win._busy());
    EXPECT_EQ(calls("information").size(), 1u);
}

TEST_F(LongJobTest, JobFailure_ReportedAndControlsReleased)
{
    MainWindow& win = make_with_buttons();
    win.proc._job_running = true;  // a preview runs beside the job
    ::testing::internal::CaptureStderr();
    win._start([] { throw std::runtime_error("lectura del fotograma 3 fallida"); });
    const bool ended = pump_until([&] { return !calls("critical").empty(); });
    // The capture is fetched before any assertion that can leave the test, since a failed ASSERT
    // returns at once and would leave stderr captured.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    const auto crit = calls("critical");
    EXPECT_EQ(crit[0].title, QStringLiteral("Error"));
    // The box shows the exception's type, a colon and its message, while stderr also gets a
    // heading that names the kind of work.
    EXPECT_EQ(crit[0].text, QStringLiteral("std::runtime_error: lectura del fotograma 3 fallida"));
    EXPECT_NE(err.find("Traceback: fallo del trabajo en segundo plano"), std::string::npos) << err;
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("Error"));
    EXPECT_EQ(win.frame.pbar->value(), 0);
    EXPECT_FALSE(win.frame.btn_stop->isEnabled());
    EXPECT_TRUE(quality_btn_ref().isEnabled());
    EXPECT_FALSE(win.frame._ui_busy);
    // The preview is still computing: no second one may start.
    EXPECT_TRUE(win.proc._job_running);
    win.proc._job_running = false;
}

// A result handler that fails half-way (here the scores' copy finds no
// memory) still releases the job: Stop goes off and the next job starts.
TEST_F(LongJobTest, ResultHandlerThrows_BusyStateReleased)
{
    MainWindow& win = make_with_buttons();
    constexpr int n = 1000003;  // a size no other allocation of the handler has
    win.work.ser = std::make_shared<FakeSource>(n);
    win._set_busy_ui(true);
    ASSERT_TRUE(win.frame.btn_stop->isEnabled());
    // Built before the fault is armed, because its own vectors have the same size and would use up
    // the failure.
    widgets::ScoresPayload res{std::vector<double>(n, 1.0), std::vector<double>(n, 1.0)};
    // Armed for a request of n doubles, which is 8,000,024 bytes with 8-byte doubles. The copy
    // made in the handler asks for exactly that.
    fail_next_allocation_of(sizeof(double) * n);
    emit win.bridge->quality_done(res);
    // Disarmed straight after the signal, so that a later request of this size is not hit.
    fail_next_allocation_of(0);

    ASSERT_EQ(calls("critical").size(), 1u);
    // The failed copy leaves no half-stored scores behind.
    EXPECT_FALSE(win.work.quality_raw);
    EXPECT_FALSE(win.frame._ui_busy);
    EXPECT_FALSE(win.frame.btn_stop->isEnabled());
    EXPECT_TRUE(quality_btn_ref().isEnabled());
    log->clear();
    EXPECT_FALSE(win._busy());
    EXPECT_TRUE(calls("information").empty());
}

TEST_F(LongJobTest, PreviewFailure_LeavesTheJobRunning)
{
    MainWindow& win = make_with_buttons();
    win._start(until_cancelled(win));
    win.proc._job_running = true;
    emit win.bridge->progress(0.4, QStringLiteral("Apilando 40/100"));
    ASSERT_TRUE(pump_until([&] { return win.frame.pbar->value() == 400; }));

    std::exception_ptr e = std::make_exception_ptr(std::runtime_error("sin memoria para la vista previa"));
    ::testing::internal::CaptureStderr();
    // The kind given to _spawn decides which flag the failure releases and which heading goes to
    // stderr. Here only the preview's flag drops, while the job keeps Stop, its busy state and its
    // 400 on the bar.
    win._spawn(WorkKind::Preview, [e] { std::rethrow_exception(e); });
    const bool shown = pump_until([&] { return !calls("critical").empty(); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(shown);
    EXPECT_NE(err.find("Traceback: fallo de la previsualización del procesado"), std::string::npos) << err;
    EXPECT_FALSE(win.proc._job_running);
    EXPECT_TRUE(win.frame._ui_busy);
    EXPECT_TRUE(win.frame.btn_stop->isEnabled());
    EXPECT_FALSE(quality_btn_ref().isEnabled());
    EXPECT_EQ(win.frame.pbar->value(), 400);
    win.frame.btn_stop->click();
    ASSERT_TRUE(pump_until([&] { return !win.frame._ui_busy; }));
}

TEST_F(LongJobTest, TransferFailure_EndsOnlyTheTransfer)
{
    MainWindow& win = make_with_buttons();
    win._start(until_cancelled(win));
    // Set by hand, as the body is spawned directly; the failure handler has to clear it.
    win._sftp_busy = true;
    ::testing::internal::CaptureStderr();
    win._spawn(WorkKind::Transfer, [] { throw UserError("Autenticación rechazada."); });
    const bool shown = pump_until([&] { return !calls("critical").empty(); });
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(shown);
    EXPECT_EQ(calls("critical")[0].text, QStringLiteral("brennic::UserError: Autenticación rechazada."));
    EXPECT_FALSE(win._sftp_busy);
    EXPECT_TRUE(win.frame._ui_busy);
    EXPECT_TRUE(win.frame.btn_stop->isEnabled());
    win.frame.btn_stop->click();
    ASSERT_TRUE(pump_until([&] { return !win.frame._ui_busy; }));
}

TEST_F(LongJobTest, JobProgress_FromTheWorkerMovesTheBar)
{
    MainWindow& win = make_with_buttons();
    // Fetched before the start and called from the worker, so this covers the whole path from a
    // job's progress call to the bar: 0.75 arrives as 750.
    ProgressFn progress = win._job_progress();
    std::shared_ptr<widgets::Bridge> br = win.bridge;
    CancelToken tok = win.cancel;
    win._start([progress, br, tok] {
        progress(0.75, "Apilado 3/4");
        wait_until([&] { return tok.is_set(); });
        emit br->cancelled();
    });
    ASSERT_TRUE(pump_until([&] { return win.frame.pbar->value() == 750; }));
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("Apilado 3/4"));
    win.frame.btn_stop->click();
    ASSERT_TRUE(pump_until([&] { return !win.frame._ui_busy; }));
    EXPECT_EQ(win.frame.pbar->value(), 0);
}

TEST_F(LongJobTest, ErrorText_BoxTakesLastNonBlankLine)
{
    MainWindow& win = make();
    const QString msg = QStringLiteral("Traceback: algo\n  línea interna\nValueError: valor raro\n\n  \n");
    ::testing::internal::CaptureStderr();
    win._on_error(msg);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The whole text goes to stderr with one newline added. The box gets a single line: blank and
    // space-only lines at the end are skipped, which leaves "ValueError: valor raro".
    EXPECT_EQ(err, msg.toStdString() + "\n");
    ASSERT_EQ(calls("critical").size(), 1u);
    EXPECT_EQ(calls("critical")[0].text, QStringLiteral("ValueError: valor raro"));
}

TEST_F(LongJobTest, Progress_BarTruncatesTowardZero)
{
    MainWindow& win = make();
    // 0.9999 gives 999.9 and shows as 999; rounding would fill the bar before the work is done.
    const std::pair<double, int> table[] = {{0.0, 0}, {0.5, 500}, {0.9999, 999}, {1.0, 1000}};
    for (const auto& [f, bar] : table) {
        win._on_progress(f, QStringLiteral("paso"));
        EXPECT_EQ(win.frame.pbar->value(), bar) << f;
    }
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("paso"));
}

TEST_F(LongJobTest, Status_IdleResetsOnlyWithoutAJob)
{
    MainWindow& win = make();
    win.frame.pbar->setValue(300);
    win.frame.btn_stop->setEnabled(true);
    // Without the second argument the call changes the text alone, so a message in the middle of a
    // job leaves the bar and Stop as they are.
    win._status(QStringLiteral("solo texto"));
    EXPECT_EQ(win.frame.pbar->value(), 300);
    EXPECT_TRUE(win.frame.btn_stop->isEnabled());
    win._status(QStringLiteral("en reposo"), true);
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("en reposo"));
    EXPECT_EQ(win.frame.pbar->value(), 0);
    EXPECT_FALSE(win.frame.btn_stop->isEnabled());
}

TEST_F(LongJobTest, SetBusyUi_StackControlsFollowGrades)
{
    MainWindow& win = make_with_buttons();
    QPushButton stack_btn;
    QWidget box;
    win.quality.btn_stack = &stack_btn;
    win.quality.stack_box = &box;
    // With no grades there is nothing to select from, so both controls stay off even when no job
    // runs.
    win._set_busy_ui(false);
    EXPECT_FALSE(stack_btn.isEnabled());
    EXPECT_FALSE(box.isEnabled());
    win.work.quality = std::vector<double>(5, 1.0);
    // Once grades exist, the settings box stays usable during a job, while the button that would
    // start another one does not.
    win._set_busy_ui(true);
    EXPECT_FALSE(stack_btn.isEnabled());
    EXPECT_TRUE(box.isEnabled());
    win._set_busy_ui(false);
    EXPECT_TRUE(stack_btn.isEnabled());
    // Both widgets are locals, and teardown clears only the quality button, so these pointers must
    // be reset before the widgets go out of scope.
    win.quality.btn_stack = nullptr;
    win.quality.stack_box = nullptr;
}

TEST_F(LongJobTest, SlotGuard_KeepsExceptionsInsideTheSlot)
{
    MainWindow& win = make();
    ::testing::internal::CaptureStderr();
    // An int has no what(), so the guard's catch-all has to supply a fixed text in its place.
    win._guard([] { throw 17; });
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(calls("critical").size(), 1u);
    EXPECT_EQ(calls("critical")[0].text, QStringLiteral("unknown exception: excepción no identificada"));
    EXPECT_FALSE(err.empty());
}

}  // namespace
