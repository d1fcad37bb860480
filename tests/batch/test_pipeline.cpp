/*
 * Exercises the batch engine from its selection helpers up to whole runs, using small synthetic
 * SER videos. The fixture writes a ten-frame 96 x 72 video into its own temporary folder for each
 * test, and record() collects progress reports in seen, whose order and range later assertions
 * check. Expected stacks and images are computed here by calling the stacking and processing
 * functions directly, so a test fails when the engine hands those functions other frames, scores
 * or parameters. The last tests of each part run run_batch to the files it writes.
 */
#include "batch/batch_engine.h"

#include "core/errors.h"
#include "processing/pipeline.h"
#include "stacking/quality.h"
#include "stacking/region.h"
#include "stacking/stack.h"
#include "sources/image_io.h"
#include "sources/open_source.h"
#include "tests/mainwindow/ser_fixture.h"

#include <QTemporaryDir>

#include <filesystem>

#include <gtest/gtest.h>

using namespace brennic;
using namespace brennic::batch;

namespace {

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = dir.path().toStdString() + "/sol.ser";
        brennic::testing::write_ser(path, brennic::testing::blur_series(10, 96, 72));
    }
    QTemporaryDir dir;
    std::string path;
    std::vector<std::pair<double, std::string>> seen;
    // The callback holds the fixture's this pointer, so it must not be called after the test ends.
    // Reports are appended in order of arrival and nothing clears them between calls.
    ProgressFn record() { return [this](double f, const std::string& t) { seen.emplace_back(f, t); }; }
};

// The max_shift and ref_k set here are repeated by hand in the StackParams of
// StackIsThatOfTheExpectedSelection, so change both together. With ten frames, 25 percent is 2.5,
// which keeps 2 frames.
BatchConfig config()
{
    BatchConfig cfg;
    cfg.pct = 25.0;
    cfg.ap = 0;
    cfg.max_shift = 8;
    cfg.ref_k = 2;
    cfg.params.values = processing::initial_values();
    return cfg;
}

TEST(BatchSelection, CountTable)
{
    EXPECT_EQ(batch_keep_count(10, 25.0), 2);  // 2.5 to the even 2
    EXPECT_EQ(batch_keep_count(10, 35.0), 4);  // 3.5 to the even 4
    // 0.1 percent of 10 is 0.01, which would round to no frame at all; one is still kept.
    EXPECT_EQ(batch_keep_count(10, 0.1), 1);
    // 150 percent would ask for 15 frames; the count stops at the 10 there are.
    EXPECT_EQ(batch_keep_count(10, 150.0), 10);
}

TEST(BatchSelection, RegionSidesRoundHalfToEven)
{
    EXPECT_FALSE(batch_region(std::nullopt, 202, 100));
    const auto r = batch_region(std::array<double, 4>{0.25, 0.25, 0.75, 0.5}, 202, 202);
    ASSERT_TRUE(r);
    // The last two numbers are the far edges, not a width and a height: 0.75 of 202 is 151.5, and
    // 0.5 of 202 is exactly 101.
    EXPECT_EQ(*r, (stacking::RegionRect{50, 50, 152, 101}));  // 50.5 -> 50, 151.5 -> 152
}

TEST(BatchSelection, AnomalousFramesLeftOutUnlessAllAre)
{
    const std::vector<double> q{0.5, 0.9, 0.7, 0.8};
    // Frame 1 has the best score but is flagged, so the order is 3 (0.8), 2 (0.7), 0 (0.5), and
    // its score comes back as zero.
    auto [s1, o1] = batch_selection(q, {false, true, false, false}, 3);
    EXPECT_EQ(o1, (std::vector<int>{3, 2, 0}));
    EXPECT_EQ(s1[1], 0.0);
    // With every frame flagged the flags are ignored: the two best, 0.9 at 1 and 0.8 at 3, are
    // taken and the scores come back unchanged.
    auto [s2, o2] = batch_selection(q, {true, true, true, true}, 2);
    EXPECT_EQ(o2, (std::vector<int>{1, 3}));
    EXPECT_EQ(s2, q);
    // Fewer than k left: no refill from the anomalous ones.
    auto [s3, o3] = batch_selection(q, {true, true, false, true}, 3);
    EXPECT_EQ(o3, (std::vector<int>{2}));
}

