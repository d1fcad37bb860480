/*
 * Checks how shifts between frames are measured and undone: phase_corr and the reusable
 * PhaseCorrelator, the shift_image family, and build_reference, which averages aligned frames. One
 * sign convention runs through the tests: if b(x) = a(x - t), correlating a with b gives t, and
 * shifting b by t reads it at x + t, which brings it back onto a. Correlations are held against
 * cv::phaseCorrelate to a tolerance, while one-off, threaded and partial runs must equal their
 * plain counterparts exactly.
 */
#include "stacking/registration.h"

#include "synth.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <latch>
#include <limits>
#include <thread>
#include <vector>

using namespace brennic;
using namespace brennic::stacking;
using brennic::stacking::test::DiscModel;
using brennic::stacking::test::hann;
using brennic::stacking::test::MemorySource;

namespace {

double max_abs_diff(const cv::Mat& a, const cv::Mat& b)
{
    return cv::norm(a, b, cv::NORM_INF);
}

const DiscModel& model()
{
    static const DiscModel m = DiscModel::make(256, 256, 96, 21);
    return m;
}

// The textured disc seen through seeing blur, exactly shifted by (tx, ty).
cv::Mat disc_at(double tx, double ty)
{
    // degrade gets a blur of 2 and no noise. The shift was already applied while rendering, so the
    // expected answer holds no interpolation error.
    cv::RNG rng(1);
    return test::degrade(model().render(tx, ty), 2.0, 0.0, rng);
}

}  // namespace

TEST(PhaseCorr, SameImage_ZeroShiftResponseNearOne)
{
    cv::Mat a = disc_at(0, 0);
    PhaseCorrResult r = phase_corr(a, a, hann(a.size()));
    EXPECT_NEAR(r.shift.x, 0.0, 1e-3);
    EXPECT_NEAR(r.shift.y, 0.0, 1e-3);
    EXPECT_GT(r.response, 0.9);
}

TEST(PhaseCorr, KnownSubPixelShifts_RecoveredWithinFiveHundredths)
{
    const cv::Mat a = disc_at(0, 0);
    const cv::Mat win = hann(a.size());
    // The list mixes whole, half and other fractions with both signs on each axis, so a swapped
    // axis or sign shows.
    const std::vector<cv::Point2d> shifts = {{3, 2}, {0.3, -0.7}, {-2.25, 1.5}, {5.6, -4.1}, {-0.5, 0.5}, {1.4, -0.15}};
    for (const cv::Point2d& t : shifts) {
        cv::Mat b = disc_at(t.x, t.y);  // b(x) = a(x - t)
        PhaseCorrResult r = phase_corr(a, b, win);
        EXPECT_NEAR(r.shift.x, t.x, 0.05) << t;
        EXPECT_NEAR(r.shift.y, t.y, 0.05) << t;
    }
}

TEST(PhaseCorr, Inputs_LeftUnchanged)
{
    // 256 is a DFT size (inputs would be windowed in place), 250 is not.
    for (int side : {256, 250}) {
        cv::Mat a = test::texture(side, side, 1), b = test::texture(side, side, 2);
        cv::Mat win = hann(a.size());
        // Clones, since a plain cv::Mat copy would share the pixels and change along with the
        // input.
        cv::Mat a0 = a.clone(), b0 = b.clone(), w0 = win.clone();
        phase_corr(a, b, win);
        EXPECT_EQ(max_abs_diff(a, a0), 0.0) << side;
        EXPECT_EQ(max_abs_diff(b, b0), 0.0) << side;
        EXPECT_EQ(max_abs_diff(win, w0), 0.0) << side;
    }
}

