/*
 * Checks the stacking pass and the full stacking run on synthetic textures and discs held in
 * memory. The first tests call the helpers and _stack_pass directly, passing a ready reference and
 * Hann window, so the expected result can be worked out by hand. The StackEndToEnd tests go
 * through stack_frames, which builds the reference itself, and compare the result with the
 * rendered truth or with another stack. Hooks on the memory source count reads, cancel or fail
 * part way, and a progress recorder captures the reported fractions and texts. The fixture's disc,
 * truth and frames are made once and shared, so tests must leave them unchanged.
 */
#include "stacking/stack.h"

#include "stacking/quality.h"
#include "stacking/region.h"
#include "stacking/registration.h"
#include "stacking/stack_pass.h"
#include "stacking/worker_pool.h"
#include "synth.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cmath>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

using namespace brennic;
using namespace brennic::stacking;
using brennic::stacking::test::DiscModel;
using brennic::stacking::test::hann;
using brennic::stacking::test::MemorySource;

namespace {

struct Recorder {
    std::mutex m;
    std::vector<std::pair<double, std::string>> calls;
    // The returned function keeps a pointer to this recorder, so the recorder must outlive the run
    // it is passed to. The lock lets reports come from any thread; calls holds them in the order
    // the lock was taken.
    ProgressFn fn()
    {
        return [this](double f, const std::string& t) {
            std::lock_guard l(m);
            calls.emplace_back(f, t);
        };
    }
};

std::vector<int> iota_n(int n)
{
    std::vector<int> v(static_cast<std::size_t>(n));
    std::iota(v.begin(), v.end(), 0);
    return v;
}

// Keeps OpenCV's thread count at a known value around a test.
struct ThreadCount {
    // Initialised before the constructor body runs, so it holds the count from before
    // setNumThreads(n).
    int saved = cv::getNumThreads();
    explicit ThreadCount(int n) { cv::setNumThreads(n); }
    // Runs also when a failed ASSERT returns early from the test, so later tests see the old
    // count.
    ~ThreadCount() { cv::setNumThreads(saved); }
};

}  // namespace

TEST(FrameWeights, Table)
{
    const std::vector<double> q = {9, 2, 4, 6, 3, 3};
    // Scores 2, 4, 6 map linearly from the lowest at 0.5 to the highest at 1.0: 4 is halfway, so
    // 0.75. The 9 at index 0 is not selected and does not stretch the range.
    EXPECT_EQ(frame_weights({1, 2, 3}, q, true), (std::vector<double>{0.5, 0.75, 1.0}));
    // Weights follow the order of the indices, not of the scores: q[3] = 6 comes first and gets
    // 1.0.
    EXPECT_EQ(frame_weights({3, 1}, q, true), (std::vector<double>{1.0, 0.5}));
    // Equal scores leave a range of zero; both frames then count fully instead of dividing by it.
    EXPECT_EQ(frame_weights({4, 5}, q, true), (std::vector<double>{1.0, 1.0}));
    EXPECT_EQ(frame_weights({1, 2, 3}, q, false), (std::vector<double>{1.0, 1.0, 1.0}));
}

TEST(StackPass, Workers_TwoFromEightMillionOutputPixels)
{
    // Exactly 8,000,000 pixels, so the limit itself already means two workers; 3999 x 2000 =
    // 7,998,000 stays just below it.
    EXPECT_EQ(pass_workers(4000LL * 2000), 2);
    EXPECT_EQ(pass_workers(3840LL * 2160), 2);
    EXPECT_EQ(pass_workers(3999LL * 2000), default_workers());
    EXPECT_EQ(pass_workers(0), default_workers());
}