TEST_F(PipelineTest, StackIsThatOfTheExpectedSelection)
{
    const BatchConfig cfg = config();
    const auto got = batch_prepare_stack(path, cfg, record(), {});
    ASSERT_TRUE(got);
    const auto src = sources::open_source(path);
    const auto scores = stacking::compute_qualities(*src, std::nullopt, "laplacia");
    // The 2 is what config() keeps of ten frames, and no frame is flagged as anomalous.
    auto [q, order] = batch_selection(scores->q, std::vector<bool>(10, false), 2);
    ASSERT_EQ(order.size(), 2u);
    stacking::StackParams sp;
    sp.max_shift = 8;
    sp.ref_k = 2;
    const auto expect = stacking::stack_frames(*src, order, q, sp);
    ASSERT_TRUE(expect);
    // A largest difference of zero demands identical pixels, so the engine must pass the same
    // frames, order and scores as the direct call.
    EXPECT_EQ(cv::norm(got->stack, *expect, cv::NORM_INF), 0.0);
    EXPECT_TRUE(got->params.disc.has_value());
    EXPECT_EQ(got->params.get("limb_flat"), cfg.params.get("limb_flat"));
    // The snapshot itself is only read.
    EXPECT_FALSE(cfg.params.disc.has_value());
}

TEST_F(PipelineTest, ProgressBands)
{
    ASSERT_TRUE(batch_prepare_stack(path, config(), record(), {}));
    ASSERT_FALSE(seen.empty());
    // Turns true at the first stacking report and stays so; a quality report after that shows the
    // two phases interleaved.
    bool stacking = false;
    for (const auto& [f, t] : seen) {
        if (t.starts_with("Calidad · ")) {
            EXPECT_FALSE(stacking) << "quality after stacking";
            EXPECT_LE(f, 0.25);
        } else {
            ASSERT_TRUE(t.starts_with("Apilado · ")) << t;
            stacking = true;
            EXPECT_GE(f, 0.25);
            // The small margin absorbs floating-point error at the top of the band.
            EXPECT_LE(f, 0.90 + 1e-12);
        }
    }
    EXPECT_TRUE(stacking);
    EXPECT_NE(seen.front().second.find("Analizando calidad"), std::string::npos);
}

TEST_F(PipelineTest, CancelInGradingOrStackingGivesNone)
{
    // The thread count is global to OpenCV, so a cancelled call has to leave it as it found it.
    const int threads = cv::getNumThreads();
    // The token is set from inside the first report whose text begins with the stage's name, so
    // the cancel arrives while that stage is under way.
    for (const std::string stage : {"Calidad", "Apilado"}) {
        CancelToken cancel;
        const auto got = batch_prepare_stack(
            path, config(), [&](double, const std::string& t) { if (t.starts_with(stage)) cancel.set(); }, cancel);
        EXPECT_FALSE(got) << stage;
        EXPECT_EQ(cv::getNumThreads(), threads) << stage;
    }
}

TEST_F(PipelineTest, NoDiscZeroesTheDiscKeys)
{
    const std::string flat = dir.path().toStdString() + "/flat.ser";
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 6; ++i) {
        cv::Mat f(48, 64, CV_8U);
        // Values from 90 to 109 with no edge between them, so there is no disc to find.
        cv::randu(f, 90, 110);
        frames.push_back(f);
    }
    brennic::testing::write_ser(flat, frames);
    BatchConfig cfg = config();
    // The keys start at 40 so that the zeros checked below can only come from the call.
    for (const auto key : processing::NO_DISC_ZERO_KEYS)
        cfg.params.set(key, 40.0);
    const auto got = batch_prepare_stack(flat, cfg, {}, {});
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->params.disc);
    for (const auto key : processing::NO_DISC_ZERO_KEYS)
        EXPECT_EQ(got->params.get(key), 0.0) << key;
    EXPECT_EQ(got->params.get("contrast"), cfg.params.get("contrast"));
}

TEST_F(PipelineTest, WrongSizeMasterFailsBeforeGrading)
{
    BatchConfig cfg = config();
    // A 10 x 10 dark cannot match frames of 96 x 72. The empty flat counts as no master.
    cfg.calib = CalibMasters{{"dark", cv::Mat(10, 10, CV_32F, cv::Scalar(0.01))}, {"flat", cv::Mat()}};
    try {
        batch_prepare_stack(path, cfg, record(), {});
        FAIL() << "no error";
    } catch (const UserError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("El dark no coincide con el vídeo: ")) << e.what();
        EXPECT_TRUE(std::string(e.what()).ends_with(". Debe tener la misma resolución, ROI y binning.")) << e.what();
    }
    // No report at all means the size was checked before grading began.
    EXPECT_TRUE(seen.empty());
    // A record without any master leaves the source uncalibrated.
    cfg.calib = CalibMasters{{"dark", cv::Mat()}};
    EXPECT_TRUE(batch_prepare_stack(path, cfg, {}, {}));
}

