/*
 * Checks the sharpness score, the noise ratio and the pass that gives both for each frame of a
 * source. The two per-frame functions are tested on black, brightened, blurred, noisy and cropped
 * images and against a definition written out with OpenCV filters. They then serve as the
 * yardstick for compute_qualities, which runs over in-memory frames to check regions, colour,
 * progress, cancelling, failing reads and the thread setting. A cancelled pass gives an empty
 * optional, while an unreadable frame throws.
 */
#include "stacking/quality.h"

#include "synth.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

using namespace brennic;
using namespace brennic::stacking;
using brennic::stacking::test::DiscModel;
using brennic::stacking::test::MemorySource;

namespace {

struct Recorder {
    std::vector<std::pair<double, std::string>> calls;
    ProgressFn fn()
    {
        // The callback holds a pointer to this Recorder, which must outlive it, and appends
        // without a lock, so calls may not overlap.
        return [this](double f, const std::string& t) { calls.emplace_back(f, t); };
    }
};

const cv::Mat& disc()
{
    // Rendered once and shared by the tests. Copying the cv::Mat shares its pixels, so a test that
    // writes must clone first.
    static const cv::Mat img = DiscModel::make(128, 128, 48, 7, 80).render();
    return img;
}

std::vector<cv::Mat> copies(const cv::Mat& img, int n)
{
    std::vector<cv::Mat> v;
    for (int i = 0; i < n; ++i)
        v.push_back(img.clone());
    return v;
}

}  // namespace

TEST(QualityScore, BlackFrame_ZeroScoreAndRatio)
{
    cv::Mat black = cv::Mat::zeros(40, 50, CV_32F);
    // The variance and the mean are both 0, and the 1e-12 in the divisor makes this 0 / 1e-12 = 0
    // instead of NaN.
    EXPECT_EQ(quality_score(black), 0.0);
    EXPECT_EQ(quality_score(black, "gradient"), 0.0);
    EXPECT_EQ(noise_ratio(black), 0.0);
}

TEST(QualityScore, DoubledBrightness_ScoresUnchanged)
{
    cv::Mat img = disc();
    cv::Mat twice = img * 2.0;
    for (const char* method : {"laplacia", "gradient"}) {
        double a = quality_score(img, method), b = quality_score(twice, method);
        EXPECT_GT(a, 0.0);
        // Doubling multiplies both the numerator and the squared mean by 4, so the factor cancels.
        // The 1e-12 added to the divisor does not scale, hence a tolerance.
        EXPECT_NEAR(b / a, 1.0, 1e-5) << method;
    }
    EXPECT_NEAR(noise_ratio(twice) / noise_ratio(img), 1.0, 1e-5);
}

TEST(QualityScore, BlurredFrame_ScoresLower)
{
    cv::Mat img = disc(), soft;
    cv::GaussianBlur(img, soft, cv::Size(0, 0), 2.0);
    EXPECT_LT(quality_score(soft), quality_score(img));
    EXPECT_LT(quality_score(soft, "gradient"), quality_score(img, "gradient"));
}

TEST(QualityScore, MethodOtherThanLaplacia_GradientEnergy)
{
    cv::Mat img = disc();
    // An unknown name such as "otra" raises no error and gets the gradient score, so callers must
    // keep the spelling "laplacia" exactly.
    EXPECT_EQ(quality_score(img, "gradient"), quality_score(img, "otra"));
    EXPECT_NE(quality_score(img, "gradient"), quality_score(img, "laplacia"));
}

TEST(NoiseRatio, NoisyFrame_RatioJumps)
{
    cv::RNG rng(3);
    cv::Mat img = disc();
    cv::Mat noisy = test::degrade(img, 0.0, 0.05, rng);
    // Single-pixel noise shows fully in the Laplacian of the raw image but is damped in that of
    // the blurred one, so the ratio of the two rises.
    EXPECT_GT(noise_ratio(noisy), 3.0 * noise_ratio(img));
}