// A 2000 x 1000 source at scale 2 (4000 x 2000 out): never more than two
// frames are read for registration at once, so at most four registered
// frames wait beside the sum.
TEST(StackPass, LargeOutput_RegistersOnTwoWorkers)
{
    // Copying a cv::Mat shares its pixels, so the vector below is ten headers over one buffer.
    const cv::Mat T = test::texture(2000, 1000, 9);
    MemorySource src(std::vector<cv::Mat>(10, T));
    std::atomic<int> now{0}, most{0};
    src.on_read = [&](int) {
        const int n = ++now;
        // Raises most to n without a lock. A failed exchange reloads m, so the loop ends as soon
        // as another thread has stored a value at least as high.
        for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
        }
        // Holds each read open long enough for reads on other workers to overlap and be counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        --now;
    };
    const std::vector<double> q(10, 1.0);
    // The numbers after the reference are the point size (0 for none), the largest local shift and
    // the scale; the two flags are normalize and weighted.
    auto out = _stack_pass(src, iota_n(10), q, T, 0, 3.0, 2.0, false, false, {}, CancelToken{}, hann(T.size()));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), cv::Size(4000, 2000));
    // Only shows that the hook ran. Two overlapping reads are not demanded, since that depends on
    // thread scheduling.
    EXPECT_GE(most.load(), 1);
    EXPECT_LE(most.load(), 2);
}

TEST(StackPass, WeightedScores_WeightedMeanOfFrames)
{
    const cv::Mat T = test::texture(96, 80, 8);
    const std::vector<double> c = {0.6, 1.0, 1.4};
    MemorySource src(std::vector<cv::Mat>{T * c[0], T * c[1], T * c[2]});
    const std::vector<double> q = {2, 4, 6};
    auto out = _stack_pass(src, {0, 1, 2}, q, T, 0, 3.0, 1.0, false, true, {}, CancelToken{}, hann(T.size()));
    ASSERT_TRUE(out);
    // Scores 2, 4, 6 give weights 0.5, 0.75, 1, which sum to 2.25: (0.3 + 0.75 + 1.4) / 2.25 =
    // 1.089. The plain mean of the three gains is 1.0, so the two results are about 9 % apart, far
    // beyond the tolerance.
    const double gain = (0.5 * c[0] + 0.75 * c[1] + c[2]) / 2.25;
    EXPECT_LT(cv::norm(*out, T * gain, cv::NORM_INF), 1e-5);
    // Unweighted: the plain mean.
    auto plain = _stack_pass(src, {0, 1, 2}, q, T, 0, 3.0, 1.0, false, false, {}, CancelToken{}, hann(T.size()));
    ASSERT_TRUE(plain);
    EXPECT_LT(cv::norm(*plain, T, cv::NORM_INF), 1e-5);
}

TEST(StackPass, SingleFrameScaleOne_FrameItself)
{
    const cv::Mat T = test::texture(64, 48, 2);
    MemorySource src(std::vector<cv::Mat>{T});
    auto out = _stack_pass(src, {0}, {1.0}, T, 0, 3.0, 1.0, false, true, {}, CancelToken{}, hann(T.size()));
    ASSERT_TRUE(out);
    EXPECT_LT(cv::norm(*out, T, cv::NORM_INF), 1e-6);
    // The stack must own its pixels; if it shared them, writing to the result would change the
    // input frame.
    EXPECT_NE(out->data, T.data);
}

TEST(StackPass, Normalize_FrameScaledToReferenceMean)
{
    const cv::Mat T = test::texture(64, 64, 5);  // the reference
    // Without scaling, the mean of these two would be 1.25 T, so a result equal to T shows that
    // each frame was matched to the reference.
    MemorySource src(std::vector<cv::Mat>{T * 0.5, T * 2.0});
    auto out = _stack_pass(src, {0, 1}, {1, 1}, T, 0, 3.0, 1.0, true, false, {}, CancelToken{}, hann(T.size()));
    ASSERT_TRUE(out);
    EXPECT_LT(cv::norm(*out, T, cv::NORM_INF), 1e-5);
    EXPECT_EQ(cv::norm(src.frames[0], T * 0.5, cv::NORM_INF), 0.0);  // source untouched
}