TEST(PhaseCorr, IntegerShift_LinesUpWithShiftImage)
{
    cv::Mat a = disc_at(0, 0);
    cv::Mat b(a.size(), CV_32F);
    // b(x, y) = a(x - 3, y - 2), edges repeated.
    cv::Mat m = (cv::Mat_<float>(2, 3) << 1, 0, -3, 0, 1, -2);
    // WARP_INVERSE_MAP makes m take output positions to input positions, so -3 and -2 move the
    // picture right and down.
    cv::warpAffine(a, b, m, a.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    PhaseCorrResult r = phase_corr(a, b, hann(a.size()));
    EXPECT_NEAR(r.shift.x, 3.0, 0.05);
    EXPECT_NEAR(r.shift.y, 2.0, 0.05);
    cv::Mat back = shift_image(b, 3, 2);
    // Pixel (x, y) of back reads b at (x + 3, y + 2), which is a(x, y). The last 3 columns and 2
    // rows would read past b's edge, so they are left out here.
    cv::Rect inner(0, 0, a.cols - 3, a.rows - 2);
    EXPECT_LT(max_abs_diff(back(inner), a(inner)), 1e-6);
    // The right 3 columns and the bottom 2 rows repeat b's edge pixels.
    for (int y = 0; y < a.rows - 2; ++y)
        EXPECT_EQ(back.at<float>(y, a.cols - 1), b.at<float>(y + 2, a.cols - 1));
}

TEST(ShiftImage, ZeroShift_EqualCopyColourStaysColour)
{
    cv::Mat g = test::texture(40, 30, 5);
    cv::Mat s = shift_image(g, 0, 0);
    EXPECT_EQ(max_abs_diff(s, g), 0.0);
    // Even a zero shift gives pixels of its own, so writing into the result leaves the input
    // alone.
    EXPECT_NE(s.data, g.data);
    cv::Mat bgr;
    cv::merge(std::vector<cv::Mat>{g, g * 0.5, g * 0.25}, bgr);
    cv::Mat sc = shift_image(bgr, 1.5, -0.5);
    EXPECT_EQ(sc.type(), CV_32FC3);
    EXPECT_EQ(sc.size(), bgr.size());
}

TEST(BuildReference, ShiftedFrames_AverageAlignedOnBest)
{
    std::vector<cv::Mat> frames;
    const std::vector<cv::Point2d> t = {{0, 0}, {2.5, -1}, {-3, 1.75}, {1, 4}};
    for (const cv::Point2d& s : t)
        frames.push_back(model().render(s.x, s.y));
    MemorySource src(frames);
    cv::Mat win = hann(frames[0].size());
    // The first index is the anchor the others are aligned to, so the result must match frame 0.
    // The k of 20 exceeds the list and takes all four frames.
    auto ref = build_reference(src, {0, 1, 2, 3}, win, CancelToken{}, 20);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->type(), CV_32F);
    // Aligning frames moved by up to 4 pixels brings repeated edges into the rim, so the
    // comparison stays 16 pixels inside. The 0.03 leaves room for the softening by interpolation.
    cv::Rect inner(16, 16, 224, 224);
    EXPECT_LT(max_abs_diff((*ref)(inner), frames[0](inner)), 0.03);
}

TEST(BuildReference, KAtMostOne_FloatCopyOfAnchor)
{
    cv::Mat a = test::texture(64, 48, 3), b = test::texture(64, 48, 4);
    MemorySource src(std::vector<cv::Mat>{a, b});
    cv::Mat win = hann(a.size());
    for (int k : {1, 0, -5}) {
        // The list starts with frame 1, so the anchor is b: the order of the list counts, not the
        // frame number.
        auto ref = build_reference(src, {1, 0}, win, CancelToken{}, k);
        ASSERT_TRUE(ref);
        EXPECT_EQ(max_abs_diff(*ref, b), 0.0) << k;
        EXPECT_NE(ref->data, b.data);
    }
}

TEST(BuildReference, KLargerThanList_AveragesAll)
{
    cv::Mat a = test::texture(64, 64, 3);
    // Phase correlation normalises brightness away, so the copies line up without a shift and the
    // mean is (1 + 3 + 2) / 3 = 2 times a. A k of 50 is cut to the three frames given.
    MemorySource src(std::vector<cv::Mat>{a, a * 3.0, a * 2.0});
    auto ref = build_reference(src, {0, 1, 2}, hann(a.size()), CancelToken{}, 50);
    ASSERT_TRUE(ref);
    EXPECT_LT(max_abs_diff(*ref, a * 2.0), 1e-5);
}

TEST(BuildReference, ColourSource_GreyReference)
{
    cv::Mat g = test::texture(64, 64, 3), bgr;
    // Equal channels come out of the grey conversion as g again, since its weights sum to 1.
    cv::merge(std::vector<cv::Mat>{g, g, g}, bgr);
    MemorySource src(std::vector<cv::Mat>{bgr, bgr});
    auto ref = build_reference(src, {0, 1}, hann(g.size()), CancelToken{});
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->type(), CV_32F);
    EXPECT_LT(max_abs_diff(*ref, g), 1e-5);
}

