// The road from a changed setting to the shown preview, the full-size result
// and the busy indicator, over a pipeline the test holds and records.
#include "pipeline_fixture.h"
#include "proc_controls_fixture.h"
#include "stack_fixture.h"

#include "processing/params.h"
#include "processing/pipeline.h"
#include "widgets/helpers.h"
#include "widgets/image_view.h"
#include "widgets/param_slider.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <opencv2/imgcodecs.hpp>

#include <QTemporaryDir>

#include <functional>
#include <thread>

namespace {

using namespace brennic;
using namespace brennic::testing;
using namespace std::chrono_literals;
using mainwindow::MainWindow;
using Clock = std::chrono::steady_clock;

struct PreviewTest : PipelineFixture {
    // Leaves the window with a current full-size result for a stack 64 wide and 48 high. The tests
    // count pipeline calls from there, so each reads pipe->count() first and compares with that
    // number plus the calls it expects.
    MainWindow& ready()
    {
        MainWindow& win = make_faked();
        install(disc_image(64, 48, 32, 24, 16));
        return win;
    }
    // Starts one preview and waits until the (held) pipeline has it.
    void start_held(MainWindow& win)
    {
        // The hold comes before the request, otherwise the job could finish before the test looks
        // at it.
        pipe->hold();
        const std::size_t n = pipe->count();
        win.schedule_process();
        // A count of n + 1 shows that the job reached the pipeline, and running() == 1 that it is
        // still inside. On return the held job is part of the count, so tests that read n
        // afterwards do not count it again.
        ASSERT_TRUE(pump_until([&] { return pipe->count() == n + 1 && pipe->running() == 1; }));
    }
};

using DelayTest = ProcControlsTest;

// Every control of the processing page, against the delay it arms: the three
// deconvolution sliders and the proposed corrections wait 600 ms, everything
// else 120 ms; the layer's fine alignment goes through its own 200 ms timer.
TEST_F(DelayTest, EveryProcessingControl_ArmsItsDelay)
{
    MainWindow& win = make_window();
    const cv::Mat grey = disc_image(96, 80, 48, 40, 26);
    cv::Mat colour;
    // Unequal channels give the image a colour cast, and three channels instead of one.
    cv::merge(std::vector<cv::Mat>{grey * 0.7, grey * 0.9, grey}, colour);
    install(colour);
    ASSERT_TRUE(win.work._disc);
    QTemporaryDir dir;
    const QString png = dir.filePath(QStringLiteral("sol.png"));
    cv::Mat u16;
    // The image is float with 1.0 as full scale, while PNG stores integers, so it is scaled to 16
    // bits: 1.0 becomes 65535.
    colour.convertTo(u16, CV_16U, 65535.0);
    ASSERT_TRUE(cv::imwrite(png.toStdString(), u16));
    // Both calculations are replaced by fixed answers, so these rows depend on the wiring of the
    // buttons and not on image analysis.
    win.proc.neutral_job = [](const cv::Mat&, double) { return std::array<double, 3>{1.1, 1.0, 0.9}; };
    win.proc.auto_job = [](const cv::Mat&, const std::optional<geometry::Disc>&) {
        return std::pair{std::map<std::string, double>{{"illum", 40.0}, {"rl_amount", 30.0}},
                         std::vector<std::string>{"línea"}};
    };
    // Queued answers for the colour and name questions of color_preset_save. The saved entry makes
    // the combo two long and sits at index 1, which the "saved colour" row selects.
    answers->colour = QColor(200, 120, 40);
    answers->texts.push_back(QStringLiteral("mío"));
    win.proc.color_preset_save();
    ASSERT_EQ(win.proc.color_preset_cb->count(), 2);

    // Two buttons share the text "Restablecer", so the start of the tooltip tells the orientation
    // reset from the crop reset.
    auto by_tip = [&](const QString& text, const QString& tip_start) -> QPushButton* {
        for (QPushButton* b : win.findChildren<QPushButton*>())
            if (b->text() == text && b->toolTip().startsWith(tip_start))
                return b;
        ADD_FAILURE() << "no button " << text.toStdString();
        return nullptr;
    };
    // Only the click is put off until the row runs; the button itself is looked up while the table
    // is being built.
    auto click = [](QAbstractButton* b) { return [b] { b->click(); }; };

    // Not a delay but a mark: rows carrying it are checked against the alignment timer instead of
    // the processing timer.
    constexpr int ALIGN = -1;
    struct Row {
        std::string name;
        std::function<void()> act;
        int delay;
    };
    std::vector<Row> rows;
    for (const auto& [key, s] : win.proc.sliders) {
        // A plain copy of the pointer, because a structured binding cannot be captured by a lambda
        // before C++20.
        widgets::ParamSlider* sl = s;
        const bool heavy = key == "rl_amount" || key == "rl_sigma" || key == "rl_iter";
        // Moves one step up, or one down when the slider is already at its maximum. Setting the
        // value it already has would emit no signal and arm nothing.
        rows.push_back({key,
                        [sl] { sl->sl->setValue(sl->sl->value() < sl->sl->maximum() ? sl->sl->value() + 1
                                                                                    : sl->sl->value() - 1); },
                        heavy ? 600 : 120});
    }
    // The rows share one window and run from top to bottom, so order matters: the undo follows the
    // proposal it takes back, and the layer rows stand between loading a layer and removing it.
    // Combos whose slot listens to activated get that signal by hand, since setCurrentIndex does
    // not emit it.
    const std::vector<Row> others = {
        {"preset", [&] { emit win.proc.preset_cb->activated(2); }, 120},
        {"Reiniciar", click(button(QStringLiteral("Reiniciar"))), 120},
        {"palette", [&] { win.proc.palette_cb->setCurrentIndex(2); }, 120},
        {"custom colour", click(win.proc.btn_color), 120},
        {"reference palette", [&] { answers->open_files.push_back(png); win.proc.btn_ref->click(); }, 120},
        {"saved colour", [&] { emit win.proc.color_preset_cb->activated(1); }, 120},
        {"Reiniciar el color", click(button(QStringLiteral("Reiniciar el color"))), 120},
        {"Neutralizar el color", click(button(QStringLiteral("Neutralizar el color"))), 120},
        {"illumination model", [&] { win.proc.cb_illum->setCurrentIndex(0); }, 120},
        {"show corrections", click(win.proc.chk_show_corr), 120},
        {"Proponer ajustes", click(win.proc.btn_auto), 600},
        {"Deshacer", click(win.proc.btn_auto_undo), 120},
        {"Fijar el apilado actual", click(button(QStringLiteral("Fijar el apilado actual"))), 120},
        {"Cargar un archivo…", [&] { answers->open_files.push_back(png); button(QStringLiteral("Cargar un archivo…"))->click(); }, 120},
        {"Solo la capa", click(win.proc.chk_prom_only), 120},  // acts only while the layer is in use
        {"Usar la capa", click(win.proc.chk_prom), 120},
        {"layer dx", [&] { win.proc.sp_pdx->setValue(1.0); }, ALIGN},
        {"layer dy", [&] { win.proc.sp_pdy->setValue(-1.0); }, ALIGN},
        {"layer scale", [&] { win.proc.sp_psc->setValue(101.0); }, ALIGN},
        {"Reiniciar la alineación", click(button(QStringLiteral("Reiniciar la alineación"))), 120},
        {"Quitar la capa", click(button(QStringLiteral("Quitar la capa"))), 120},
        {"↺ 90°", click(button(QStringLiteral("↺ 90°"))), 120},
        {"↻ 90°", click(button(QStringLiteral("↻ 90°"))), 120},
        {"⇋ Espejo H", click(button(QStringLiteral("⇋ Espejo H"))), 120},
        {"⇅ Espejo V", click(button(QStringLiteral("⇅ Espejo V"))), 120},
        {"fine angle", [&] { win.proc.sp_orient_angle->setValue(1.5); }, 120},
        {"orientation reset", click(by_tip(QStringLiteral("Restablecer"), QStringLiteral("Restablece la orientación"))), 120},
        {"crop mode", [&] { win.proc.cb_crop->setCurrentIndex(1); }, 120},
        {"crop margin", [&] { win.proc.sp_crop_margin->setValue(30.0); }, 120},
        {"crop reset", click(by_tip(QStringLiteral("Restablecer"), QStringLiteral("Quita el recorte"))), 120},
    };
    rows.insert(rows.end(), others.begin(), others.end());
    // Pins the number of sliders at 35, so adding one fails here until its delay has been
    // considered.
    ASSERT_EQ(rows.size(), 35u + others.size());

    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Both timers are stopped so that one found running after the action was started by this
        // row and not by an earlier one.
        win.proc._proc_timer->stop();
        win.proc._prom_align_timer->stop();
        const int v0 = win.work._params_ver;
        r.act();
        if (r.delay == ALIGN) {
            // Alignment controls leave the settings version alone at this point; only their own
            // timer is running.
            EXPECT_FALSE(win.proc._proc_timer->isActive());
            EXPECT_TRUE(win.proc._prom_align_timer->isActive());
            EXPECT_EQ(win.proc._prom_align_timer->interval(), 200);
            EXPECT_EQ(win.work._params_ver, v0);
        } else {
            ASSERT_TRUE(win.proc._proc_timer->isActive());
            EXPECT_EQ(win.proc._proc_timer->interval(), r.delay);
            // Choosing a colour also moves the palette combo: two raises, one timer.
            EXPECT_GT(win.work._params_ver, v0);
        }
    }
    // The streamed part is evaluated only when the check fails, and then the list has a first
    // entry to show.
    EXPECT_TRUE(calls("critical").empty()) << calls("critical")[0].text.toStdString();
    EXPECT_TRUE(calls("warning").empty()) << calls("warning")[0].text.toStdString();
}

