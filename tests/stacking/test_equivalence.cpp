// The stacking as built for speed against the straightforward one: same
// stacks, same per-frame shifts, on a small recording with jitter, local
// warps, seeing blur and noise. The straightforward build runs twice: with
// the library's correlator (the same stack is due) and with
// cv::phaseCorrelate (the same registration, a stack within rounding).
#include "plain_stack.h"
#include "synth.h"
#include "tests/sources/fixtures.h"

#include "sources/pixels.h"
#include "sources/ser_file.h"
#include "stacking/ap_grid.h"
#include "stacking/quality.h"
#include "stacking/region.h"
#include "stacking/registration.h"
#include "stacking/stack.h"
#include "stacking/stack_pass.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

using namespace brennic;
using namespace brennic::stacking;
using namespace brennic::stacking::test;

namespace {

constexpr int kW = 176, kH = 144, kFrames = 10;

const std::vector<cv::Mat>& grey_frames()
{
    static const std::vector<cv::Mat> frames = [] {
        const DiscModel m = DiscModel::make(kW, kH, 58, 11, 160);
        cv::RNG rng(5);
        std::vector<cv::Mat> out;
        for (int k = 0; k < kFrames; ++k) {
            const cv::Mat wx = warp_field(kW, kH, 0.8, 90, rng), wy = warp_field(kW, kH, 0.8, 90, rng);
            const double jx = rng.uniform(-4.0, 4.0), jy = rng.uniform(-4.0, 4.0);
            out.push_back(degrade(m.render(jx, jy, wx, wy), rng.uniform(0.7, 1.6), 0.004, rng));
        }
        return out;
    }();
    return frames;
}

const std::vector<cv::Mat>& colour_frames()
{
    static const std::vector<cv::Mat> frames = [] {
        std::vector<cv::Mat> out;
        for (const cv::Mat& g : grey_frames()) {
            cv::Mat bgr;
            cv::merge(std::vector<cv::Mat>{g * 0.55, g * 0.8, g}, bgr);
            out.push_back(bgr);
        }
        return out;
    }();
    return frames;
}

// Frames of the same kind as grey_frames() at another size.
std::vector<cv::Mat> grey_frames_sized(int W, int H, unsigned seed)
{
    const DiscModel m = DiscModel::make(W, H, std::min(W, H) * 0.4, seed, 160);
    cv::RNG rng(seed);
    std::vector<cv::Mat> out;
    for (int k = 0; k < kFrames; ++k) {
        const cv::Mat wx = warp_field(W, H, 0.8, 90, rng), wy = warp_field(W, H, 0.8, 90, rng);
        const double jx = rng.uniform(-4.0, 4.0), jy = rng.uniform(-4.0, 4.0);
        out.push_back(degrade(m.render(jx, jy, wx, wy), rng.uniform(0.7, 1.6), 0.004, rng));
    }
    return out;
}

StackParams params(int ap, double scale, bool normalize, bool weighted, bool double_ref,
                   std::optional<StackCrop> crop = std::nullopt)
{
    StackParams p;
    p.ap = ap;
    p.max_shift = 4.0;
    p.scale = scale;
    p.normalize = normalize;
    p.weighted = weighted;
    p.ref_k = 5;
    p.double_ref = double_ref;
    p.crop = crop;
    return p;
}

// Samples of frames in [0, 1] at the given SER depth (8 or 16 bits), for
// write_ser_samples; a Bayer recording gets an RGGB mosaic of a warm disc.
std::vector<std::vector<int>> ser_samples(const std::vector<cv::Mat>& frames, int depth, bool bayer)
{
    const double top = depth == 8 ? 255.0 : 65535.0;
    std::vector<std::vector<int>> out;
    for (const cv::Mat& f : frames) {
        std::vector<int> v;
        for (int y = 0; y < f.rows; ++y)
            for (int x = 0; x < f.cols; ++x) {
                const bool red = y % 2 == 0 && x % 2 == 0, blue = y % 2 == 1 && x % 2 == 1;
                const double k = !bayer || red ? 1.0 : (blue ? 0.45 : 0.7);
                v.push_back(int(std::clamp(std::lround(f.at<float>(y, x) * k * top), 0L, long(top))));
            }
        out.push_back(std::move(v));
    }
    return out;
}

// How close the fast build must come to the plain one with each correlator.
struct Oracle {
    const char* name;
    Correlator corr;
    double max_abs, mean_abs, mean_abs_double_ref;  // stack differences
};

const std::vector<Oracle>& oracles()
{
    static const std::vector<Oracle> all = {
        {"library correlator", Correlator::Library, 1e-4, 1e-4, 1e-4},
        // Shifts differ by ~1e-5 px; remap's 1/32-px positions make that a whole step at a few pixels.
        // A double reference is such a stack itself: its mean moves every normalised pixel a little.
        {"cv::phaseCorrelate", Correlator::OpenCv, 2e-3, 1e-5, 5e-5},
    };
    return all;
}

double mean_abs_diff(const cv::Mat& a, const cv::Mat& b)
{
    return cv::norm(a, b, cv::NORM_L1) / double(a.total() * std::size_t(a.channels()));
}

// The fast stack against the plain ones of order.
void expect_plain_stacks(const sources::FrameSource& src, const std::vector<int>& order,
                         const std::vector<double>& q, const StackParams& p, const std::string& name)
{
    const std::optional<cv::Mat> fast = stack_frames(src, order, q, p);
    ASSERT_TRUE(fast) << name;
    for (const Oracle& o : oracles()) {
        const cv::Mat plain = plain_stack_frames(src, order, q, p, o.corr);
        ASSERT_EQ(fast->size(), plain.size()) << name << ", " << o.name;
        ASSERT_EQ(fast->type(), plain.type()) << name << ", " << o.name;
        EXPECT_LE(cv::norm(*fast, plain, cv::NORM_INF), o.max_abs) << name << ", " << o.name;
        EXPECT_LE(mean_abs_diff(*fast, plain), p.double_ref ? o.mean_abs_double_ref : o.mean_abs)
            << name << ", " << o.name;
    }
}

// The fast stack against the plain ones over the best 8 frames of src.
void expect_same_stack(const sources::FrameSource& src, const StackParams& p, const std::string& name)
{
    std::vector<double> q;
    for (int i = 0; i < src.n_frames; ++i)
        q.push_back(quality_score(sources::to_gray(src.get_frame(i))));
    std::vector<int> order(q.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return q[std::size_t(a)] > q[std::size_t(b)]; });
    order.resize(std::min<std::size_t>(8, order.size()));
    expect_plain_stacks(src, order, q, p, name);
}