TEST(BuildReference, CancelSetBefore_AnchorReadThenNothing)
{
    cv::Mat a = test::texture(64, 64, 3);
    MemorySource src(std::vector<cv::Mat>{a, a, a});
    CancelToken cancel;
    cancel.set();
    EXPECT_FALSE(build_reference(src, {0, 1, 2}, hann(a.size()), cancel).has_value());
    // The count is checked before the second call, which would add to it. One read means the token
    // is looked at after the anchor and before the next frame.
    EXPECT_EQ(src.reads.load(), 1);
    // With k = 1 no second frame is due: the anchor is given.
    EXPECT_TRUE(build_reference(src, {0, 1, 2}, hann(a.size()), cancel, 1).has_value());
}

// The correlator must give what cv::phaseCorrelate gives, to rounding: sizes
// that need padding, odd DFT sizes (75, 45) whose centring is a shift by half
// the size rounded down, with and without a window.
TEST(PhaseCorrelator, MatchesOpenCvPhaseCorrelate_Table)
{
    struct Case {
        int w, h;
        bool window;
    };
    const std::vector<Case> cases = {{64, 64, true}, {61, 47, true}, {75, 45, true}, {75, 45, false},
                                     {97, 64, true}, {250, 250, true}, {128, 96, false}};
    cv::RNG rng(7);
    double worst = 0.0;
    for (const Case& c : cases) {
        // The base is 20 larger each way, so a crop taken 10 pixels in and moved by up to 6 holds
        // real picture and no repeated edge.
        const cv::Mat base = test::texture(c.w + 20, c.h + 20, unsigned(c.w * 31 + c.h));
        const cv::Mat a = base(cv::Rect(10, 10, c.w, c.h)).clone();
        const cv::Mat win = c.window ? hann(a.size()) : cv::Mat();
        const PhaseCorrelator pc(a, win);
        for (int k = 0; k < 6; ++k) {
            const double tx = rng.uniform(-6.0, 6.0), ty = rng.uniform(-6.0, 6.0);
            // shift_image reads at x + shift, so the negated values move the content by (+tx,
            // +ty), the shift the correlator should report.
            cv::Mat b = shift_image(base, -tx, -ty)(cv::Rect(10, 10, c.w, c.h)).clone();
            cv::Mat noise(b.size(), CV_32F);
            rng.fill(noise, cv::RNG::NORMAL, 0.0, 0.01);
            b += noise;
            double want_resp = 0.0;
            // Clones again, because cv::phaseCorrelate may write the window into its inputs, and a
            // and b are used below.
            const cv::Point2d want = cv::phaseCorrelate(a.clone(), b.clone(), win.empty() ? win : win.clone(), &want_resp);
            const PhaseCorrResult got = pc.correlate(b);
            const PhaseCorrResult once = phase_corr(a, b, win);
            worst = std::max({worst, std::abs(got.shift.x - want.x), std::abs(got.shift.y - want.y)});
            // The same steps on another FFT, which rounds otherwise: equal to rounding.
            EXPECT_NEAR(got.shift.x, want.x, 2e-4) << c.w << "x" << c.h << " k" << k;
            EXPECT_NEAR(got.shift.y, want.y, 2e-4) << c.w << "x" << c.h << " k" << k;
            EXPECT_NEAR(got.response, want_resp, 1e-4) << c.w << "x" << c.h << " k" << k;
            // Exact, not near: the one-off function and the reusable correlator must give the same
            // bits.
            EXPECT_EQ(once.shift, got.shift);
            EXPECT_EQ(once.response, got.response);
        }
    }
    RecordProperty("worst_shift_difference", cv::format("%.3g", worst));
}