TEST_F(PreviewTest, TenStepsFiftyMsApart_OneJobAfterTheLastWithTheFinalToken)
{
    MainWindow& win = ready();
    widgets::ParamSlider* s = win.proc.sliders.get("sharp_w1");
    ASSERT_NE(s, nullptr);
    const int v0 = win.work._params_ver;
    const std::size_t n = pipe->count();
    Clock::time_point last;
    for (int i = 1; i <= 10; ++i) {
        // Values 501 to 510, each different from the one before, so each step raises the version
        // once: v0 + 10 at the end.
        s->sl->setValue(500 + i);
        last = Clock::now();
        // 50 ms is shorter than the 120 ms delay, so each step restarts the timer before it can
        // fire.
        pump_for(50ms);
    }
    ASSERT_TRUE(pump_until([&] { return pipe->count() == n + 1 && !win.proc._job_running; }));
    // Longer than the ordinary delay, so a second job left waiting would show up in the count.
    pump_for(250ms);
    EXPECT_EQ(pipe->count(), n + 1);
    EXPECT_EQ(win.work._params_ver, v0 + 10);
    EXPECT_EQ(win.work._processed_ver, win.work._params_ver);
    // Measured from the last step; 110 leaves 10 ms of slack below the nominal 120 ms for timer
    // accuracy. Calls are numbered from 0, so call(n) is the first one after the n earlier calls.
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
    ASSERT_TRUE(pump_until([&] { return pipe->count() == n + 1 && !win.proc._job_running; }));
    double d = ms_between(t, pipe->call(n).at);
    EXPECT_GE(d, 110.0);
    // Had the 600 ms timer survived, its job would come about 500 ms after the second request,
    // above this limit.
    EXPECT_LT(d, 450.0);

    n = pipe->count();
    win.schedule_process();
    pump_for(100ms);
    win.schedule_process_heavy();
    t = Clock::now();
    ASSERT_TRUE(pump_until([&] { return pipe->count() == n + 1 && !win.proc._job_running; }));
    d = ms_between(t, pipe->call(n).at);
    // Here the earlier 120 ms timer would have fired about 20 ms after the second request; 570
    // shows that the longer delay replaced it.
    EXPECT_GE(d, 570.0);
    EXPECT_EQ(pipe->count(), n + 1);
}