TEST(StackPass, ColourSource_ThreeChannelsAtScale)
{
    const cv::Mat g = test::texture(40, 30, 5);
    cv::Mat bgr;
    cv::merge(std::vector<cv::Mat>{g * 0.2, g * 0.5, g}, bgr);
    MemorySource src(std::vector<cv::Mat>{bgr, bgr});
    // The reference has one channel while the frames have three: the channel count of the result
    // comes from the frames, its size from 40 x 30 times the scale.
    auto out = _stack_pass(src, {0, 1}, {1, 2}, g * 0.5, 0, 3.0, 2.0, false, true, {}, CancelToken{}, hann(g.size()));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->type(), CV_32FC3);
    EXPECT_EQ(out->size(), cv::Size(80, 60));
}

TEST(StackPass, LargeGlobalShift_ClampedToQuarterSide)
{
    // 200 x 200: maxg = 50. The disc of the frame lies 60 pixels to the right.
    DiscModel m = DiscModel::make(200, 200, 30, 3, 40);
    const cv::Mat ref = m.render(), frame = m.render(60, 0);
    const cv::Point2d measured = phase_corr(ref, frame, hann(ref.size())).shift;
    // Makes sure the measured shift really exceeds the limit of 50; otherwise the clamp would not
    // be exercised.
    ASSERT_NEAR(measured.x, 60.0, 0.5);
    MemorySource src(std::vector<cv::Mat>{frame});
    auto out = _stack_pass(src, {0}, {1}, ref, 0, 3.0, 1.0, false, false, {}, CancelToken{}, hann(ref.size()));
    ASSERT_TRUE(out);
    cv::Mat mx(200, 200, CV_32F), my(200, 200, CV_32F);
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 200; ++x) {
            // Output x reads the frame at x + 50, not x + 60, so the disc ends 10 pixels right of
            // its place in the reference. The y shift is near zero, within the limit, and is
            // applied as measured.
            mx.at<float>(y, x) = float(x) + 50.0f;
            my.at<float>(y, x) = float(y) + float(measured.y);
        }
    cv::Mat want;
    // Interpolation and border must match those of the pass for the 1e-5 tolerance to hold. From x
    // = 150 on the map points past the last column, so the border mode decides those pixels.
    cv::remap(frame, want, mx, my, cv::INTER_CUBIC, cv::BORDER_REPLICATE);
    EXPECT_LT(cv::norm(*out, want, cv::NORM_INF), 1e-5);
}

TEST(StackPass, ApWithoutStructure_GlobalOnlyNoGrid)
{
    // A flat reference keeps no alignment point: the pass still stacks.
    const cv::Mat T = test::texture(64, 64, 5);
    MemorySource src(std::vector<cv::Mat>{T, T});
    Recorder rec;
    cv::Mat flat(64, 64, CV_32F, cv::Scalar(0.5));
    auto out = _stack_pass(src, {0, 1}, {1, 1}, flat, 32, 3.0, 1.0, false, false, rec.fn(), CancelToken{}, hann(T.size()));
    ASSERT_TRUE(out);
    // One report before the frames and one after each of the two, hence the fractions 1/2 and 2/2.
    ASSERT_EQ(rec.calls.size(), 3u);
    EXPECT_EQ(rec.calls[0], (std::pair<double, std::string>{0.0, "Preparando puntos de alineación…"}));
    EXPECT_EQ(rec.calls[1], (std::pair<double, std::string>{0.5, "Apilando 1/2"}));
    EXPECT_EQ(rec.calls[2], (std::pair<double, std::string>{1.0, "Apilando 2/2"}));
}