// The transforms of a size are planned on first use: eight threads asking for
// a size nothing else uses, at once, must each get what one thread gets.
TEST(PhaseCorrelator, FirstUseOfSizeFromEightThreads_SameAsSerial)
{
    constexpr int kThreads = 8;
    const cv::Mat base = test::texture(263, 120, 11);
    const cv::Mat a = base(cv::Rect(10, 10, 243, 100)).clone();  // 243 = 3^5: a transform of its own
    const cv::Mat win = hann(a.size());
    std::vector<cv::Mat> frames;
    for (int t = 0; t < kThreads; ++t)
        frames.push_back(shift_image(base, 3.0 - t, t - 2.0)(cv::Rect(10, 10, 243, 100)).clone());
    std::vector<PhaseCorrResult> got(kThreads), once(kThreads);
    // The latch holds the threads until all have started, so that the first plans for this size
    // are asked for together.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            const PhaseCorrelator pc(a, win);
            // Each thread writes its own element of a vector sized beforehand, so no lock is
            // needed.
            got[std::size_t(t)] = pc.correlate(frames[std::size_t(t)]);
            once[std::size_t(t)] = phase_corr(a, frames[std::size_t(t)], win);
        });
    for (std::thread& th : threads)
        th.join();
    // Built after the joins: any earlier, it would plan the size itself and the threads would no
    // longer be first.
    const PhaseCorrelator serial(a, win);
    for (int t = 0; t < kThreads; ++t) {
        const PhaseCorrResult want = serial.correlate(frames[std::size_t(t)]);
        EXPECT_EQ(got[std::size_t(t)].shift, want.shift) << "thread " << t;
        EXPECT_EQ(got[std::size_t(t)].response, want.response) << "thread " << t;
        EXPECT_EQ(once[std::size_t(t)].shift, want.shift) << "thread " << t;
        const cv::Mat b = frames[std::size_t(t)].clone();
        const cv::Point2d cv_shift = cv::phaseCorrelate(a.clone(), b, win.clone());
        EXPECT_NEAR(want.shift.x, cv_shift.x, 2e-4) << "thread " << t;
        EXPECT_NEAR(want.shift.y, cv_shift.y, 2e-4) << "thread " << t;
    }
}

TEST(PhaseCorrelator, ViewOfLargerFrame_SameAsContiguousCopy)
{
    const cv::Mat big = test::texture(200, 150, 3);
    const cv::Mat a = big(cv::Rect(40, 30, 64, 64)).clone();
    const PhaseCorrelator pc(a, hann(a.size()));
    // Rows of the view lie 200 floats apart, those of the copy 64, so code that ignores the row
    // step would differ.
    const cv::Mat view = big(cv::Rect(43, 28, 64, 64));
    const PhaseCorrResult v = pc.correlate(view), c = pc.correlate(view.clone());
    EXPECT_EQ(v.shift, c.shift);
    EXPECT_EQ(v.response, c.response);
}

TEST(PhaseCorrelator, TooSmallOrMismatched_Refused)
{
    // Refused in turn: a reference one row high, a frame one column wider than the reference, and
    // a window of doubles, which is not converted.
    EXPECT_THROW(PhaseCorrelator(cv::Mat::zeros(1, 8, CV_32F), cv::Mat()), std::invalid_argument);
    const PhaseCorrelator pc(cv::Mat::zeros(8, 8, CV_32F), cv::Mat());
    EXPECT_THROW(pc.correlate(cv::Mat::zeros(8, 9, CV_32F)), std::invalid_argument);
    EXPECT_THROW(PhaseCorrelator(cv::Mat::zeros(8, 8, CV_32F), cv::Mat::ones(8, 8, CV_64F)), std::invalid_argument);
}

TEST(ShiftImage, Part_BitIdenticalToCropOfWholeShift)
{
    const cv::Mat img = test::texture(120, 90, 9);
    // Exact multiples of 1/2048 sit on the rounding's halves.
    const std::vector<cv::Point2d> shifts = {{0.0, 0.0}, {3.0 / 2048, -5.0 / 2048}, {1.37, -2.61},
                                             {-7.5, 4.25}, {0.49951171875, 11.2}};
    // The third part reaches the right and bottom edges: 31 + 89 = 120 and 50 + 40 = 90.
    const std::vector<cv::Rect> parts = {{0, 0, 120, 90}, {7, 3, 64, 40}, {31, 50, 89, 40}, {1, 1, 1, 1}};
    for (const cv::Point2d& s : shifts) {
        const cv::Mat whole = shift_image(img, s.x, s.y);
        for (const cv::Rect& r : parts) {
            const cv::Mat part = shift_image(img, s.x, s.y, r);
            ASSERT_EQ(part.size(), r.size());
            EXPECT_EQ(cv::norm(part, whole(r), cv::NORM_INF), 0.0) << s << " " << r;
        }
    }
    // 100 + 30 = 130 passes the width of 120, and such a part is refused, not clipped.
    EXPECT_THROW(shift_image(img, 0, 0, cv::Rect(100, 0, 30, 10)), std::invalid_argument);
}