// The cells of a CV_8U mask, row by row.
std::vector<std::uint8_t> cells(const cv::Mat& m)
{
    const cv::Mat c = m.clone();
    return std::vector<std::uint8_t>(c.begin<std::uint8_t>(), c.end<std::uint8_t>());
}

// The points whose measurement the grid counts for an aligned frame, 1 where
// counted, row by row.
std::vector<std::uint8_t> accepted_points(const APGrid& grid, const cv::Mat& aligned)
{
    const auto [ny, nx] = grid.shape();
    cv::Mat m = cv::Mat::zeros(ny, nx, CV_8U);
    for (std::size_t k = 0; k < grid.pos.size(); ++k) {
        const APGrid::Point& p = grid.pos[k];
        const cv::Mat patch = aligned(cv::Rect(p.x0, p.y0, grid.ap, grid.ap));
        const PhaseCorrResult pc = grid.correlators[k].correlate(patch);
        if (pc.response >= AP_MIN_RESPONSE && std::abs(pc.shift.x) <= grid.max_shift
            && std::abs(pc.shift.y) <= grid.max_shift)
            m.at<std::uint8_t>(p.iy, p.ix) = 1;
    }
    return cells(m);
}

std::vector<double> scores(const MemorySource& src)
{
    std::vector<double> q;
    for (int i = 0; i < src.n_frames; ++i)
        q.push_back(quality_score(sources::to_gray(src.get_frame(i))));
    return q;
}