TEST(NormalizeStack, PercentileHalf_DoubledAndClipped)
{
    // The percentile is taken on even rows and columns only. All those samples are 0.5, so the
    // image is scaled by 2; then 5.0 becomes 10 and is cut to the headroom, and -0.3 becomes -0.6
    // and is cut to 0.
    cv::Mat img(21, 21, CV_32F, cv::Scalar(0.5));
    img.at<float>(1, 4) = 5.0f;   // odd row: not sampled, 10 after scaling
    img.at<float>(3, 7) = -0.3f;  // cubic overshoot
    cv::Mat out = normalize_stack(img);
    EXPECT_FLOAT_EQ(out.at<float>(0, 0), 1.0f);
    EXPECT_FLOAT_EQ(out.at<float>(1, 4), float(STACK_HEADROOM));
    EXPECT_FLOAT_EQ(out.at<float>(3, 7), 0.0f);
    // A black image has a percentile of zero and must stay black. reshape(1) is needed because
    // countNonZero takes a single channel.
    cv::Mat black = normalize_stack(cv::Mat::zeros(8, 8, CV_32FC3));
    EXPECT_EQ(cv::countNonZero(black.reshape(1)), 0);
}

TEST(CropRect, Table)
{
    struct Case {
        StackCrop crop;
        double scale;
        cv::Size image;
        cv::Rect want;
    };
    // Crops are x, y, width, height in source pixels, the image size in output pixels. Halves
    // round to even: 3 x 1.5 = 4.5 gives 4, 5 x 1.5 = 7.5 gives 8. What passes the image edge is
    // cut: 90 + 40 in a width of 100 leaves 10, and 190 + 40 in a height of 200 leaves 10.
    const std::vector<Case> cases = {
        {{10, 20, 100, 50}, 1.5, {400, 400}, {15, 30, 150, 75}},
        {{3, 5, 5, 3}, 1.5, {400, 400}, {4, 8, 8, 4}},
        {{90, 0, 40, 10}, 1.0, {100, 100}, {90, 0, 10, 10}},
        {{0, 95, 10, 20}, 2.0, {200, 200}, {0, 190, 20, 10}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(crop_rect(c.crop, c.scale, c.image), c.want);
}

// Forty frames of one disc, each with its own shift, local warp, blur and noise, next to the
// undistorted render. They are static because they are built once for the whole suite and freed
// after its last test.
class StackEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        model_ = new DiscModel(DiscModel::make(256, 256, 96, 42));
        truth_ = new cv::Mat(model_->render());
        cv::RNG rng(1234);
        frames_ = new std::vector<cv::Mat>();
        for (int k = 0; k < 40; ++k) {
            // All draws come from one seeded generator in a fixed sequence, so adding or moving a
            // draw changes every later frame. Separate declarations keep that sequence; inside one
            // call's arguments the order would be unspecified.
            const double sx = rng.uniform(-5.0, 5.0), sy = rng.uniform(-5.0, 5.0);
            const cv::Mat wx = test::warp_field(256, 256, 0.8, 140, rng);
            const cv::Mat wy = test::warp_field(256, 256, 0.8, 140, rng);
            const double blur = rng.uniform(0.7, 2.0);
            frames_->push_back(test::degrade(model_->render(sx, sy, wx, wy), blur, 0.03, rng));
        }
    }
    static void TearDownTestSuite()
    {
        delete model_;
        delete truth_;
        delete frames_;
    }

    static std::vector<int> best_first(const std::vector<double>& q)
    {
        std::vector<int> o = iota_n(int(q.size()));
        // Highest score first; the stable sort keeps equal scores in index order, so the result is
        // repeatable.
        std::stable_sort(o.begin(), o.end(), [&](int a, int b) { return q[std::size_t(a)] > q[std::size_t(b)]; });
        return o;
    }

    static DiscModel* model_;
    static cv::Mat* truth_;
    static std::vector<cv::Mat>* frames_;
};

