// The road from a changed setting to the shown preview, the full-size result
// and the busy indicator, over a pipeline the test holds and records.
#include "pipeline_fixture.h"
#include "stack_fixture.h"

#include "processing/params.h"
#include "processing/pipeline.h"
#include "widgets/helpers.h"
#include "widgets/image_view.h"
#include "widgets/param_slider.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <thread>

namespace {

using namespace brennic;
using namespace brennic::testing;
using namespace std::chrono_literals;
using mainwindow::MainWindow;
using Clock = std::chrono::steady_clock;

struct PreviewTest : PipelineFixture {
    MainWindow& ready()
    {
        MainWindow& win = make_faked();
        install(disc_image(64, 48, 32, 24, 16));
        return win;
    }
    // Starts one preview and waits until the (held) pipeline has it.
    void start_held(MainWindow& win)
    {
        pipe->hold();
        const std::size_t n = pipe->count();
        win.schedule_process();
        ASSERT_TRUE(pump_until([&] { return pipe->count() == n + 1 && pipe->running() == 1; }));
    }
};

TEST_F(PreviewTest, TenStepsFiftyMsApart_OneJobAfterTheLastWithTheFinalToken)
{
    MainWindow& win = ready();
    widgets::ParamSlider* s = win.sliders.get("sharp_w1");
    ASSERT_NE(s, nullptr);
    const int v0 = win._params_ver;
    const std::size_t n = pipe->count();
    Clock::time_point last;
    for (int i = 1; i <= 10; ++i) {
        s->sl->setValue(500 + i);
        last = Clock::now();
        pump_for(50ms);
    }
    ASSERT_TRUE(pump_until([&] { return pipe->count() == n + 1 && !win._job_running; }));
    pump_for(250ms);
    EXPECT_EQ(pipe->count(), n + 1);
    EXPECT_EQ(win._params_ver, v0 + 10);
    EXPECT_EQ(win._processed_ver, win._params_ver);
    EXPECT_GE(ms_between(last, pipe->call(n).at), 110.0);
    EXPECT_EQ(pipe->call(n).params.get("sharp_w1"), 510.0);
}

TEST_F(PreviewTest, HeavyThenOrdinaryAndReversed_TheLastDelayCounts)
{
    MainWindow& win = ready();
    std::size_t n = pipe->count();
    win.schedule_process_heavy();
    pump_for(100ms);
    win.schedule_process();
    Clock::time_point t = Clock::now();
    ASSERT_TRUE(pump_until([&] { return pipe->count() == n + 1 && !win._job_running; }));
    double d = ms_between(t, pipe->call(n).at);
    EXPECT_GE(d, 110.0);
    EXPECT_LT(d, 450.0);

    n = pipe->count();
    win.schedule_process();
    pump_for(100ms);
    win.schedule_process_heavy();
    t = Clock::now();
    ASSERT_TRUE(pump_until([&] { return pipe->count() == n + 1 && !win._job_running; }));
    d = ms_between(t, pipe->call(n).at);
    EXPECT_GE(d, 570.0);
    EXPECT_EQ(pipe->count(), n + 1);
}

TEST_F(PreviewTest, ThreeChangesDuringAHeldJob_ResultShownThenOneFollowUp)
{
    MainWindow& win = ready();
    start_held(win);
    const std::size_t n = pipe->count();
    const int token0 = win._params_ver;
    widgets::ParamSlider* s = win.sliders.get("sharp_w1");
    for (int v : {600, 700, 800}) {
        s->sl->setValue(v);
        pump_for(150ms);
    }
    EXPECT_EQ(pipe->count(), n);
    EXPECT_TRUE(win._job_dirty);

    pipe->release_one();
    ASSERT_TRUE(pump_until([&] { return win._processed_ver == token0; }));
    // The old result is on screen until its follow-up replaces it.
    EXPECT_EQ(win.view->main.size(), QSize(64, 48));
    ASSERT_TRUE(pump_until([&] { return pipe->count() == n + 1 && pipe->running() == 1; }));
    EXPECT_EQ(pipe->call(n).params.get("sharp_w1"), 800.0);
    pipe->release();
    ASSERT_TRUE(pump_until([&] { return !win._job_running && win._processed_ver == win._params_ver; }));
    pump_for(200ms);
    EXPECT_EQ(pipe->count(), n + 1);
}

TEST_F(PreviewTest, LaunchRequestDuringAJobWithTheLatestSettings_NoRepeat)
{
    MainWindow& win = ready();
    start_held(win);
    const std::size_t n = pipe->count();
    win._kick();  // as a timer armed before the job started would
    EXPECT_FALSE(win._job_dirty);
    pipe->release();
    ASSERT_TRUE(pump_until([&] { return !win._job_running; }));
    pump_for(200ms);
    EXPECT_EQ(pipe->count(), n);
    EXPECT_EQ(win._processed_ver, win._params_ver);
}

TEST_F(PreviewTest, QuarterTurnDuringAJob_ResultDroppedAndFollowUpAtOnce)
{
    MainWindow& win = ready();
    const int shown = win._processed_ver;
    start_held(win);
    const std::size_t n = pipe->count();
    win._orient.k = 1;
    win.schedule_process();
    pump_for(200ms);
    pipe->release_one();
    ASSERT_TRUE(pump_until([&] { return pipe->count() == n + 1 && pipe->running() == 1; }));
    EXPECT_EQ(win._processed_ver, shown);
    pipe->release();
    ASSERT_TRUE(pump_until([&] { return !win._job_running && win._processed_ver == win._params_ver; }));
    EXPECT_EQ(win.processed.rows, 64);
    EXPECT_EQ(win.processed.cols, 48);
}

TEST_F(PreviewTest, NewStackOfAnotherSizeDuringAJob_ResultDroppedAndFollowUpAtOnce)
{
    MainWindow& win = ready();
    start_held(win);
    const std::size_t n = pipe->count();
    win._set_stack(disc_image(80, 60, 40, 30, 20));
    EXPECT_TRUE(win.processed.empty());
    pipe->release_one();
    ASSERT_TRUE(pump_until([&] { return pipe->count() == n + 1; }));
    EXPECT_TRUE(win.processed.empty());
    EXPECT_EQ(pipe->call(n).stack_size, cv::Size(80, 60));
    pipe->release();
    ASSERT_TRUE(pump_until([&] { return !win._job_running && !win.processed.empty(); }));
    EXPECT_EQ(win.processed.size(), cv::Size(80, 60));
}

TEST_F(PreviewTest, JobFails_OneErrorBoxImageKeptLongJobUntouched)
{
    MainWindow& win = ready();
    const uchar* shown = win.processed.data;
    std::atomic<bool> stop{false};
    win._start([&stop] { wait_until([&] { return stop.load(); }, 20s); });
    pipe->fail_next();
    win.schedule_process();
    ASSERT_TRUE(pump_until([&] { return !calls("critical").empty(); }));
    pump_for(100ms);
    ASSERT_EQ(calls("critical").size(), 1u);
    EXPECT_EQ(calls("critical")[0].title, QStringLiteral("Error"));
    EXPECT_TRUE(calls("critical")[0].text.contains(QStringLiteral("fallo de prueba")));
    EXPECT_EQ(win.processed.data, shown);
    EXPECT_FALSE(win._job_running);
    EXPECT_TRUE(win._ui_busy);
    EXPECT_TRUE(win.btn_stop->isEnabled());
    stop = true;
    ASSERT_TRUE(pump_until([&] { return !win.worker.alive(); }));
    // The next change computes again.
    const std::size_t n = pipe->count();
    win.schedule_process();
    ASSERT_TRUE(pump_until([&] { return pipe->count() == n + 1 && !win._job_running; }));
    EXPECT_EQ(win._processed_ver, win._params_ver);
}

struct PreviewCase {
    int w, h;
    std::optional<double> factor;
};

TEST_F(PreviewTest, LargeStacks_PreviewFactorAndNoticeOncePerWindow)
{
    MainWindow& win = make_faked();
    const QString notice = QStringLiteral(
        "Imagen grande: la vista previa se calcula a resolución reducida para ir rápido; al guardar se procesa a "
        "resolución completa.");
    const PreviewCase cases[] = {
        {4000, 3000, std::nullopt}, {4001, 3000, 0.99988}, {3001, 4000, 0.99983}, {6000, 4000, 0.70711}};
    int notices = 0;
    for (const PreviewCase& c : cases) {
        win.stack = cv::Mat(c.h, c.w, CV_32F, cv::Scalar(0.0f));
        win.status_lbl->setText(QStringLiteral("-"));
        const std::size_t n = pipe->count();
        win._kick();
        ASSERT_TRUE(pump_until([&] { return pipe->count() == n + 1 && !win._job_running; }));
        const auto f = pipe->call(n).params.preview;
        ASSERT_EQ(f.has_value(), c.factor.has_value()) << c.w << "x" << c.h;
        if (f) {
            EXPECT_NEAR(*f, *c.factor, 5e-6) << c.w << "x" << c.h;
        }
        EXPECT_EQ(win._processed_preview, c.factor.has_value()) << c.w << "x" << c.h;
        notices += win.status_lbl->text() == notice;
    }
    EXPECT_EQ(notices, 1);
    EXPECT_TRUE(win._preview_told);
}

TEST_F(PreviewTest, ProcessedSync_ReusesCurrentFullSizeAndRecomputesOtherwise)
{
    MainWindow& win = ready();
    std::size_t n = pipe->count();
    cv::Mat out = win.get_processed_sync();
    EXPECT_EQ(pipe->count(), n);
    EXPECT_EQ(out.data, win.processed.data);

    // A preview result is never reused.
    win._processed_preview = true;
    out = win.get_processed_sync();
    EXPECT_EQ(pipe->count(), n + 1);
    EXPECT_FALSE(win._processed_preview);
    EXPECT_FALSE(pipe->call(n).params.preview.has_value());

    // Outdated settings are recomputed, and the result is current.
    win.schedule_process();
    out = win.get_processed_sync();
    EXPECT_EQ(pipe->count(), n + 2);
    EXPECT_EQ(win._processed_ver, win._params_ver);
    EXPECT_FALSE(out.empty());
}

TEST_F(PreviewTest, ProcessedSync_WaitsForAHeldJobAndReusesIt)
{
    MainWindow& win = ready();
    start_held(win);
    const std::size_t n = pipe->count();
    std::thread later([this] {
        std::this_thread::sleep_for(150ms);
        pipe->release();
    });
    const cv::Mat out = win.get_processed_sync();
    later.join();
    EXPECT_FALSE(win._job_running);
    EXPECT_EQ(pipe->count(), n);
    EXPECT_EQ(win._processed_ver, win._params_ver);
    EXPECT_EQ(out.data, win.processed.data);
}

TEST_F(PreviewTest, ProcessedSync_VersionRaisedDuringTheHeavyCall_NotCurrent)
{
    MainWindow& win = ready();
    win.schedule_process();
    const int snapshot = win._params_ver;
    pipe->hold();
    // Fires while the full-size run waits: as a layer timer ending in a request.
    QTimer::singleShot(60, &win, [&] {
        win.schedule_process();
        pipe->release();
    });
    const cv::Mat out = win.get_processed_sync();
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(win._processed_ver, snapshot);
    EXPECT_NE(win._processed_ver, win._params_ver);
    const std::size_t n = pipe->count();
    win.get_processed_sync();
    EXPECT_EQ(pipe->count(), n + 1);
}

TEST_F(PreviewTest, ProcessedSync_FailureRaisesAndLeavesNoResult)
{
    MainWindow& win = ready();
    const int ver = win._processed_ver;
    win.schedule_process();
    pipe->fail_next();
    EXPECT_ANY_THROW(win.get_processed_sync());
    EXPECT_TRUE(win.processed.empty());
    EXPECT_EQ(win._processed_ver, ver);
    EXPECT_EQ(win._heavy_depth, 0);
}

TEST_F(PreviewTest, LaunchDuringAHeavyCall_RetriesThenOneJob)
{
    MainWindow& win = ready();
    const std::size_t n = pipe->count();
    win._heavy_depth = 1;
    win.schedule_process();
    pump_for(750ms);
    EXPECT_EQ(pipe->count(), n);
    EXPECT_TRUE(win._proc_timer->isActive());
    EXPECT_EQ(win._proc_timer->interval(), 300);
    win._heavy_depth = 0;
    ASSERT_TRUE(pump_until([&] { return pipe->count() == n + 1 && !win._job_running; }));
    pump_for(400ms);
    EXPECT_EQ(pipe->count(), n + 1);
}

TEST_F(PreviewTest, BusyIndicator_OnlyAfter400MsAndOnlyTheLabelDuringALongJob)
{
    MainWindow& win = ready();
    start_held(win);
    pump_for(250ms);
    EXPECT_TRUE(win.busy_lbl->isHidden());
    EXPECT_EQ(win.pbar->maximum(), 1000);
    ASSERT_TRUE(pump_until([&] { return !win.busy_lbl->isHidden(); }, 2000ms));
    EXPECT_EQ(win.busy_lbl->text(), QStringLiteral("⏳ Procesando…"));
    EXPECT_EQ(win.pbar->maximum(), 0);
    pipe->release();
    ASSERT_TRUE(pump_until([&] { return !win._job_running; }));
    EXPECT_TRUE(win.busy_lbl->isHidden());
    EXPECT_EQ(win.pbar->maximum(), 1000);

    win._set_busy_ui(true);
    win.pbar->setValue(300);
    start_held(win);
    ASSERT_TRUE(pump_until([&] { return !win.busy_lbl->isHidden(); }, 2000ms));
    EXPECT_EQ(win.pbar->maximum(), 1000);
    EXPECT_EQ(win.pbar->value(), 300);
    pipe->release();
    ASSERT_TRUE(pump_until([&] { return !win._job_running; }));
    win._set_busy_ui(false);
}

TEST_F(PreviewTest, WindowDestroyedWhileAJobIsHeld_NoCrashOnRelease)
{
    MainWindow& win = ready();
    start_held(win);
    std::thread later([this] {
        std::this_thread::sleep_for(200ms);
        pipe->release();
    });
    w.reset();
    later.join();
    pump_for(100ms);
    EXPECT_FALSE(MainWindow::abandoned_threads.load());
}

TEST_F(PreviewTest, RealPipelineSmallStack_ShowsTheProcessedImage)
{
    MainWindow& win = make();
    cv::Mat grey = disc_image(96, 80, 48, 40, 28);
    cv::Mat colour;
    cv::merge(std::vector<cv::Mat>{grey * 0.8, grey, grey * 1.1}, colour);
    win._set_stack(colour);
    ASSERT_TRUE(pump_until([&] { return !win._job_running && !win.processed.empty(); }, 30s));
    const cv::Mat expected = processing::process_image(win.stack, win._proc_params(), win._lut());
    EXPECT_EQ(win.view->main, widgets::to_qimage(expected));
    EXPECT_EQ(win._proc_qimg, widgets::to_qimage(expected));
}

}  // namespace