std::vector<int> best_first(const std::vector<double>& q)
{
    std::vector<int> order(q.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return q[std::size_t(a)] > q[std::size_t(b)]; });
    return order;
}

}  // namespace

TEST(Equivalence, StackFrames_EqualsPlainStack_Table)
{
    struct Case {
        const char* name;
        bool colour;
        StackParams p;
    };
    const std::vector<Case> cases = {
        {"global only", false, params(0, 1.0, false, true, false)},
        {"points 32", false, params(32, 1.0, false, true, false)},
        {"points 32, scale 2, normalised", false, params(32, 2.0, true, false, false)},
        {"points 24, scale 1.5, double reference", false, params(24, 1.5, false, true, true)},
        {"colour, points 32, scale 3, crop", true, params(32, 3.0, true, true, false, StackCrop{30, 20, 100, 90})},
    };
    for (const Case& c : cases) {
        const MemorySource src(c.colour ? colour_frames() : grey_frames());
        const std::vector<double> q = scores(src);
        std::vector<int> order = best_first(q);
        order.resize(8);
        expect_plain_stacks(src, order, q, c.p, c.name);
    }
}

TEST(Equivalence, PerFrameShiftsAndFields_EqualPlainOnes)
{
    const MemorySource src(grey_frames());
    const cv::Mat win = hann(cv::Size(kW, kH));
    const std::vector<int> order = best_first(scores(src));
    const cv::Mat ref = plain_reference(src, order, win, 5);
    const PhaseCorrelator global(ref, win);
    const APGrid grid(ref, 32, 4.0);
    ASSERT_GE(grid.pos.size(), 3u);
    const double maxg = MAX_GLOBAL_SHIFT_FRAC * std::min(kW, kH);
    for (const Oracle& o : oracles()) {
        std::vector<PlainFrame> plain;
        plain_stack_pass(src, order, std::vector<double>(kFrames, 1.0), ref, 32, 4.0, 1.0, false, false,
                         win, &plain, o.corr);
        ASSERT_EQ(plain.size(), order.size()) << o.name;
        for (std::size_t j = 0; j < order.size(); ++j) {
            const std::string at = std::string(o.name) + ", frame " + std::to_string(order[j]);
            const cv::Mat g = src.get_frame(order[j]);
            const cv::Point2d s = global.correlate(g).shift;
            const double dx = std::clamp(s.x, -maxg, maxg), dy = std::clamp(s.y, -maxg, maxg);
            EXPECT_NEAR(dx, plain[j].shift.x, 0.01) << at;
            EXPECT_NEAR(dy, plain[j].shift.y, 0.01) << at;
            const cv::Mat aligned = shift_image(g, dx, dy);
            const auto [fdx, fdy] = grid.measure(aligned);
            EXPECT_LE(cv::norm(fdx, plain[j].fdx, cv::NORM_INF), 0.01) << at;
            EXPECT_LE(cv::norm(fdy, plain[j].fdy, cv::NORM_INF), 0.01) << at;
            EXPECT_EQ(accepted_points(grid, aligned), cells(plain[j].accepted)) << at;
            // The warps are real: some local shift was measured.
            EXPECT_GT(cv::norm(fdx, cv::NORM_INF) + cv::norm(fdy, cv::NORM_INF), 0.05) << at;
        }
    }
}

TEST(Equivalence, ParallelReference_EqualsSerialOne)
{
    const MemorySource src(grey_frames());
    const cv::Mat win = hann(cv::Size(kW, kH));
    const std::vector<int> order = best_first(scores(src));
    const std::optional<cv::Mat> fast = build_reference(src, order, win, CancelToken{}, 8);
    ASSERT_TRUE(fast);
    EXPECT_LE(cv::norm(*fast, plain_reference(src, order, win, 8), cv::NORM_INF), 1e-6);
}