DiscModel* StackEndToEnd::model_ = nullptr;
cv::Mat* StackEndToEnd::truth_ = nullptr;
std::vector<cv::Mat>* StackEndToEnd::frames_ = nullptr;

TEST_F(StackEndToEnd, TexturedDisc_BeatsEverySingleFrameAndPlainMean)
{
    MemorySource src(*frames_);
    auto scores = compute_qualities(src, std::nullopt);
    ASSERT_TRUE(scores);
    const std::vector<int> order = best_first(scores->q);

    StackParams p;
    p.ap = 48;
    p.max_shift = 3.0;
    p.normalize = true;
    p.weighted = true;
    auto stack = stack_frames(src, order, scores->q, p);
    ASSERT_TRUE(stack);
    EXPECT_EQ(stack->type(), CV_32F);
    EXPECT_EQ(stack->size(), cv::Size(256, 256));

    const double e_stack = test::registered_error(*truth_, *stack, *model_);
    double e_best = 1e9;
    cv::Mat mean = cv::Mat::zeros(256, 256, CV_32F);
    for (const cv::Mat& f : *frames_) {
        e_best = std::min(e_best, test::registered_error(*truth_, f, *model_));
        // Averages the frames without aligning them, so the shifts of up to 5 pixels blur this
        // mean.
        mean += f / double(frames_->size());
    }
    const double e_mean = test::registered_error(*truth_, mean, *model_);
    // The errors go into the test report, where a slow loss of quality shows even while the
    // comparisons pass.
    RecordProperty("error_stack", std::to_string(e_stack));
    RecordProperty("error_best_frame", std::to_string(e_best));
    RecordProperty("error_plain_mean", std::to_string(e_mean));
    EXPECT_LT(e_stack, e_best);
    EXPECT_LT(e_stack, e_mean);

    // Global alignment alone leaves the local warps in: the points help.
    p.ap = 0;
    auto global = stack_frames(src, order, scores->q, p);
    ASSERT_TRUE(global);
    const double e_global = test::registered_error(*truth_, *global, *model_);
    RecordProperty("error_global_only", std::to_string(e_global));
    EXPECT_LT(e_stack, e_global);
}

TEST_F(StackEndToEnd, Result_NormalisedToPercentileWithHeadroom)
{
    MemorySource src(std::vector<cv::Mat>(frames_->begin(), frames_->begin() + 6));
    auto stack = stack_frames(src, iota_n(6), std::vector<double>(6, 1.0), 32, 3.0, 1.0, false, false, {}, CancelToken{});
    ASSERT_TRUE(stack);
    EXPECT_TRUE(stack->isContinuous());
    double lo, hi;
    cv::minMaxLoc(*stack, &lo, &hi);
    EXPECT_GE(lo, 0.0);
    EXPECT_LE(hi, STACK_HEADROOM);
    std::vector<float> s;
    for (int y = 0; y < stack->rows; y += 2)
        for (int x = 0; x < stack->cols; x += 2)
            s.push_back(stack->at<float>(y, x));
    std::sort(s.begin(), s.end());
    // Repeats the percentile of normalize_stack on the same every-second-pixel grid. 128 x 128 =
    // 16384 samples give position 0.9999 x 16383 = 16381.36, so the value lies 0.36 of the way
    // from s[16381] to s[16382].
    const double pos = 0.9999 * double(s.size() - 1);
    const std::size_t i = std::size_t(pos);
    const double p = s[i] + (pos - double(i)) * (s[i + 1] - s[i]);
    EXPECT_NEAR(p, 1.0, 1e-5);
}