TEST(QualityScore, RegionView_ScoredOnItsOwnPixels)
{
    // A view must give what a copy gives: filters may not read past its edge.
    cv::Mat img = disc();
    cv::Rect r(20, 30, 61, 47);
    cv::Mat view = img(r), copy = img(r).clone();
    // Sums run in another order over a view: equal up to rounding.
    auto same = [](double a, double b) { return std::abs(a - b) <= 1e-9 * std::abs(b); };
    EXPECT_TRUE(same(quality_score(view), quality_score(copy)));
    EXPECT_TRUE(same(quality_score(view, "gradient"), quality_score(copy, "gradient")));
    EXPECT_TRUE(same(noise_ratio(view), noise_ratio(copy)));
    // Scoring the region inside the full frame would differ at its edges.
    EXPECT_FALSE(same(quality_score(view), quality_score(img) ));
}

TEST(ComputeQualities, WholeSource_ScoresPerFrameInOrder)
{
    cv::RNG rng(11);
    std::vector<cv::Mat> frames;
    // The blurs follow no order, so scores put at the wrong index differ from the expected ones.
    std::vector<double> sigmas = {0.5, 2.5, 1.0, 3.0, 0.0, 1.5, 2.0, 0.8, 1.2, 2.2, 0.3};
    for (double s : sigmas)
        frames.push_back(test::degrade(disc(), s, 0.0, rng));
    MemorySource src(frames);
    auto scores = compute_qualities(src, std::nullopt, "laplacia");
    ASSERT_TRUE(scores);
    ASSERT_EQ(scores->q.size(), frames.size());
    ASSERT_EQ(scores->hf.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_DOUBLE_EQ(scores->q[i], quality_score(frames[i]));
        EXPECT_DOUBLE_EQ(scores->hf[i], noise_ratio(frames[i]));
    }
}

TEST(ComputeQualities, Region_ScoresOnRegionOnly)
{
    cv::RNG rng(5);
    std::vector<cv::Mat> frames{disc().clone(), test::degrade(disc(), 1.0, 0.01, rng)};
    MemorySource src(frames);
    RegionRect roi{10, 20, 90, 70};
    auto scores = compute_qualities(src, roi, "gradient");
    ASSERT_TRUE(scores);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // RegionRect holds two corners, cv::Rect a corner and a size: 90 - 10 = 80 wide and 70 -
        // 20 = 50 high.
        cv::Mat part = frames[i](cv::Rect(10, 20, 80, 50));
        EXPECT_DOUBLE_EQ(scores->q[i], quality_score(part, "gradient"));
        EXPECT_DOUBLE_EQ(scores->hf[i], noise_ratio(part));
        EXPECT_NEAR(scores->q[i], quality_score(part.clone(), "gradient"), 1e-9 * scores->q[i]);
    }
    // An empty region means the whole frame.
    auto whole = compute_qualities(src, RegionRect{}, "gradient");
    ASSERT_TRUE(whole);
    EXPECT_DOUBLE_EQ(whole->q[1], quality_score(frames[1], "gradient"));
}

TEST(ComputeQualities, ColourSource_ScoredOnGrey)
{
    cv::Mat bgr;
    cv::merge(std::vector<cv::Mat>{disc() * 0.5, disc(), disc() * 0.8}, bgr);
    MemorySource src(std::vector<cv::Mat>{bgr});
    auto scores = compute_qualities(src, std::nullopt);
    ASSERT_TRUE(scores);
    cv::Mat g;
    cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
    EXPECT_DOUBLE_EQ(scores->q[0], quality_score(g));
}