TEST_F(PreviewTest, ThreeChangesDuringAHeldJob_ResultShownThenOneFollowUp)
{
    MainWindow& win = ready();
    start_held(win);
    const std::size_t n = pipe->count();
    // The version the held job was started with; its result is stored under this number even
    // though the settings move on meanwhile.
    const int token0 = win.work._params_ver;
    widgets::ParamSlider* s = win.proc.sliders.get("sharp_w1");
    for (int v : {600, 700, 800}) {
        s->sl->setValue(v);
        // 150 ms outlasts the 120 ms delay, so the timer fires after each change while the job is
        // still held. The launch is then refused and only noted in _job_dirty.
        pump_for(150ms);
    }
    EXPECT_EQ(pipe->count(), n);
    EXPECT_TRUE(win.proc._job_dirty);

    // Lets just the held job go. The pipeline stays held, so the follow-up stops inside it and the
    // state between the two jobs can be examined.
    pipe->release_one();
    ASSERT_TRUE(pump_until([&] { return win.work._processed_ver == token0; }));
    // The old result is on screen until its follow-up replaces it.
    EXPECT_EQ(win.frame.view->main.size(), QSize(64, 48));
    ASSERT_TRUE(pump_until([&] { return pipe->count() == n + 1 && pipe->running() == 1; }));
    // The three changes end in one follow-up with the last value; 600 and 700 are not computed.
    EXPECT_EQ(pipe->call(n).params.get("sharp_w1"), 800.0);
    pipe->release();
    ASSERT_TRUE(pump_until([&] { return !win.proc._job_running && win.work._processed_ver == win.work._params_ver; }));
    pump_for(200ms);
    EXPECT_EQ(pipe->count(), n + 1);
}