TEST_F(StackEndToEnd, ColourSourceDoubleReferenceScaleTwoAndCrop_SizesAndTexts)
{
    std::vector<cv::Mat> colour;
    for (int k = 0; k < 10; ++k) {
        // g is a view into the shared frames; the products and the merge write to new images, so
        // the fixture stays intact.
        cv::Mat bgr, g = (*frames_)[std::size_t(k)](cv::Rect(64, 64, 96, 80));
        cv::merge(std::vector<cv::Mat>{g * 0.3, g * 0.6, g}, bgr);
        colour.push_back(bgr);
    }
    MemorySource src(colour);
    Recorder rec;
    StackParams p;
    p.ap = 32;
    p.max_shift = 3.0;
    p.scale = 2.0;
    p.double_ref = true;
    // More than the ten frames available, so the first pass takes all ten.
    p.ref_k = 20;
    auto stack = stack_frames(src, iota_n(10), std::vector<double>(10, 1.0), p, rec.fn());
    ASSERT_TRUE(stack);
    EXPECT_EQ(stack->type(), CV_32FC3);
    EXPECT_EQ(stack->size(), cv::Size(192, 160));
    ASSERT_FALSE(rec.calls.empty());
    EXPECT_EQ(rec.calls.front(), (std::pair<double, std::string>{0.0, "Construyendo la imagen de referencia…"}));
    EXPECT_EQ(rec.calls[1], (std::pair<double, std::string>{0.0, "Referencia (2 pasadas) · Preparando puntos de alineación…"}));
    // Searches the whole list instead of a fixed position, and allows for rounding in the mapped
    // fractions.
    const auto has = [&](double f, const std::string& t) {
        return std::any_of(rec.calls.begin(), rec.calls.end(),
                           [&](const auto& c) { return std::abs(c.first - f) < 1e-12 && c.second == t; });
    };
    // The first pass ran over all 10 frames, mapped to 0 .. 0.4.
    EXPECT_TRUE(has(0.2, "Referencia (2 pasadas) · Apilando 5/10"));
    // The final pass starts where the first one ended: its own 0.0 is reported as 0.4 and its end
    // as 1.0.
    EXPECT_TRUE(has(0.4, "Preparando puntos de alineación…"));
    EXPECT_EQ(rec.calls.back(), (std::pair<double, std::string>{1.0, "Apilando 10/10"}));

    // ref_k 0: the first pass runs over the best frame alone. Crop at scale 2.
    Recorder rec0;
    p.ref_k = 0;
    p.ap = 0;
    p.crop = StackCrop{10, 20, 30, 40};
    auto cropped = stack_frames(src, iota_n(10), std::vector<double>(10, 1.0), p, rec0.fn());
    ASSERT_TRUE(cropped);
    EXPECT_EQ(cropped->size(), cv::Size(60, 80));
    // With no points to prepare, the first frame report comes second. One frame of one completes
    // the first pass, so the fraction is already 0.4.
    EXPECT_EQ(rec0.calls[1], (std::pair<double, std::string>{0.4, "Referencia (2 pasadas) · Apilando 1/1"}));
}

TEST_F(StackEndToEnd, CancelAtAnyTime_NothingAndThreadCountRestored)
{
    const std::vector<cv::Mat> few(frames_->begin(), frames_->begin() + 12);
    // Three differs from the single thread used during the run, so a count that was not restored
    // would show.
    ThreadCount tc(3);
    // Cancel at the n-th frame read (reference, first pass, final pass).
    for (int at : {1, 2, 4, 5, 8, 9, 14, 20}) {
        MemorySource src(few);
        CancelToken cancel;
        // Atomic because frames may be read on several workers at once. The test for equality
        // below sets the token at one read only.
        std::atomic<int> reads{0};
        std::atomic<int> seen_threads{-1};
        src.on_read = [&](int) {
            // Notes OpenCV's own thread count during a read; it must be 1 while the stack runs.
            seen_threads.store(cv::getNumThreads());
            if (++reads == at)
                cancel.set();
        };
        StackParams p;
        p.ap = 32;
        p.max_shift = 3.0;
        p.double_ref = true;
        // A short reference and first pass let the read numbers above fall in all three stages.
        // The run must make at least 20 reads, or the last case would never cancel.
        p.ref_k = 4;
        auto r = stack_frames(src, iota_n(12), std::vector<double>(12, 1.0), p, {}, cancel);
        EXPECT_FALSE(r.has_value()) << at;
        EXPECT_EQ(seen_threads.load(), 1) << at;
        EXPECT_EQ(cv::getNumThreads(), 3) << at;
    }
    // Cancel at each progress report, including after the last frame.
    for (int at = 0; at < 7; ++at) {
        MemorySource src(std::vector<cv::Mat>(few.begin(), few.begin() + 5));
        CancelToken cancel;
        // Five frames give seven reports: the reference, the points and one per frame. Index 6 is
        // thus the report after the last frame, where the finished sum must still be dropped.
        int calls = 0;
        auto progress = [&](double, const std::string&) {
            if (calls++ == at)
                cancel.set();
        };
        auto r = stack_frames(src, iota_n(5), std::vector<double>(5, 1.0), 32, 3.0, 1.0, true, true, progress, cancel);
        EXPECT_FALSE(r.has_value()) << at;
        EXPECT_EQ(cv::getNumThreads(), 3) << at;
    }
}

