/*
 * Drives the quality analysis through a real MainWindow and then the choosing and discarding of
 * frames that build on its scores. A run starts from the button or start_quality, works in the
 * background, and is awaited with pump_until until work.quality holds a value. The selection tests
 * skip the run: they put quality_raw, bad_auto and bad_manual into the window's work state
 * themselves. After such a direct write _recompute_quality has to be called, or the
 * automatic-discard box toggled, before the derived bad and quality are read. In quality a
 * discarded frame holds 0, while quality_raw keeps the measured score, which is how a discard can
 * be undone without measuring again.
 */
#include "fixture.h"
#include "ser_fixture.h"

#include "sources/ser_file.h"
#include "stacking/quality.h"
#include "widgets/bridge.h"
#include "widgets/image_view.h"
#include "widgets/quality_plot.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>

#include <algorithm>
#include <atomic>
#include <random>

using namespace brennic;
using namespace brennic::testing;
using mainwindow::MainWindow;

namespace {

// For tests that may leave a job running, for instance after a failed ASSERT. TearDown comes
// before any destructor, so the job is told to stop while the recording's folder still exists;
// dir, a member of this struct, is removed before the members of the base.
struct QualityTest : WindowFixture {
    QTemporaryDir dir;
    void TearDown() override
    {
        // A test that never made a window leaves w null.
        if (w)
            w->cancel.set();
    }
    // 16 frames of growing blur; frame 7 ruined by noise.
    QString noisy_recording()
    {
        auto frames = blur_series(16);
        // A fixed seed gives the same noise on each run, so the exact expectations about flags and
        // counts can hold.
        std::mt19937 rng(7);
        // The distribution draws int because the standard does not allow it an 8-bit type; the
        // cast below brings the 0 to 255 back to one byte.
        std::uniform_int_distribution<int> d(0, 255);
        // A reference into the vector: the noise overwrites frame 7 of the series itself, before
        // the file is written.
        cv::Mat& f = frames[7];
        for (int y = 0; y < f.rows; ++y) {
            auto* row = f.ptr<std::uint8_t>(y);
            for (int x = 0; x < f.cols; ++x)
                row[x] = static_cast<std::uint8_t>(d(rng));
        }
        const QString p = dir.filePath(QStringLiteral("noisy.ser"));
        write_ser(p.toStdString(), frames);
        return p;
    }
};

TEST_F(QualityTest, Run_OnSmallSer_FillsScoresPlotsAndMarksTheAnomaly)
{
    MainWindow& win = make();
    win.open_ser(noisy_recording());
    // The run reads the source, so there is no point in going on without one.
    ASSERT_TRUE(win.work.ser);
    int progress_seen = 0;
    // Connected before the click so that no early signal is missed. With win as the context
    // object, a signal sent from another thread is queued and the counter changes on the test's
    // own thread, which is why a plain int is enough.
    QObject::connect(win.bridge.get(), &widgets::Bridge::progress, &win, [&](double, const QString&) { ++progress_seen; });

    win.quality.btn_quality->click();
    // Checked straight after the click, before any events are pumped: the click handler itself has
    // to lock the buttons, or a second click could start another run.
    EXPECT_TRUE(win.frame._ui_busy);
    EXPECT_FALSE(win.quality.btn_quality->isEnabled());
    EXPECT_TRUE(win.frame.btn_stop->isEnabled());
    ASSERT_TRUE(pump_until([&] { return win.work.quality.has_value(); }));

    EXPECT_GT(progress_seen, 0);
    EXPECT_EQ(win.frame.pbar->value(), 1000);
    EXPECT_FALSE(win.frame._ui_busy);
    EXPECT_TRUE(win.quality.btn_quality->isEnabled());
    EXPECT_FALSE(win.frame.btn_stop->isEnabled());
    ASSERT_EQ(win.work.quality->size(), 16u);
    // bad_auto is an optional and is dereferenced in the next checks.
    ASSERT_TRUE(win.work.bad_auto);
    EXPECT_TRUE((*win.work.bad_auto)[7]);
    EXPECT_EQ(std::count(win.work.bad_auto->begin(), win.work.bad_auto->end(), true), 1);
    // The flagged frame counts as 0 in quality, while its measured score stays in quality_raw. The
    // last part of this test relies on that to bring the score back.
    EXPECT_EQ((*win.work.quality)[7], 0.0);
    EXPECT_GT((*win.work.quality_raw)[7], 0.0);
    EXPECT_EQ(win.quality.plot_time->q, *win.work.quality);
    EXPECT_EQ(win.quality.plot_sorted->q, *win.work.quality);
    // The same 3 that the selection text below gives as the frames to be used.
    EXPECT_EQ(win.quality.plot_time->k, 3);
    // The frame in view is the best one, reached through the slider.
    const auto best = std::max_element(win.work.quality->begin(), win.work.quality->end()) - win.work.quality->begin();
    EXPECT_EQ(win.video.cur_idx, best);
    EXPECT_EQ(win.video.frame_slider->value(), best);
    EXPECT_EQ(win.quality.plot_time->cur, best);
    EXPECT_TRUE(win.video.lbl_frame->text().endsWith(QStringLiteral("  ·  rango 1")));
    // The text counts frames from 1, so index 7 appears as 8.
    EXPECT_EQ(
        win.frame.status_lbl->text(),
        QStringLiteral("Calidad analizada. Ajusta cuántos fotogramas quieres y pulsa «Apilar». Se han descartado 1 "
                       "fotograma(s) anómalo(s): 8."));
    EXPECT_EQ(win.quality.sel_lbl->text(), QStringLiteral("Se usarán 3 de 16. Descartados: 1."));
    EXPECT_TRUE(win.frame.step_btns[1]->isEnabled());
    EXPECT_FALSE(win.frame.step_btns[2]->isEnabled());  // no stack yet
    EXPECT_TRUE(log->empty());

    // The box decides whether the stored flags count, without a new run.
    win.quality.chk_auto_bad->setChecked(false);
    // Unticking the box changes the derived mask and scores; the flags in bad_auto stay, so
    // ticking it again below discards frame 7 once more.
    EXPECT_FALSE((*win.work.bad)[7]);
    EXPECT_GT((*win.work.quality)[7], 0.0);
    EXPECT_EQ(win.quality.sel_lbl->text(), QStringLiteral("Se usarán 3 de 16."));
    win.quality.chk_auto_bad->setChecked(true);
    EXPECT_TRUE((*win.work.bad)[7]);
}

// The expected scores come from a direct call of compute_qualities with the same zone and the
// measure "gradient", which index 1 of the box has to select. The doubles are compared exactly, so
// the window must pass on the zone and the measure unaltered.
TEST_F(QualityTest, Run_UsesChosenMeasureAndZone)
{
    MainWindow& win = make();
    const QString p = dir.filePath(QStringLiteral("plain.ser"));
    write_ser(p.toStdString(), blur_series(6));
    win.open_ser(p);
    win.quality.method_cb->setCurrentIndex(1);
    win.work.roi = geometry::RegionRect{8, 6, 40, 30};
    win.start_quality();
    // Changed after the start: the running job keeps what it took.
    win.work.roi.reset();
    ASSERT_TRUE(pump_until([&] { return win.work.quality.has_value(); }));
    const auto expect = stacking::compute_qualities(*win.work.ser, stacking::RegionRect{8, 6, 40, 30}, "gradient");
    ASSERT_TRUE(expect);
    EXPECT_EQ(*win.work.quality_raw, expect->q);
}

// With nothing open the click ends in one message, and the window must not be left busy, since no
// job would ever free it.
TEST_F(QualityTest, Run_WithoutSource_AsksForTheVideo)
{
    MainWindow& win = make();
    win.quality.btn_quality->click();
    ASSERT_EQ(log->size(), 1u);
    EXPECT_EQ((*log)[0].title, QStringLiteral("Falta el vídeo"));
    EXPECT_EQ((*log)[0].text, QStringLiteral("Abre primero un vídeo SER o AVI, o una carpeta de imágenes."));
    EXPECT_FALSE(win.frame._ui_busy);
}

// Frames wait at a gate, so "Parar" lands while the run is surely going.
class GatedSource : public sources::FrameSource {
public:
    // Fills in by hand the fields that describe a source, as there is no file to read them from.
    explicit GatedSource(int n)
    {
        path = "/tmp/gated";
        width = 32;
        height = 24;
        n_frames = n;
    }
    // Tells the test that a frame was asked for, then holds the caller until the gate opens. Each
    // frame differs from the next, as the last argument of disc_frame grows by 0.1: 0.5 for frame
    // 0 and 1.6 for frame 11.
    cv::Mat get_frame(int k) const override
    {
        // Must come before the wait. The test opens the gate only after it has seen this flag, so
        // the other order would leave both sides waiting for each other.
        entered = true;
        wait_until([&] { return open.load(); });
        cv::Mat f;
        disc_frame(width, height, 0.5 + k * 0.1).convertTo(f, CV_32F, 1.0 / 255.0);
        return f;
    }
    cv::Mat get_raw_frame(int k) const override { return get_frame(k); }
    std::string info() const override { return "gated"; }
    // Mutable because the const get_frame sets it, and atomic because the job's thread writes it
    // while the test's thread reads it.
    mutable std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
};

TEST_F(QualityTest, Stop_DuringRun_CancelsAndKeepsTheEarlierScores)
{
    MainWindow& win = make();
    auto src = std::make_shared<GatedSource>(12);
    // The gate is open while the source is loaded: a frame read on this thread would otherwise
    // wait for a gate that this same thread has to open.
    src->open = true;
    win._load_source(src, QStringLiteral("/tmp/gated"), QStringLiteral("listo"));
    const std::vector<double> earlier(12, 0.25);
    // Stands in for an earlier run: twelve equal scores, one for each frame, that the cancelled
    // run must leave as they are.
    win.work.quality_raw = earlier;
    win.quality._recompute_quality();
    src->open = false;
    // Cleared after loading, so that the wait below sees a frame request made by the run and not
    // one left over from the load.
    src->entered = false;

    win.quality.btn_quality->click();
    ASSERT_TRUE(wait_until([&] { return src->entered.load(); }));
    // The stop comes while the job is held inside get_frame, and the gate opens after it. Opening
    // first could let all twelve frames finish before the click.
    win.frame.btn_stop->click();
    src->open = true;
    ASSERT_TRUE(pump_until([&] { return win.frame.status_lbl->text() == QStringLiteral("Proceso cancelado."); }));
    // The status text can show up before the thread has ended, so the end of the worker is awaited
    // separately.
    ASSERT_TRUE(pump_until([&] { return !win.worker.alive(); }));
    EXPECT_EQ(*win.work.quality_raw, earlier);
    EXPECT_EQ(win.frame.pbar->value(), 0);
    EXPECT_FALSE(win.frame.btn_stop->isEnabled());
    EXPECT_TRUE(win.quality.btn_quality->isEnabled());
    // A cancel asked for by the user is no error and must raise no box.
    EXPECT_TRUE(log->empty());
}

// Gives a window with a source of n frames but no scores, so that a test can set scores and
// discards itself.
struct SelectionTest : WindowFixture {
    MainWindow& with_source(int n)
    {
        MainWindow& win = make();
        win._load_source(std::make_shared<FakeSource>(n), QStringLiteral("/tmp/fake.ser"), QStringLiteral("ok"));
        return win;
    }
};

// Percentage and count each set the other. Halves round to the even neighbour in both directions,
// and a handler that answered back would shift the value just typed.
TEST_F(SelectionTest, PercentAndCount_FollowEachOtherWithoutLooping)
{
    MainWindow& win = with_source(10);
    EXPECT_EQ(win.quality.sel_cnt->value(), 2);
    win.quality.sel_pct->setValue(35);
    EXPECT_EQ(win.quality.sel_cnt->value(), 4);   // 3.5 rounds to 4
    EXPECT_EQ(win.quality.sel_pct->value(), 35);  // the count's handler did not answer back
    win.quality.sel_pct->setValue(25);
    EXPECT_EQ(win.quality.sel_cnt->value(), 2);  // 2.5 rounds to 2
    win.quality.sel_pct->setValue(5);
    // 5 % of 10 is 0.5, which would round to 0; the count never goes below 1.
    EXPECT_EQ(win.quality.sel_cnt->value(), 1);
    win.quality.sel_cnt->setValue(7);
    EXPECT_EQ(win.quality.sel_pct->value(), 70);

    MainWindow& eight = with_source(8);
    eight.quality.sel_cnt->setValue(3);
    // 3 of 8 is 37.5 %, and the even neighbour is 38. Below, 1 of 8 is 12.5 % and gives 12.
    EXPECT_EQ(eight.quality.sel_pct->value(), 38);
    eight.quality.sel_cnt->setValue(1);
    EXPECT_EQ(eight.quality.sel_pct->value(), 12);
}

// Without frames the count box has a maximum of 1, so 60 % cannot move it.
TEST_F(SelectionTest, NothingOpen_CountStaysOneAndTextEmpty)
{
    MainWindow& win = make();
    win.quality.sel_pct->setValue(60);
    EXPECT_EQ(win.quality.sel_cnt->value(), 1);
    EXPECT_TRUE(win.quality.sel_lbl->text().isEmpty());
    EXPECT_EQ(win.quality.sel_cnt->maximum(), 1);
}

TEST_F(SelectionTest, SelectedBestFirst_SkipsDiscards)
{
    MainWindow& win = with_source(100);
    std::vector<double> q(100);
    // 37 and 100 share no factor, so i * 37 % 100 takes each value from 0 to 99 once. The scores
    // are 1 to 100 without ties, for example 38 for frame 1 and 12 for frame 3, and none is 0 like
    // a discarded frame.
    for (int i = 0; i < 100; ++i)
        q[static_cast<std::size_t>(i)] = 1.0 + (i * 37 % 100);
    win.work.quality_raw = q;
    win.work.bad_auto = std::vector<bool>(100, false);
    // Discards frames 0, 3, 6 and so on up to 87, thirty in all.
    for (int i = 0; i < 30; ++i)
        win.work.bad_manual.insert(i * 3);
    win.quality._recompute_quality();
    // Asks for more than there is: 100 less 30 discarded leaves 70, and both the text and the list
    // have to stop there.
    win.quality.sel_cnt->setValue(90);
    EXPECT_EQ(win.quality.sel_lbl->text(), QStringLiteral("Se usarán 70 de 100. Descartados: 30."));
    const auto sel = win.quality.selected_best_first();
    ASSERT_TRUE(sel);
    ASSERT_EQ(sel->size(), 70u);
    for (std::size_t k = 0; k < sel->size(); ++k) {
        EXPECT_FALSE(win.work.bad_manual.count((*sel)[k]));
        // The first entry has no predecessor, and k - 1 on an unsigned 0 would wrap round.
        if (k > 0) {
            EXPECT_GE(q[static_cast<std::size_t>((*sel)[k - 1])], q[static_cast<std::size_t>((*sel)[k])]);
        }
    }
    win.quality.sel_cnt->setValue(20);
    const auto top = win.quality.selected_best_first();
    ASSERT_EQ(top->size(), 20u);
    EXPECT_EQ(win.quality.sel_lbl->text(), QStringLiteral("Se usarán 20 de 100. Descartados: 30."));
}

TEST_F(SelectionTest, Discard_ByHandAndByFlag_FollowsTheRules)
{
    MainWindow& win = with_source(10);
    // Before any run the button only explains.
    win.video.btn_discard->click();
    // A click toggles a checkable button by itself, so the refusal has to set it back as well as
    // explain.
    EXPECT_FALSE(win.video.btn_discard->isChecked());
    EXPECT_EQ(win.frame.status_lbl->text(),
              QStringLiteral("Analiza primero la calidad para poder descartar fotogramas."));

    // Frame 4 has the lowest measured score and frame 9 the highest, which the jumps at the end of
    // this test use.
    win.work.quality_raw = std::vector<double>{5, 4, 3, 2, 1, 6, 7, 8, 9, 10};
    std::vector<bool> flags(10, false);
    flags[3] = true;
    win.work.bad_auto = flags;
    win.quality._recompute_quality();

    // Flagged frame, box checked: "Descartar" clears the flag, not the hand set.
    win.video.frame_slider->setValue(3);
    EXPECT_TRUE(win.video.btn_discard->isChecked());
    EXPECT_TRUE(win.video.lbl_frame->text().endsWith(QStringLiteral("DESCARTADO (anómalo)")));
    win.video.btn_discard->click();
    EXPECT_FALSE((*win.work.bad)[3]);
    // The flag itself is gone from bad_auto, so toggling the box later cannot discard the frame
    // again.
    EXPECT_FALSE((*win.work.bad_auto)[3]);
    EXPECT_TRUE(win.work.bad_manual.empty());
    EXPECT_FALSE(win.video.btn_discard->isChecked());

    // Hand discard and back.
    win.video.frame_slider->setValue(5);
    win.video.btn_discard->click();
    EXPECT_TRUE(win.work.bad_manual.count(5));
    EXPECT_EQ((*win.work.quality)[5], 0.0);
    EXPECT_EQ((*win.work.quality_raw)[5], 6.0);
    EXPECT_TRUE(win.video.lbl_frame->text().endsWith(QStringLiteral("DESCARTADO (a mano)")));
    win.video.btn_discard->click();
    EXPECT_FALSE(win.work.bad_manual.count(5));
    EXPECT_EQ((*win.work.quality)[5], 6.0);

    // Box unchecked: a flagged frame goes to the hand set; checking the box
    // again, the first click removes the hand discard, the second the flag.
    std::vector<bool> f2(10, false);
    f2[8] = true;
    // Written without a recompute, because toggling the box on the next line brings the derived
    // mask up to date.
    win.work.bad_auto = f2;
    win.quality.chk_auto_bad->setChecked(false);
    win.video.frame_slider->setValue(8);
    win.video.btn_discard->click();
    EXPECT_TRUE(win.work.bad_manual.count(8));
    win.quality.chk_auto_bad->setChecked(true);
    win.video.btn_discard->click();
    EXPECT_FALSE(win.work.bad_manual.count(8));
    EXPECT_TRUE((*win.work.bad)[8]);
    win.video.btn_discard->click();
    EXPECT_FALSE((*win.work.bad)[8]);

    // "Peor" goes to the first lowest: a discarded frame holds 0.
    win.work.bad_manual = {6, 2};
    win.quality._recompute_quality();
    win.video.jump_to(false);
    // Frames 2 and 6 both hold 0, below the 1 of frame 4, and the tie goes to the lower index.
    EXPECT_EQ(win.video.cur_idx, 2);
    win.video.jump_to(true);
    EXPECT_EQ(win.video.cur_idx, 9);
}

TEST_F(SelectionTest, ShowFrame_ClampsAndLeavesOtherViewModesAlone)
{
    MainWindow& win = with_source(5);
    // With five frames 99 is held at index 4, which the label counts as 5, and -3 below is held at
    // 0.
    win.video.show_frame(99);
    EXPECT_EQ(win.video.cur_idx, 4);
    EXPECT_EQ(win.video.lbl_frame->text(), QStringLiteral("Fotograma 5/5"));
    win.video.show_frame(-3);
    EXPECT_EQ(win.video.cur_idx, 0);
    // In another mode the frame is prepared but not put on screen.
    win.frame._mode = QStringLiteral("after");
    // Empties the view, so that any image show_frame put there would be noticed.
    win.frame.view->set_images(QImage());
    win.video.show_frame(2);
    EXPECT_EQ(win.video.cur_idx, 2);
    EXPECT_FALSE(win.video._frame_qimg.isNull());
    EXPECT_TRUE(win.frame.view->main.isNull());
}

}  // namespace