TEST_F(PreviewTest, LaunchRequestDuringAJobWithTheLatestSettings_NoRepeat)
{
    MainWindow& win = ready();
    start_held(win);
    const std::size_t n = pipe->count();
    win._kick();  // as a timer armed before the job started would
    // The running job already has the current version, so there is nothing to mark for a repeat.
    EXPECT_FALSE(win.proc._job_dirty);
    pipe->release();
    ASSERT_TRUE(pump_until([&] { return !win.proc._job_running; }));
    pump_for(200ms);
    EXPECT_EQ(pipe->count(), n);
    EXPECT_EQ(win.work._processed_ver, win.work._params_ver);
}

TEST_F(PreviewTest, QuarterTurnDuringAJob_ResultDroppedAndFollowUpAtOnce)
{
    MainWindow& win = ready();
    const int shown = win.work._processed_ver;
    start_held(win);
    const std::size_t n = pipe->count();
    // The orientation is written directly, so the request on the next line is what raises the
    // version.
    win.work._orient.k = 1;
    win.schedule_process();
    pump_for(200ms);
    pipe->release_one();
    ASSERT_TRUE(pump_until([&] { return pipe->count() == n + 1 && pipe->running() == 1; }));
    // Unlike a slider change, a turn makes the old result unusable: its version is not taken over,
    // and the follow-up is already in the pipeline.
    EXPECT_EQ(win.work._processed_ver, shown);
    pipe->release();
    ASSERT_TRUE(pump_until([&] { return !win.proc._job_running && win.work._processed_ver == win.work._params_ver; }));
    // The 64 by 48 stack after a quarter turn is 48 wide and 64 high.
    EXPECT_EQ(win.work.processed.rows, 64);
    EXPECT_EQ(win.work.processed.cols, 48);
}