TEST_F(PipelineTest, ZoneStacksOnlyThePaddedBox)
{
    BatchConfig cfg = config();
    cfg.roi_rel = std::array<double, 4>{0.25, 0.25, 0.75, 0.75};  // 24..72 x 18..54
    cfg.zone = true;
    cfg.zone_scale = 2.0;
    const auto got = batch_prepare_stack(path, cfg, {}, {});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->stack.cols, 96);  // the 48 x 36 zone, twice
    EXPECT_EQ(got->stack.rows, 72);
    // Zone off with a region: the whole frame at the output scale.
    cfg.zone = false;
    // zone_scale is still 2 here, yet the result keeps the 96 x 72 of the frame: it counts only
    // while zone is on.
    const auto whole = batch_prepare_stack(path, cfg, {}, {});
    EXPECT_EQ(whole->stack.size(), cv::Size(96, 72));
}

TEST_F(PipelineTest, OddZoneAtTwice_WrittenAtTwiceTheZonesSize)
{
    // A 289 x 243 zone of 512 x 384 frames, as the window hands it over.
    const std::string video = dir.path().toStdString() + "/v.ser";
    brennic::testing::write_ser(video, brennic::testing::blur_series(6, 512, 384));
    BatchConfig cfg = config();
    cfg.ap = 64;
    // Fractions made from pixel edges, 389 - 100 = 289 and 313 - 70 = 243. Both sides are odd, so
    // rounding to an even size before doubling would show in the 578 x 486 expected below.
    cfg.roi_rel = std::array<double, 4>{100 / 512.0, 70 / 384.0, 389 / 512.0, 313 / 384.0};
    cfg.zone = true;
    cfg.zone_scale = 2.0;
    BatchOptions opt;
    opt.center.reset();
    const std::string out = dir.path().toStdString() + "/out";
    const auto paths = run_batch({video}, out, cfg, opt, [](int, int, double, const std::string&) {},
                                 [](const std::string&) {}, {});
    ASSERT_EQ(paths.size(), 1u);
    const auto written = sources::imread_unicode(paths[0]);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->size(), cv::Size(578, 486));
}

}  // namespace

namespace {

TEST_F(PipelineTest, ImageIsTheProcessingOfTheStackAndProcessingComesLast)
{
    BatchConfig cfg = config();
    cfg.params.set("contrast", 30.0);
    const auto got = batch_process_ser(path, cfg, record(), {});
    ASSERT_TRUE(got);
    const auto& [stack, image, time] = *got;
    // Preparing the same video a second time gives the same stack, which lets the image be
    // recomputed from it.
    const auto prepared = batch_prepare_stack(path, cfg, {}, {});
    EXPECT_EQ(cv::norm(stack, prepared->stack, cv::NORM_INF), 0.0);
    const cv::Mat expect = processing::process_image(prepared->stack, prepared->params, cfg.lut);
    ASSERT_EQ(image.size(), expect.size());
    EXPECT_EQ(cv::norm(image, expect, cv::NORM_INF), 0.0);
    ASSERT_FALSE(seen.empty());
    // The last report, at 0.92, lies above the 0.90 where the stacking band ends.
    EXPECT_EQ(seen.back(), std::make_pair(0.92, std::string("Procesado…")));
}

TEST_F(PipelineTest, RealRunWithATruncatedInput)
{
    const std::string d = dir.path().toStdString();
    const std::vector<std::string> files{d + "/a.ser", d + "/b.ser", d + "/c.ser"};
    for (const auto& f : files)
        brennic::testing::write_ser(f, brennic::testing::blur_series(6, 96, 72));
    // 188 bytes are left, far fewer than the 6912 pixels of one 96 x 72 frame.
    std::filesystem::resize_file(files[1], 178 + 10);  // cut inside its first frame
    std::vector<std::string> log;
    BatchOptions opt;
    opt.center.reset();
    const auto paths = run_batch(files, d + "/out", config(), opt, [](int, int, double, const std::string&) {},
                                 [&](const std::string& l) { log.push_back(l); }, {});
    ASSERT_EQ(paths.size(), 2u);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1], "[2/3] b: ERROR, se salta (El archivo SER no contiene ningún fotograma).");
    EXPECT_TRUE(log[2].starts_with("[3/3] c: hecho en ")) << log[2];
    // The number comes from the place in the list, so the third input keeps 0003 although it is
    // the second image written.
    EXPECT_TRUE(std::filesystem::exists(d + "/out/0003_c.png"));
}

}  // namespace