TEST(ShiftImage, Into_BitIdenticalToWarpAffineEverywhere)
{
    // Sizes down to one pixel, shifts on the rounding's halves and far past
    // the edges, parts touching every border.
    cv::RNG rng(5);
    const std::vector<cv::Size> sizes = {{120, 90}, {1, 7}, {9, 1}, {2, 2}, {67, 33}};
    // 0.49951171875 is 1023 / 2048. A shift of (1000, -1000) exceeds each of the sizes, so all
    // samples fall on the repeated top right corner pixel.
    std::vector<cv::Point2d> shifts = {{0.0, 0.0}, {3.0 / 2048, -5.0 / 2048}, {-1.0 / 2048, 1.0 / 2048},
                                       {-33.0 / 2048, 0.25}, {0.75, -97.0 / 2048},
                                       {0.49951171875, 11.2}, {-7.5, 4.25}, {-200.3, 150.7},
                                       {1000.0, -1000.0}, {20000.0, 0.5}};
    for (int i = 0; i < 40; ++i)
        shifts.push_back({rng.uniform(-40.0, 40.0), rng.uniform(-40.0, 40.0)});
    // Reused for each size and part, so shift_image_into has to give it the right size and
    // overwrite what it held.
    cv::Mat out;
    for (const cv::Size& sz : sizes) {
        const cv::Mat img = test::texture(sz.width, sz.height, 9);
        // The second part ends at the bottom right corner for odd sizes too: a height of 7 gives
        // start row 3 and 4 rows.
        const std::vector<cv::Rect> parts = {{0, 0, sz.width, sz.height},
                                             {sz.width / 3, sz.height / 2, sz.width - sz.width / 3, (sz.height + 1) / 2},
                                             {sz.width - 1, 0, 1, sz.height}};
        for (const cv::Point2d& s : shifts)
            for (const cv::Rect& r : parts) {
                const cv::Mat want = shift_image(img, s.x, s.y, r);
                shift_image_into(img, s.x, s.y, r, out);
                ASSERT_EQ(out.size(), r.size());
                ASSERT_EQ(cv::norm(out, want, cv::NORM_INF), 0.0) << sz << " " << s << " " << r;
                // Row by row, asked for out of order and past the end.
                cv::Mat rows;
                // The part fills rows on demand: the first call asks for the upper half, the
                // second for no more than one row, and the last goes past the end and must stop at
                // the last row.
                ShiftedPart part(img, s.x, s.y, r, rows);
                part.rows_until(r.height / 2);
                part.rows_until(1);
                part.rows_until(r.height + 5);
                ASSERT_EQ(cv::norm(rows, want, cv::NORM_INF), 0.0) << sz << " " << s << " " << r;
            }
    }
    const cv::Mat img = test::texture(30, 20, 3);
    EXPECT_THROW(shift_image_into(img, 0, 0, cv::Rect(25, 0, 10, 5), out), std::invalid_argument);
}