TEST_F(PreviewTest, NewStackOfAnotherSizeDuringAJob_ResultDroppedAndFollowUpAtOnce)
{
    MainWindow& win = ready();
    start_held(win);
    const std::size_t n = pipe->count();
    win._set_stack(disc_image(80, 60, 40, 30, 20));
    // The image of the old stack is dropped at once, before any job for the new one has finished.
    EXPECT_TRUE(win.work.processed.empty());
    pipe->release_one();
    ASSERT_TRUE(pump_until([&] { return pipe->count() == n + 1; }));
    // The released job still worked on the 64 by 48 stack; its result must not fill the space left
    // empty for the 80 by 60 one.
    EXPECT_TRUE(win.work.processed.empty());
    EXPECT_EQ(pipe->call(n).stack_size, cv::Size(80, 60));
    pipe->release();
    ASSERT_TRUE(pump_until([&] { return !win.proc._job_running && !win.work.processed.empty(); }));
    EXPECT_EQ(win.work.processed.size(), cv::Size(80, 60));
}

TEST_F(PreviewTest, JobFails_OneErrorBoxImageKeptLongJobUntouched)
{
    MainWindow& win = ready();
    // The address of the pixel buffer: finding it unchanged later proves that the very same image
    // was kept, not an equal copy.
    const uchar* shown = win.work.processed.data;
    // Atomic because the worker thread reads it while the test thread sets it.
    std::atomic<bool> stop{false};
    // Occupies the long-job worker until stop is set. The 20 s limit ends it even if the flag is
    // not set in time.
    win._start([&stop] { wait_until([&] { return stop.load(); }, 20s); });
    pipe->fail_next();
    win.schedule_process();
    ASSERT_TRUE(pump_until([&] { return !calls("critical").empty(); }));
    pump_for(100ms);
    ASSERT_EQ(calls("critical").size(), 1u);
    EXPECT_EQ(calls("critical")[0].title, QStringLiteral("Error"));
    EXPECT_TRUE(calls("critical")[0].text.contains(QStringLiteral("fallo de prueba")));
    EXPECT_EQ(win.work.processed.data, shown);
    EXPECT_FALSE(win.proc._job_running);
    // The failed preview clears its own running flag but must leave the busy state and the stop
    // button to the long job, which is still going.
    EXPECT_TRUE(win.frame._ui_busy);
    EXPECT_TRUE(win.frame.btn_stop->isEnabled());
    stop = true;
    ASSERT_TRUE(pump_until([&] { return !win.worker.alive(); }));
    // The next change computes again.
    const std::size_t n = pipe->count();
    win.schedule_process();
    ASSERT_TRUE(pump_until([&] { return pipe->count() == n + 1 && !win.proc._job_running; }));
    EXPECT_EQ(win.work._processed_ver, win.work._params_ver);
}

// One stack size with the reduction expected for it; an empty factor means the job runs at full
// size.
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
    // The factor follows sqrt(12,000,000 / (w * h)) above twelve million pixels. 4000 x 3000 is
    // exactly at the limit and stays whole; 4001 x 3000 gives sqrt(12 / 12.003) = 0.99988 and 6000
    // x 4000 gives sqrt(0.5) = 0.70711.
    const PreviewCase cases[] = {
        {4000, 3000, std::nullopt}, {4001, 3000, 0.99988}, {3001, 4000, 0.99983}, {6000, 4000, 0.70711}};
    int notices = 0;
    for (const PreviewCase& c : cases) {
        // The stack is replaced directly and launched with _kick, so no delay timer takes part.
        win.work.stack = cv::Mat(c.h, c.w, CV_32F, cv::Scalar(0.0f));
        // Overwrites the previous text so that a notice still showing from an earlier case is not
        // counted twice.
        win.frame.status_lbl->setText(QStringLiteral("-"));
        const std::size_t n = pipe->count();
        win._kick();
        ASSERT_TRUE(pump_until([&] { return pipe->count() == n + 1 && !win.proc._job_running; }));
        const auto f = pipe->call(n).params.preview;
        // Must stop the test on a mismatch, because the expected factor is dereferenced just
        // below.
        ASSERT_EQ(f.has_value(), c.factor.has_value()) << c.w << "x" << c.h;
        if (f) {
            // The table holds five decimals, so rounding alone can differ by up to 5e-6.
            EXPECT_NEAR(*f, *c.factor, 5e-6) << c.w << "x" << c.h;
        }
        EXPECT_EQ(win.proc._processed_preview, c.factor.has_value()) << c.w << "x" << c.h;
        notices += win.frame.status_lbl->text() == notice;
    }
    // Three of the four cases are reduced, yet the notice appears for the first of them only.
    EXPECT_EQ(notices, 1);
    EXPECT_TRUE(win.proc._preview_told);
}