TEST(ComputeQualities, ProgressTexts_EveryEighthFrame)
{
    struct Case {
        int n;
        std::vector<std::pair<double, std::string>> want;
    };
    // Frame i, counted from 0, is reported when i is a multiple of 8, with the fraction (i + 1) /
    // n. Ten frames report at 1 and 9 and end at 0.9; seventeen also report at 17 and so reach
    // 1.0.
    const std::vector<Case> cases = {
        {1, {{1.0, "Analizando calidad 1/1"}}},
        {10, {{0.1, "Analizando calidad 1/10"}, {0.9, "Analizando calidad 9/10"}}},
        {17,
         {{1.0 / 17, "Analizando calidad 1/17"},
          {9.0 / 17, "Analizando calidad 9/17"},
          {1.0, "Analizando calidad 17/17"}}},
    };
    cv::Mat small = disc()(cv::Rect(30, 30, 40, 40)).clone();
    for (const Case& c : cases) {
        MemorySource src(copies(small, c.n));
        Recorder rec;
        auto scores = compute_qualities(src, std::nullopt, "laplacia", rec.fn());
        ASSERT_TRUE(scores);
        ASSERT_EQ(rec.calls.size(), c.want.size()) << c.n;
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_DOUBLE_EQ(rec.calls[i].first, c.want[i].first) << c.n;
            EXPECT_EQ(rec.calls[i].second, c.want[i].second) << c.n;
        }
    }
}

TEST(ComputeQualities, CancelAtAnyRead_GivesNothing)
{
    cv::Mat small = disc()(cv::Rect(30, 30, 40, 40)).clone();
    // Read 39 is the last of the 40: a pass cancelled there gives no scores either, though no
    // frame is left to read.
    for (int at : {0, 3, 17, 39}) {
        MemorySource src(copies(small, 40));
        CancelToken cancel;
        src.on_read = [&](int i) {
            if (i == at)
                cancel.set();
        };
        EXPECT_FALSE(compute_qualities(src, std::nullopt, "laplacia", {}, cancel).has_value()) << at;
    }
    // Set after the last result arrived: still nothing.
    MemorySource src(copies(small, 9));
    // Nine frames matter here: the ninth is a reported one, so the fraction reaches 1.0 and the
    // callback sets the token. With ten, the last report would be 0.9 and nothing would cancel.
    CancelToken cancel;
    auto progress = [&](double f, const std::string&) {
        if (f >= 1.0)
            cancel.set();
    };
    EXPECT_FALSE(compute_qualities(src, std::nullopt, "laplacia", progress, cancel).has_value());
}

TEST(ComputeQualities, UnreadableFrame_Raises)
{
    cv::Mat small = disc()(cv::Rect(30, 30, 40, 40)).clone();
    MemorySource src(copies(small, 12));
    // Index of the frame whose read throws. The exception has to reach the caller, so that a
    // failed read is not taken for a cancelled pass.
    src.failing = 6;
    EXPECT_THROW(compute_qualities(src, std::nullopt), std::runtime_error);
}

TEST(ComputeQualities, NonFiniteFrame_NonFiniteScore)
{
    cv::Mat bad = disc().clone();
    // One NaN spreads through the filters and sums into both scores of its frame. The pass still
    // returns, and the other frame's score stays finite.
    bad.at<float>(10, 10) = std::numeric_limits<float>::quiet_NaN();
    MemorySource src(std::vector<cv::Mat>{disc().clone(), bad});
    auto scores = compute_qualities(src, std::nullopt);
    ASSERT_TRUE(scores);
    EXPECT_TRUE(std::isfinite(scores->q[0]));
    EXPECT_FALSE(std::isfinite(scores->q[1]));
    EXPECT_FALSE(std::isfinite(scores->hf[1]));
}