// Every vector width of the cross-power row and the row maximum against the
// plain loops, bit for bit, on random spectra with zeros of both signs, huge
// and tiny entries, at row lengths around every vector step.
TEST(PhaseCorrelator, VectorWidths_SameBitsAsPlainLoops)
{
    using detail::Lanes;
    cv::RNG rng(11);
    // 1e-40 and -3e-39 are denormal, below the smallest normal float of about 1.18e-38. The two
    // zeros differ in the sign bit alone, which memcmp tells apart.
    const float specials[] = {0.0f, -0.0f, 1e-40f, -3e-39f, 1e30f, -2e25f, 1e-20f, 7.0f};
    for (int cols : {3, 5, 9, 16, 17, 31, 33, 64, 65, 96, 127, 1920, 20000}) {
        // j1 comes out odd: 15 for 16 columns, 17 for 17. Entries 1 to j1 - 1 are then whole
        // pairs, as a packed real spectrum has them, with entry 0 standing alone.
        const int j1 = cols - (cols % 2 == 0 ? 1 : 0);
        std::vector<float> a(std::size_t(j1) + 1), b(a.size());
        // Magnitudes over many decades, so that the epsilon of the normalisation counts.
        auto entry = [&rng, &specials] {
            return rng.uniform(0, 6) == 0 ? specials[rng.uniform(0, 8)]
                                          : float(rng.gaussian(1.0) * std::pow(10.0, rng.uniform(-4.0, 4.0)));
        };
        for (std::size_t k = 0; k < a.size(); ++k) {
            a[k] = entry();
            b[k] = entry();
        }
        std::vector<float> plain(a.size(), 0.0f);
        detail::cross_power_row(Lanes::plain, a.data(), b.data(), plain.data(), j1);
        std::vector<float> row(a);
        // Puts one NaN among the entries searched. EXPECT_EQ fails on a NaN, so the maximum has to
        // pass it over, at whatever place it falls.
        row[std::size_t(rng.uniform(0, cols))] = std::numeric_limits<float>::quiet_NaN();
        const float best = detail::row_max(Lanes::plain, row.data(), cols);
        for (Lanes lanes : {Lanes::v128, Lanes::v256, Lanes::v512}) {
            if (!detail::lanes_supported(lanes))
                continue;
            SCOPED_TRACE(testing::Message() << "cols " << cols << ", lanes " << int(lanes));
            // Starts as zeros like plain, so that comparing the whole buffer also catches writes
            // outside the pairs.
            std::vector<float> d(a.size(), 0.0f);
            detail::cross_power_row(lanes, a.data(), b.data(), d.data(), j1);
            EXPECT_EQ(std::memcmp(d.data(), plain.data(), d.size() * sizeof(float)), 0);
            // In place, as the correlator runs it.
            std::vector<float> in_place(b);
            detail::cross_power_row(lanes, a.data(), in_place.data(), in_place.data(), j1);
            // Run in place, the buffer still holds b's values at the ends, so just entries 1 to j1
            // - 1 are compared.
            EXPECT_EQ(std::memcmp(in_place.data() + 1, plain.data() + 1, std::size_t(j1 - 1) * sizeof(float)), 0);
            EXPECT_EQ(detail::row_max(lanes, row.data(), cols), best);
        }
    }
}

// Frame-sized transforms: odd sizes, 2 * 3 * 5 sizes, padded rows and
// columns, a last block of columns holding only the middle one, row counts
// that are and are not multiples of eight, with
// OpenCV's window (formed from its factors), none, and windows that are not
// Hanning's (read from memory), large and small.
TEST(PhaseCorrelator, LargeSizesAndOtherWindows_MatchOpenCvPhaseCorrelate_Table)
{
    enum class Win { hanning, none, other };
    struct Case {
        int w, h;
        Win win;
    };
    const std::vector<Case> cases = {{729, 375, Win::hanning}, {601, 447, Win::hanning}, {810, 540, Win::none},
                                     {1920, 180, Win::hanning}, {1920, 200, Win::hanning}, {729, 376, Win::none},
                                     {729, 375, Win::other}, {64, 64, Win::other}, {61, 47, Win::other}};
    cv::RNG rng(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " window " << int(c.win));
        const cv::Mat base = test::texture(c.w + 20, c.h + 20, unsigned(c.w + c.h));
        const cv::Mat a = base(cv::Rect(10, 10, c.w, c.h)).clone();
        cv::Mat win;
        if (c.win == Win::hanning)
            win = hann(a.size());
        if (c.win == Win::other) {
            win = hann(a.size());
            // The square root keeps size and type but changes the values, so this window must not
            // be taken for OpenCV's own.
            cv::sqrt(win, win);
        }
        const PhaseCorrelator pc(a, win);
        for (int k = 0; k < 3; ++k) {
            const double tx = rng.uniform(-6.0, 6.0), ty = rng.uniform(-6.0, 6.0);
            cv::Mat b = shift_image(base, -tx, -ty)(cv::Rect(10, 10, c.w, c.h)).clone();
            double want_resp = 0.0;
            const cv::Point2d want = cv::phaseCorrelate(a.clone(), b.clone(), win.empty() ? win : win.clone(), &want_resp);
            const PhaseCorrResult got = pc.correlate(b);
            EXPECT_NEAR(got.shift.x, want.x, 2e-4) << "k" << k;
            EXPECT_NEAR(got.shift.y, want.y, 2e-4) << "k" << k;
            EXPECT_NEAR(got.response, want_resp, 1e-4) << "k" << k;
            const PhaseCorrResult once = phase_corr(a, b, win);
            EXPECT_EQ(once.shift, got.shift);
            EXPECT_EQ(once.response, got.response);
        }
    }
}