TEST_F(PreviewTest, ProcessedSync_ReusesCurrentFullSizeAndRecomputesOtherwise)
{
    MainWindow& win = ready();
    std::size_t n = pipe->count();
    cv::Mat out = win.get_processed_sync();
    EXPECT_EQ(pipe->count(), n);
    // The same buffer comes back, with no new pipeline call.
    EXPECT_EQ(out.data, win.work.processed.data);

    // A preview result is never reused.
    win.proc._processed_preview = true;
    // The versions still match, so this flag is the only reason for the new calculation.
    out = win.get_processed_sync();
    EXPECT_EQ(pipe->count(), n + 1);
    EXPECT_FALSE(win.proc._processed_preview);
    EXPECT_FALSE(pipe->call(n).params.preview.has_value());

    // Outdated settings are recomputed, and the result is current.
    win.schedule_process();
    out = win.get_processed_sync();
    EXPECT_EQ(pipe->count(), n + 2);
    EXPECT_EQ(win.work._processed_ver, win.work._params_ver);
    EXPECT_FALSE(out.empty());
}

TEST_F(PreviewTest, ProcessedSync_WaitsForAHeldJobAndReusesIt)
{
    MainWindow& win = ready();
    start_held(win);
    const std::size_t n = pipe->count();
    // The release comes from a second thread because this one is inside get_processed_sync until
    // the job ends.
    std::thread later([this] {
        std::this_thread::sleep_for(150ms);
        pipe->release();
    });
    const cv::Mat out = win.get_processed_sync();
    // Joined before the checks: destroying a thread that is still joinable ends the program.
    later.join();
    EXPECT_FALSE(win.proc._job_running);
    // The count already included the held job, so an equal count means its result was used and no
    // second run was made.
    EXPECT_EQ(pipe->count(), n);
    EXPECT_EQ(win.work._processed_ver, win.work._params_ver);
    EXPECT_EQ(out.data, win.work.processed.data);
}

TEST_F(PreviewTest, ProcessedSync_VersionRaisedDuringTheHeavyCall_NotCurrent)
{
    MainWindow& win = ready();
    win.schedule_process();
    // The version at the time of the call. The result has to be stored under this number, not
    // under the one reached while it was being computed.
    const int snapshot = win.work._params_ver;
    pipe->hold();
    // Fires while the full-size run waits: as a layer timer ending in a request.
    QTimer::singleShot(60, &win, [&] {
        win.schedule_process();
        pipe->release();
    });
    const cv::Mat out = win.get_processed_sync();
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(win.work._processed_ver, snapshot);
    EXPECT_NE(win.work._processed_ver, win.work._params_ver);
    const std::size_t n = pipe->count();
    win.get_processed_sync();
    // The result carries the older version, so the next call computes again instead of reusing it.
    EXPECT_EQ(pipe->count(), n + 1);
}

TEST_F(PreviewTest, ProcessedSync_FailureRaisesAndLeavesNoResult)
{
    MainWindow& win = ready();
    const int ver = win.work._processed_ver;
    win.schedule_process();
    pipe->fail_next();
    EXPECT_ANY_THROW(win.get_processed_sync());
    // A failed full-size run leaves the result empty, whereas a failed preview job keeps the old
    // image.
    EXPECT_TRUE(win.work.processed.empty());
    EXPECT_EQ(win.work._processed_ver, ver);
    // The depth must come back to 0 on the error path too; above 0, preview launches are put off
    // again and again.
    EXPECT_EQ(win._heavy_depth, 0);
}