// The scores against their definition written with OpenCV's own filters and
// cv::meanStdDev, on an odd width and a region view; the pass's shared blur
// gives the same numbers as the two functions.
TEST(QualityScore, MatchesDefinition_Table)
{
    auto var = [](const cv::Mat& m) {
        cv::Scalar mean, sd;
        cv::meanStdDev(m, mean, sd);
        // meanStdDev divides by the pixel count, so this is the population variance, of the first
        // channel.
        return sd[0] * sd[0];
    };
    // BORDER_ISOLATED stops the filters at the view's edge; without it they would read the parent
    // image's pixels around the view.
    const int border = cv::BORDER_REFLECT_101 | cv::BORDER_ISOLATED;
    const cv::Mat big = brennic::stacking::test::texture(131, 97, 4);
    for (const cv::Mat& g : {big, cv::Mat(big(cv::Rect(9, 5, 77, 60)))}) {
        cv::Mat b, lap3, lap1, lapb, gx, gy;
        cv::GaussianBlur(g, b, cv::Size(0, 0), 1.2, 1.2, border);
        cv::Laplacian(b, lap3, CV_32F, 3, 1.0, 0.0, border);
        cv::Laplacian(g, lap1, CV_32F, 1, 1.0, 0.0, border);
        cv::Laplacian(b, lapb, CV_32F, 1, 1.0, 0.0, border);
        cv::Sobel(b, gx, CV_32F, 1, 0, 3, 1.0, 0.0, border);
        cv::Sobel(b, gy, CV_32F, 0, 1, 3, 1.0, 0.0, border);
        const double m = cv::mean(g)[0];
        const double q_lap = var(lap3) / (m * m + 1e-12);
        // The squared gradient averaged over the pixels, then divided like the Laplacian score by
        // the squared mean brightness.
        const double q_grad = (cv::sum(gx.mul(gx))[0] + cv::sum(gy.mul(gy))[0]) / double(g.total()) / (m * m + 1e-12);
        const double hf = var(lap1) / (var(lapb) + 1e-12);
        EXPECT_NEAR(quality_score(g), q_lap, 1e-9 * q_lap);
        EXPECT_NEAR(quality_score(g, "gradient"), q_grad, 1e-6 * q_grad);
        EXPECT_NEAR(noise_ratio(g), hf, 1e-9 * hf);
        const auto [fq, fhf] = frame_scores(g);
        EXPECT_EQ(fq, quality_score(g));
        EXPECT_EQ(fhf, noise_ratio(g));
    }
}

// The pass scores in row strips; every size where strips and borders meet
// differently (one row or column, two rows, heights around the strip size,
// region views) must give the two functions' numbers bit for bit.
TEST(QualityScore, StripSweep_BitIdenticalToWholeFrameScores_Table)
{
    const cv::Mat big = brennic::stacking::test::texture(300, 140, 11);
    std::vector<cv::Mat> frames;
    // Heights 31 to 34 close in on 32 from both sides, and 65 is one past twice that, which with
    // strips of 32 leaves a last one of a single row. Single rows and columns have no neighbour to
    // reflect at the border.
    for (const cv::Size s : {cv::Size(1, 1), cv::Size(37, 1), cv::Size(1, 40), cv::Size(2, 2), cv::Size(5, 3),
                             cv::Size(64, 31), cv::Size(64, 32), cv::Size(64, 33), cv::Size(70, 34),
                             cv::Size(300, 65), cv::Size(299, 140)})
        frames.push_back(big(cv::Rect(0, 0, s.width, s.height)).clone());
    // These stay views, with no clone, so the pixels around them belong to the parent and must not
    // leak in.
    frames.push_back(big(cv::Rect(9, 5, 77, 60)));
    frames.push_back(big(cv::Rect(0, 40, 300, 100)));
    frames.push_back(big(cv::Rect(100, 0, 1, 50)));
    for (const cv::Mat& g : frames) {
        const auto [fq, fhf] = frame_scores(g);
        EXPECT_EQ(fq, quality_score(g)) << g.size() << (g.isSubmatrix() ? " view" : "");
        EXPECT_EQ(fhf, noise_ratio(g)) << g.size() << (g.isSubmatrix() ? " view" : "");
    }
}

TEST(ComputeQualities, DuringPass_OpenCvOnOneThreadThenRestored)
{
    const int before = cv::getNumThreads();
    // The count is process-wide. Three differs from the 1 expected during the pass, so a missing
    // restore shows.
    cv::setNumThreads(3);
    cv::Mat small = disc()(cv::Rect(30, 30, 40, 40)).clone();
    MemorySource src(copies(small, 10));
    // Stays -1 if no read happens; atomic because the hook runs on whichever thread reads.
    std::atomic<int> seen{-1};
    src.on_read = [&](int) { seen.store(cv::getNumThreads()); };
    EXPECT_TRUE(compute_qualities(src, std::nullopt).has_value());
    EXPECT_EQ(seen.load(), 1);
    EXPECT_EQ(cv::getNumThreads(), 3);
    // The checks above are EXPECTs, which do not leave the test, so later tests get their count
    // back even after a failed check.
    cv::setNumThreads(before);
}