// The pooled stack (default_workers() threads, frames in batches) against
// the plain build's one frame after another, both with the library's
// correlator: splitting the work must not change a bit.
TEST(Equivalence, PooledStack_BitIdenticalToSerialPlainOne)
{
    for (const bool colour : {false, true}) {
        const MemorySource src(colour ? colour_frames() : grey_frames());
        const std::vector<double> q = scores(src);
        const std::vector<int> order = best_first(q);
        const StackParams p = params(24, 1.5, true, true, true);
        const std::optional<cv::Mat> fast = stack_frames(src, order, q, p);
        ASSERT_TRUE(fast);
        const cv::Mat plain = plain_stack_frames(src, order, q, p, Correlator::Library);
        ASSERT_EQ(fast->size(), plain.size());
        EXPECT_EQ(cv::norm(*fast, plain, cv::NORM_INF), 0.0) << (colour ? "colour" : "grey");
    }
}

// Recordings as read from SER files: 16-bit grey, and an 8-bit and a 16-bit
// RGGB mosaic debayered by the reader.
TEST(Equivalence, SerRecordings_SixteenBitAndBayer_EqualPlainStack)
{
    sources::testing::TempDir dir;
    struct Case {
        const char* name;
        int depth;
        bool bayer;
        StackParams p;
    };
    const std::vector<Case> cases = {
        {"16-bit grey, points 32", 16, false, params(32, 1.0, true, true, false)},
        {"8-bit Bayer, points 32, scale 2", 8, true, params(32, 2.0, false, true, false)},
        {"16-bit Bayer, points 24, double reference", 16, true, params(24, 1.0, true, false, true)},
    };
    for (const Case& c : cases) {
        sources::testing::SerLayout layout;
        layout.width = kW;
        layout.height = kH;
        layout.depth = c.depth;
        layout.color_id = c.bayer ? 8 : 0;
        const std::string path = dir.file(std::string(c.bayer ? "bayer" : "grey") + std::to_string(c.depth) + ".ser");
        sources::testing::write_ser_samples(path, layout, ser_samples(grey_frames(), c.depth, c.bayer));
        const sources::SerFile ser(path);
        ASSERT_EQ(ser.is_color, c.bayer) << c.name;
        expect_same_stack(ser, c.p, c.name);
    }
}

// A zone stacked as a small source of its own and cut back to the zone.
TEST(Equivalence, ZoneStack_EqualsPlainStack)
{
    MemorySource src(grey_frames());
    const PaddedRegion zone = padded_region(RegionRect{60, 40, 110, 90}, kW, kH, 12, 96);
    const RegionSer region(src, zone.box);
    ASSERT_LT(region.width, kW);
    expect_same_stack(region, params(24, 2.0, true, true, false, zone.crop), "zone, points 24, scale 2");
}

// Frame and point sizes whose transforms are not powers of two: odd (135 =
// 3^3 5, 45 = 3^2 5, 25) and of the form 2^a 3^b 5^c (90, 30, 150), and one
// padded to such a size (89 to 90, 29 to 30).
TEST(Equivalence, TransformSizesNotPowersOfTwo_EqualPlainStack)
{
    struct Case {
        int W, H, ap;
    };
    for (const Case& c : std::vector<Case>{{135, 90, 45}, {150, 135, 30}, {135, 89, 25}, {89, 90, 29}}) {
        const MemorySource src(grey_frames_sized(c.W, c.H, unsigned(c.W + c.H)));
        const std::string name = std::to_string(c.W) + "x" + std::to_string(c.H) + ", points " + std::to_string(c.ap);
        expect_same_stack(src, params(c.ap, 1.0, false, true, false), name);
        expect_same_stack(src, params(c.ap, 1.5, true, false, true), name + ", scale 1.5, double reference");
    }
}