TEST(PhaseCorrelator, HanningFactors_OnlyForOpenCvsOwnWindow)
{
    std::vector<double> rows, cols;
    for (const cv::Size s : {cv::Size(1920, 1080), cv::Size(729, 375), cv::Size(2, 3)}) {
        ASSERT_TRUE(detail::hanning_factors(hann(s), rows, cols)) << s;
        EXPECT_EQ(rows.size(), std::size_t(s.height));
        EXPECT_EQ(cols.size(), std::size_t(s.width));
    }
    cv::Mat nudged = hann(cv::Size(729, 375));
    float& v = nudged.at<float>(200, 300);
    // One step to the next larger float is the smallest increase there is, and it must be enough
    // to make hanning_factors refuse.
    v = std::nextafter(v, 2.0f);
    EXPECT_FALSE(detail::hanning_factors(nudged, rows, cols));
    // The loop above left both vectors filled, so empty means that the refusal cleared them.
    EXPECT_TRUE(rows.empty() && cols.empty());
    EXPECT_FALSE(detail::hanning_factors(cv::Mat::ones(375, 729, CV_32F), rows, cols));
}

// Eight threads correlating one large reference, each in its own work
// images, give the bits of one thread.
TEST(PhaseCorrelator, LargeFromEightThreads_SameAsSerial)
{
    constexpr int kThreads = 8;
    const cv::Mat base = test::texture(820, 500, 9);
    const cv::Mat a = base(cv::Rect(10, 10, 800, 480)).clone();
    // One correlator is shared by the eight threads, so calls to correlate running at once must
    // not disturb each other.
    const PhaseCorrelator pc(a, hann(a.size()));
    std::vector<cv::Mat> frames;
    for (int t = 0; t < kThreads; ++t)
        frames.push_back(shift_image(base, 0.3 * t - 1.0, 2.0 - 0.7 * t)(cv::Rect(10, 10, 800, 480)).clone());
    std::vector<PhaseCorrResult> got(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            // The second round overwrites the first, so got[t] ends with the result for frame (t +
            // 1) % 8, the one checked below; thread 7 ends on frame 0.
            for (int rep = 0; rep < 2; ++rep)
                got[std::size_t(t)] = pc.correlate(frames[std::size_t((t + rep) % kThreads)]);
        });
    for (std::thread& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t) {
        const PhaseCorrResult want = pc.correlate(frames[std::size_t((t + 1) % kThreads)]);
        EXPECT_EQ(got[std::size_t(t)].shift, want.shift) << "thread " << t;
        EXPECT_EQ(got[std::size_t(t)].response, want.response) << "thread " << t;
    }
}

// The correlator keeps the window as it was given (small Hanning windows are
// shared between correlators, large ones formed from factors): writing into
// the caller's window afterwards changes nothing.
TEST(PhaseCorrelator, WindowWrittenAfterConstruction_SameResults)
{
    for (const cv::Size sz : {cv::Size(64, 64), cv::Size(810, 540)}) {
        const cv::Mat base = test::texture(sz.width + 20, sz.height + 20, 4);
        const cv::Mat a = base(cv::Rect(10, 10, sz.width, sz.height)).clone();
        const cv::Mat b = shift_image(base, 1.7, -2.2)(cv::Rect(10, 10, sz.width, sz.height)).clone();
        cv::Mat win = hann(sz);
        const PhaseCorrelator pc(a, win);
        // Built from an equal window of its own. For the small size, where windows are shared, it
        // would show a write that reached the shared one.
        const PhaseCorrelator other(a, hann(sz));
        const PhaseCorrResult before = pc.correlate(b);
        // setTo writes into the existing pixels, so a correlator that had kept just the cv::Mat
        // header would now see 0.5 everywhere.
        win.setTo(0.5f);
        const PhaseCorrResult after = pc.correlate(b), fresh = other.correlate(b);
        EXPECT_EQ(after.shift, before.shift) << sz;
        EXPECT_EQ(after.response, before.response) << sz;
        EXPECT_EQ(fresh.shift, before.shift) << sz;
        EXPECT_EQ(fresh.response, before.response) << sz;
    }
}