TEST_F(StackEndToEnd, FailureInFinalPass_RaisedAndThreadCountRestored)
{
    ThreadCount tc(4);
    MemorySource src(std::vector<cv::Mat>(frames_->begin(), frames_->begin() + 8));
    // Reading frame 7 throws. The exception must come out of stack_frames in the calling thread,
    // with the thread count already put back.
    src.failing = 7;  // not among the reference's frames (ref_k 3)
    StackParams p;
    p.ref_k = 3;
    EXPECT_THROW(stack_frames(src, iota_n(8), std::vector<double>(8, 1.0), p), std::runtime_error);
    EXPECT_EQ(cv::getNumThreads(), 4);
}

TEST_F(StackEndToEnd, ZoneThroughRegionSource_CroppedToZoneAtScale)
{
    // The zone is planned as the window does: padded box, region source, crop.
    MemorySource src(std::vector<cv::Mat>(frames_->begin(), frames_->begin() + 6));
    const RegionRect zone{100, 90, 140, 120};
    const PaddedRegion plan = padded_region(zone, src.width, src.height);
    // The 40 x 30 zone grows to a 160 x 160 box, 60 pixels wider on the left and right and 65 at
    // the top and bottom.
    EXPECT_EQ(plan.box, (RegionRect{40, 25, 200, 185}));
    RegionSer region(src, plan.box);
    StackParams p;
    p.ap = 32;
    p.max_shift = 3.0;
    p.scale = 1.5;
    p.crop = plan.crop;
    auto stack = stack_frames(region, iota_n(6), std::vector<double>(6, 1.0), p);
    ASSERT_TRUE(stack);
    EXPECT_EQ(stack->size(), cv::Size(60, 45));
    // Column 0 and row 0 sit at the zone's corner: compare with the whole
    // stack cut at the same place.
    StackParams whole = p;
    // The zone stores two corners while a crop takes a corner and a size. At scale 1.5 its 40 x 30
    // pixels give the same 60 x 45 as the region stack.
    whole.crop = StackCrop{zone.x0, zone.y0, zone.width(), zone.height()};
    auto full = stack_frames(src, iota_n(6), std::vector<double>(6, 1.0), whole);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size(), stack->size());
    cv::Mat a, b;
    // Each stack was scaled by the percentile of its own area, box or whole frame, so brightness
    // is brought to one range before comparing.
    cv::normalize(*stack, a, 0, 1, cv::NORM_MINMAX);
    cv::normalize(*full, b, 0, 1, cv::NORM_MINMAX);
    // Cosine of the angle between the two images taken as vectors: 1 when they differ only by a
    // factor.
    EXPECT_GT(a.dot(b) / std::sqrt(a.dot(a) * b.dot(b)), 0.98);
}