TEST_F(PreviewTest, LaunchDuringAHeavyCall_RetriesThenOneJob)
{
    MainWindow& win = ready();
    const std::size_t n = pipe->count();
    // Set by hand to act as a heavy call in progress.
    win._heavy_depth = 1;
    win.schedule_process();
    // Long enough for several refused launches: the first at about 120 ms, then retries 300 ms
    // apart at about 420 and 720 ms.
    pump_for(750ms);
    EXPECT_EQ(pipe->count(), n);
    EXPECT_TRUE(win.proc._proc_timer->isActive());
    EXPECT_EQ(win.proc._proc_timer->interval(), 300);
    win._heavy_depth = 0;
    ASSERT_TRUE(pump_until([&] { return pipe->count() == n + 1 && !win.proc._job_running; }));
    // Longer than one retry interval, so a retry left over after the launch would be noticed.
    pump_for(400ms);
    EXPECT_EQ(pipe->count(), n + 1);
}

TEST_F(PreviewTest, BusyIndicator_OnlyAfter400MsAndOnlyTheLabelDuringALongJob)
{
    MainWindow& win = ready();
    start_held(win);
    pump_for(250ms);
    // isHidden looks at the label's own flag; isVisible would also need its parents to be on
    // screen.
    EXPECT_TRUE(win.frame.busy_lbl->isHidden());
    EXPECT_EQ(win.frame.pbar->maximum(), 1000);
    ASSERT_TRUE(pump_until([&] { return !win.frame.busy_lbl->isHidden(); }, 2000ms));
    EXPECT_EQ(win.frame.busy_lbl->text(), QStringLiteral("⏳ Procesando…"));
    // With minimum and maximum both 0 a QProgressBar shows a moving busy bar instead of a share;
    // 1000 is its normal range.
    EXPECT_EQ(win.frame.pbar->maximum(), 0);
    pipe->release();
    ASSERT_TRUE(pump_until([&] { return !win.proc._job_running; }));
    EXPECT_TRUE(win.frame.busy_lbl->isHidden());
    EXPECT_EQ(win.frame.pbar->maximum(), 1000);

    // Now a long job owns the bar, so its range and its value of 300 have to survive while the
    // preview shows only the label.
    win._set_busy_ui(true);
    win.frame.pbar->setValue(300);
    start_held(win);
    ASSERT_TRUE(pump_until([&] { return !win.frame.busy_lbl->isHidden(); }, 2000ms));
    EXPECT_EQ(win.frame.pbar->maximum(), 1000);
    EXPECT_EQ(win.frame.pbar->value(), 300);
    pipe->release();
    ASSERT_TRUE(pump_until([&] { return !win.proc._job_running; }));
    win._set_busy_ui(false);
}

TEST_F(PreviewTest, WindowDestroyedWhileAJobIsHeld_NoCrashOnRelease)
{
    MainWindow& win = ready();
    start_held(win);
    // Releases the pipeline about 200 ms later, while the main thread may be busy destroying the
    // window.
    std::thread later([this] {
        std::this_thread::sleep_for(200ms);
        pipe->release();
    });
    // From here on win refers to a destroyed object, so the remaining checks use only the fixture
    // and a static member.
    w.reset();
    later.join();
    // Gives events still queued by the finished job a chance to run, which would reveal one that
    // touches the destroyed window.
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
    ASSERT_TRUE(pump_until([&] { return !win.proc._job_running && !win.work.processed.empty(); }, 30s));
    // The same stack, settings and colour table are run directly through the real function. At 96
    // x 80 the preview is not reduced, so the shown image must match exactly.
    const cv::Mat expected = processing::process_image(win.work.stack, win._proc_params(), win._lut());
    EXPECT_EQ(win.frame.view->main, widgets::to_qimage(expected));
    EXPECT_EQ(win.frame._proc_qimg, widgets::to_qimage(expected));
}

}  // namespace
