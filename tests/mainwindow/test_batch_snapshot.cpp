/*
 * Tests the batch settings a window gathers from its quality controls and work state, and that a
 * configuration already taken does not follow later changes. SnapshotTest puts a FakeSource
 * straight into work.ser, sets the widgets, and compares the fields that snapshot_batch_config()
 * returns. The source goes in first, since the percentage and the relative region are worked out
 * from its frame count and size. A separate test at the end hands a running thread to
 * BackgroundThreads and checks that it is counted and then joined.
 */
#include "fixture.h"

#include "batch/batch_engine.h"
#include "processing/params.h"
#include "sources/calibration.h"
#include "widgets/param_slider.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QSignalBlocker>
#include <QSpinBox>

using namespace brennic;
using namespace brennic::testing;
using mainwindow::MainWindow;

namespace {

struct SnapshotTest : WindowFixture {
    MainWindow& with_source(int n, int W = 32, int H = 24)
    {
        MainWindow& win = make();
        auto src = std::make_shared<FakeSource>(n);
        src->width = W;
        src->height = H;
        src->path = "/data/2024-05-01/video_0012.ser";
        win.work.ser = src;
        return win;
    }
    static void set_count(MainWindow& win, int c)
    {
        // Blocked signals keep the slots tied to the spin box from running, so only the value
        // itself reaches the snapshot.
        const QSignalBlocker b(win.quality.sel_cnt);
        // Widened first, because a spin box clamps to its range and a count such as 50 for a
        // 10-frame source has to get through.
        win.quality.sel_cnt->setRange(1, 100000);
        win.quality.sel_cnt->setValue(c);
    }
    static void choose(QComboBox* cb, const char* text)
    {
        const QSignalBlocker b(cb);
        cb->setCurrentIndex(cb->findText(QString::fromUtf8(text)));
        // findText gives -1 for a missing entry. The assertion leaves only this helper, so the
        // calling test still runs on after the failure.
        ASSERT_GE(cb->currentIndex(), 0) << text;
    }
};

TEST_F(SnapshotTest, CountsAndCombos)
{
    struct Case {
        int n, c;
        double pct;
    };
    // The percentage is count over frames: 200 of 1000 is 20, 1 of 3 is 33.33. 50 of 10 would be
    // 500 and is held at 100.
    for (const Case k : {Case{1000, 200, 20.0}, Case{3, 1, 33.333333333333336}, Case{10, 50, 100.0}}) {
        MainWindow& win = with_source(k.n);
        set_count(win, k.c);
        EXPECT_EQ(win.snapshot_batch_config().pct, k.pct) << k.n << " " << k.c;
    }
    MainWindow& win = with_source(10);
    choose(win.quality.ap_cb, "Solo global (sin APs)");
    choose(win.quality.scale_cb, "1.5x");
    choose(win.quality.zone_scale_cb, "4x");
    choose(win.quality.method_cb, "Gradiente (Sobel)");
    batch::BatchConfig c = win.snapshot_batch_config();
    EXPECT_EQ(c.ap, 0);
    EXPECT_EQ(c.scale, 1.5);
    EXPECT_EQ(c.zone_scale, 4.0);
    EXPECT_EQ(c.method, "gradient");
    EXPECT_EQ(c.template_name, "video_0012.ser");
    EXPECT_EQ(c.params.illum_order, 2);  // the illumination model starts on "Estándar (2º orden)"
    EXPECT_FALSE(c.params.prom_only);
    // Every user key, those of sliders not on the page at their start values.
    EXPECT_EQ(c.params.values.size(), processing::PARAM_TABLE.size());
    EXPECT_EQ(c.params.get("prom_gain"), 100.0);
    choose(win.quality.ap_cb, "96");
    EXPECT_EQ(win.snapshot_batch_config().ap, 96);
}

TEST_F(SnapshotTest, RegionAndZone)
{
    MainWindow& win = with_source(10, 640, 480);
    {
        const QSignalBlocker b(win.quality.zone_box);
        win.quality.zone_box->setChecked(true);
    }
    batch::BatchConfig c = win.snapshot_batch_config();
    // The zone box is ticked, but without a region there is nothing to restrict, so both fields
    // stay unset.
    EXPECT_FALSE(c.roi_rel);
    EXPECT_FALSE(c.zone);
    win.work.roi = geometry::RegionRect{100, 50, 300, 250};
    c = win.snapshot_batch_config();
    ASSERT_TRUE(c.roi_rel);
    // Columns are divided by the width and rows by the height: 100/640, 50/480, 300/640 and
    // 250/480.
    EXPECT_EQ(*c.roi_rel, (std::array<double, 4>{0.15625, 0.10416666666666667, 0.46875, 0.5208333333333334}));
    EXPECT_TRUE(c.zone);
}

TEST_F(SnapshotTest, CalibrationOnlyWhenAppliedAndAttached)
{
    MainWindow& win = with_source(10);
    const cv::Mat dark(24, 32, CV_32F, cv::Scalar(0.01));
    // Written straight into the map, which attaches nothing to the source; a ticked box and a
    // master are not enough.
    win.work._cal["dark"] = dark;
    win.quality.chk_cal->setChecked(true);
    EXPECT_FALSE(win.snapshot_batch_config().calib);  // the source is uncalibrated
    win.work.ser->set_calib(std::make_shared<const sources::Calibration>(dark));
    const auto c = win.snapshot_batch_config();
    ASSERT_TRUE(c.calib);
    EXPECT_EQ(c.calib->at("dark").data, dark.data);  // shared, not copied
    // Kinds without a master are still present as empty images, so at() does not throw for them.
    EXPECT_TRUE(c.calib->at("flat").empty());
    EXPECT_TRUE(c.calib->at("flatdark").empty());
    win.quality.chk_cal->setChecked(false);
    EXPECT_FALSE(win.snapshot_batch_config().calib);
}

TEST_F(SnapshotTest, CropAndLaterChanges)
{
    MainWindow& win = with_source(10);
    EXPECT_FALSE(win.snapshot_batch_config().params.crop);  // mode "none"
    win.work._crop.mode = "disc";
    win.work._orient.k = 1;
    const cv::Mat lut(256, 3, CV_32F, cv::Scalar(0.5));
    // Stands in for the processing page. Its first member 2 comes out as illum_order 3, one
    // higher.
    win._processing_snapshot = [&] { return MainWindow::ProcessingSnapshot{2, true, lut}; };
    const batch::BatchConfig c = win.snapshot_batch_config();
    ASSERT_TRUE(c.params.crop);
    EXPECT_EQ(c.params.crop->mode, "disc");
    EXPECT_EQ(c.params.illum_order, 3);
    EXPECT_TRUE(c.params.show_corr);
    EXPECT_EQ(c.lut.data, lut.data);
    // From here the window moves on; the configuration c must keep the values it was taken with.
    win.work._crop.mode = "manual";
    win.work._orient.k = 3;
    set_count(win, 7);
    EXPECT_EQ(c.params.crop->mode, "disc");
    EXPECT_EQ(c.params.orient->k, 1);
    EXPECT_EQ(c.pct, 10.0);  // the count was 1 of 10 when it was taken
}

}  // namespace

namespace {

TEST(BackgroundThreadsAdopt, AdoptedThreadIsJoinedWithTheOthers)
{
    mainwindow::BackgroundThreads threads;
    auto running = std::make_shared<std::atomic<bool>>(true);
    auto release = std::make_shared<std::atomic<bool>>(false);
    // The flags are captured as shared pointers by value, so the thread keeps them alive itself.
    // It clears running as its last act.
    std::thread t([running, release] {
        while (!release->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        running->store(false);
    });
    threads.adopt(std::move(t), running);
    EXPECT_EQ(threads.running(), 1u);
    // Released before joining; otherwise the thread would spin on and join_all would use up its 5
    // seconds.
    release->store(true);
    EXPECT_TRUE(threads.join_all(std::chrono::milliseconds(5000)));
    EXPECT_EQ(threads.running(), 0u);
}

}  // namespace
