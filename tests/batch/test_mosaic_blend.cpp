// Gains, planes and blending on small hand-made canvases.
#include "batch/mosaic_blend.h"
#include "core/errors.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace brennic::batch {
namespace {

// Default canvas of 120 columns by 80 rows. A rectangle passed without a canvas of its own has to
// lie inside it, as taking a region past the edge throws.
const cv::Size kCanvas(120, 80);

// A panel of constant value over a rectangle (its mask), its distance map
// from OpenCV, and lum as the panel itself (grey) or its grey (colour).
WarpedPanel flat_panel(const cv::Rect& r, double value, cv::Size canvas = kCanvas, int channels = 1)
{
    // Distances run to the nearest zero of the mask, and the canvas edge is not a zero. A panel
    // that touches the edge therefore has no falloff there: one over x 100..299 of a 300 px wide
    // canvas weighs 1 at x 100 and keeps growing up to x 299.
    WarpedPanel p;
    p.warped = cv::Mat(canvas, CV_32FC(channels), cv::Scalar::all(0));
    p.warped(r).setTo(cv::Scalar::all(value));
    p.mask = cv::Mat(canvas, CV_8U, cv::Scalar(0));
    p.mask(r).setTo(1);
    cv::distanceTransform(p.mask, p.wts, cv::DIST_L2, 5);
    if (channels == 1) {
        // A header copy, so lum and warped share one pixel buffer and a write to either shows in
        // both. GreyPanel_GainAppliedOnce depends on this.
        p.lum = p.warped;
    } else {
        cv::cvtColor(p.warped, p.lum, cv::COLOR_BGR2GRAY);
    }
    return p;
}

// A placement without any search: the reference comes first, the others follow by index, and every
// transform is the identity. For n = 3 and ref = 1 the order is 1, 0, 2.
Placement placement(int n, int ref)
{
    Placement pl;
    pl.ref = ref;
    pl.order.push_back(ref);
    for (int k = 0; k < n; ++k)
        if (k != ref)
            pl.order.push_back(k);
    pl.T.assign(std::size_t(n), cv::Matx33d::eye());
    return pl;
}

TEST(MosaicLstsq, RankDeficient_MinimumNorm)
{
    // x0 - x1 = 2 alone: the minimum-norm answer splits it evenly.
    cv::Mat A = (cv::Mat_<double>(1, 2) << 1.0, -1.0);
    // Every pair (t + 2, t) solves the equation; its squared length 2t² + 4t + 4 is least at t =
    // -1, which gives (1, -1).
    const std::vector<double> x = lstsq_min_norm(A, {2.0});
    EXPECT_NEAR(x[0], 1.0, 1e-12);
    EXPECT_NEAR(x[1], -1.0, 1e-12);
    // With a zero matrix every x leaves the same residual, so the shortest one, all zeros, is the
    // answer. Its length follows the three columns, not the two rows.
    const std::vector<double> zero = lstsq_min_norm(cv::Mat::zeros(2, 3, CV_64F), {1.0, 2.0});
    EXPECT_EQ(zero, (std::vector<double>{0.0, 0.0, 0.0}));
}

// Fixes the smallest overlap that counts as a pair: 500 pixels do, 499 do not. Panel 0 fills rows
// 0 and 1, panel 1 rows 1 and 2, so they meet in row 1 alone, from column 600 - c to 599.
TEST(MosaicGains, OverlapCount_FiveHundredCounts)
{
    for (int c : {499, 500}) {
        // One row of overlap c pixels long.
        std::vector<WarpedPanel> P{flat_panel({0, 0, 600, 2}, 0.5, {1200, 3}),
                                   flat_panel({600 - c, 1, 600, 2}, 0.6, {1200, 3})};
        P[1].mask.row(1).colRange(600 - c, 600).setTo(1);
        // The threshold 0.1 lies below both values, so brightness drops no pixel and the count
        // alone decides.
        const GainSolution g = solve_gains(P, 0.1, 0);
        EXPECT_EQ(g.used.size(), c == 500 ? 1u : 0u);
        if (c == 499) {
            EXPECT_EQ(g.gains, (std::vector<double>{1.0, 1.0}));
        } else {
            // The reference keeps its level and the other panel is brought to it: 0.5 / 0.6 gives
            // a gain of about 0.833 for panel 1.
            EXPECT_NEAR(g.gains[0], 1.0, 1e-6);
            EXPECT_NEAR(g.gains[0] * 0.5, g.gains[1] * 0.6, 1e-6);
        }
    }
}

// Panels 1 and 2 share columns 70..89 over 60 rows, 1200 pixels, while panel 0 ends at column 29
// and touches neither. Nothing ties the pair to the reference, so only the ratio of its two gains
// is determined.
TEST(MosaicGains, GroupApartFromReference_OppositeLogGains)
{
    std::vector<WarpedPanel> P{flat_panel({0, 0, 30, 30}, 0.5), flat_panel({50, 0, 40, 60}, 0.4),
                               flat_panel({70, 0, 50, 60}, 0.6)};
    const GainSolution g = solve_gains(P, 0.1, 0);
    ASSERT_EQ(g.used, (std::vector<std::pair<int, int>>{{1, 2}}));
    EXPECT_EQ(g.gains[0], 1.0);
    // The minimum-norm solution splits the log ratio evenly between the two: gains of about 1.225
    // and 0.816, whose ratio is 0.6 / 0.4 and whose product is 1. Both panels then meet near 0.49.
    EXPECT_NEAR(g.gains[1] * g.gains[2], 1.0, 1e-12);
    EXPECT_NEAR(g.gains[1] * 0.4, g.gains[2] * 0.6, 1e-7);
}

TEST(MosaicGains, GreyPanel_GainAppliedOnce)
{
    std::vector<WarpedPanel> P{flat_panel({0, 0, 30, 30}, 0.4), flat_panel({0, 0, 30, 30}, 0.4, kCanvas, 3)};
    apply_gains(P, {1.25, 1.25});
    EXPECT_FLOAT_EQ(P[0].warped.at<float>(5, 5), 0.5f);
    // The sharing itself must survive the gains, as later steps read lum and write warped.
    EXPECT_EQ(P[0].lum.data, P[0].warped.data);
    EXPECT_FLOAT_EQ(P[1].warped.at<cv::Vec3f>(5, 5)[2], 0.5f);
    EXPECT_FLOAT_EQ(P[1].lum.at<float>(5, 5), 0.5f);
}

// A panel covering the whole canvas with weights 30 everywhere, and an
// accumulation covering its first `covered` pixels in row-major order with
// the plane 0.001 x - 0.002 y + 1.1.
struct PlaneCase {
    WarpedPanel panel;
    cv::Mat acc_l, acc_m;
};
PlaneCase plane_case(cv::Size canvas, int covered)
{
    PlaneCase c;
    c.panel.warped = cv::Mat(canvas, CV_32F, cv::Scalar(1.0));
    // The panel is 1.0 throughout, so the ratio of the accumulation to the panel is the plane
    // itself and a fit should return its coefficients unchanged.
    c.panel.lum = c.panel.warped;
    c.panel.mask = cv::Mat(canvas, CV_8U, cv::Scalar(1));
    c.panel.wts = cv::Mat(canvas, CV_32F, cv::Scalar(30.0));
    c.acc_l = cv::Mat(canvas, CV_32F);
    c.acc_m = cv::Mat(canvas, CV_8U, cv::Scalar(0));
    for (int y = 0; y < canvas.height; ++y)
        for (int x = 0; x < canvas.width; ++x) {
            // Stays well above the threshold of 0.1 used by the tests: on the largest canvas, 400
            // x 301, the lowest value is 0.5, at x 0 and y 300.
            c.acc_l.at<float>(y, x) = float(0.001 * x - 0.002 * y + 1.1);
            // Counts along the rows: 2050 pixels on a canvas 100 wide are rows 0 to 19 in full and
            // the first 50 pixels of row 20.
            if (y * canvas.width + x < covered)
                c.acc_m.at<uchar>(y, x) = 1;
        }
    return c;
}

TEST(MosaicPlanes, OverlapCount_MoreThanTwoThousand)
{
    for (int covered : {2000, 2001}) {
        const PlaneCase c = plane_case({100, 40}, covered);
        const PlaneSamples s = plane_samples(c.acc_l, c.acc_m, c.panel, 0.1);
        // The count is reported even when it is too small; it is fit_plane that declines, by
        // returning an empty optional for 2000 pixels.
        EXPECT_EQ(s.count, covered);
        EXPECT_EQ(fit_plane(s).has_value(), covered == 2001);
    }
    // Pixels within 25 px of the panel's edge do not count.
    PlaneCase c = plane_case({100, 40}, 4000);
    // The limit is strict: a weight of exactly 25 is left out. That removes 50 of the 100 columns
    // over 40 rows, 2000 of the 4000 pixels.
    c.panel.wts.colRange(0, 50).setTo(25.0);
    EXPECT_EQ(plane_samples(c.acc_l, c.acc_m, c.panel, 0.1).count, 2000);
}

// The expected sizes follow a stride of count / 40000 rounded down, at least 1. So 79999 pixels
// are all taken, 80000 go by twos, and 120001 go by threes, where the last, incomplete step still
// yields a sample: 40001.
TEST(MosaicPlanes, Sampling_StrideFromEightyThousand)
{
    struct Case {
        int covered;
        std::size_t samples;
    };
    for (const Case& k : {Case{79999, 79999}, Case{80000, 40000}, Case{120000, 40000}, Case{120001, 40001}}) {
        // The canvas holds 120400 pixels, just enough for the largest case.
        const PlaneCase c = plane_case({400, 301}, k.covered);
        const PlaneSamples s = plane_samples(c.acc_l, c.acc_m, c.panel, 0.1);
        EXPECT_EQ(s.samples.size(), k.samples) << k.covered;
        if (k.covered == 80000) {
            EXPECT_EQ(s.samples[1][0], 2.0);  // every second pixel, from the first
            EXPECT_EQ(s.samples[1][1], 0.0);
        }
        const std::optional<cv::Vec3d> abc = fit_plane(s);
        ASSERT_TRUE(abc);
        EXPECT_NEAR((*abc)[0], 0.001, 1e-7);
        EXPECT_NEAR((*abc)[1], -0.002, 1e-7);
        EXPECT_NEAR((*abc)[2], 1.1, 1e-5);
    }
}

TEST(MosaicPlanes, Field_ClippedAndOneOutsideTheMask)
{
    cv::Mat mask(3, 40, CV_8U, cv::Scalar(1));
    // The plane gives 2.9 here, which clipping alone would turn into 2.0; the 1.0 expected below
    // shows that the mask decides.
    mask.at<uchar>(2, 39) = 0;
    const cv::Mat field = plane_field({0.1, 0.0, -1.0}, mask);
    EXPECT_EQ(field.type(), CV_32F);
    EXPECT_EQ(field.at<float>(0, 0), 0.5f);   // -1.0
    EXPECT_EQ(field.at<float>(0, 12), 0.5f);  // 0.2
    EXPECT_FLOAT_EQ(field.at<float>(0, 20), 1.0f);
    EXPECT_EQ(field.at<float>(0, 35), 2.0f);  // 2.5
    EXPECT_EQ(field.at<float>(2, 39), 1.0f);
    const cv::Mat big = plane_field({0.0, 0.0, 3.0}, mask);
    EXPECT_EQ(big.at<float>(1, 1), 2.0f);
}

TEST(MosaicPlanes, Range_FromTheOverlapRows)
{
    PlaneSamples s;
    // Each span is a row, its first column and its last. A plane is linear along a row, so its
    // extremes lie at the ends and the pixels between need no visit: row 10 gives 1.04 and 1.39,
    // row 11 gives 1.189 and 1.289.
    s.spans = {{10, 5, 40}, {11, 20, 30}};
    const auto [lo, hi] = plane_range({0.01, -0.001, 1.0}, s);
    EXPECT_DOUBLE_EQ(lo, 1.0 + 0.05 - 0.01);
    EXPECT_DOUBLE_EQ(hi, 1.0 + 0.4 - 0.01);
    // The range is clipped as the field is, so a constant plane of 3.0 gives 2.0 at both ends.
    EXPECT_EQ(plane_range({0.0, 0.0, 3.0}, s), (std::pair<double, double>{2.0, 2.0}));
    // The spans are the first and last overlap column of every row.
    const PlaneCase c = plane_case({100, 40}, 2050);
    const PlaneSamples t = plane_samples(c.acc_l, c.acc_m, c.panel, 0.1);
    ASSERT_EQ(t.spans.size(), 21u);
    EXPECT_EQ(t.spans.front(), cv::Vec3i(0, 0, 99));
    EXPECT_EQ(t.spans.back(), cv::Vec3i(20, 0, 49));
}

TEST(MosaicPlanes, GradientPanel_MatchedWhereTheReferenceLeads)
{
    // Panel 1 carries a gradient against the reference it overlaps over
    // x 100..199. The plane is held to its range over the overlap and
    // applied in the reference's share of the blend: full near panel 1's
    // edge, none where panel 1 alone covers.
    const cv::Size canvas(300, 120);
    std::vector<WarpedPanel> P{flat_panel({0, 0, 200, 120}, 0.5, canvas),
                               flat_panel({100, 0, 200, 120}, 0.5, canvas)};
    // Rises from 0.475 at x 100 through 0.5 at x 200, so the ratio of the reference to it falls
    // from about 1.053 to 1 across the overlap.
    auto value = [](int x) { return 0.5 * (1.0 + 0.0005 * (x - 200)); };
    for (int y = 0; y < 120; ++y)
        for (int x = 100; x < 300; ++x)
            P[1].warped.at<float>(y, x) = float(value(x));
    const cv::Mat ref_before = P[0].warped.clone(), before = P[1].warped.clone();
    // Panel 0 leads the order and starts the accumulation, so it has to come out untouched; panel
    // 1 is then fitted against it.
    equalise_planes(P, {0, 1}, 0.1);
    EXPECT_EQ(cv::norm(P[0].warped, ref_before, cv::NORM_INF), 0.0);
    EXPECT_EQ(P[1].lum.data, P[1].warped.data);
    // The overlap of the fit (more than 25 px inside panel 1) starts at
    // x 126; nearer panel 1's edge, where the reference leads the blend, the
    // field is the plane's value there.
    const double hi = 0.5 / value(126);
    // At x 102 the weights are 98 for the reference and 3 for panel 1. The blend squares them, so
    // the reference holds over 99.9 % and the field acts almost in full. It is still held to about
    // 1.038, where the bare ratio would be 1.051.
    EXPECT_NEAR(P[1].warped.at<float>(60, 102) / value(102), hi, 2e-3);
    for (int x : {200, 250, 280, 299})
        EXPECT_EQ(P[1].warped.at<float>(60, x), before.at<float>(60, x)) << x;
    // Equal shares half-way; never beyond the overlap's own range of ratios.
    const double f150 = P[1].warped.at<float>(60, 150) / value(150);
    // The weights here are 50 and 51, so about half of the correction applies: the ratio 1.0256
    // becomes a factor of 1.0128.
    EXPECT_NEAR(f150, 1.0 + 0.5 * (0.5 / value(150) - 1.0), 2e-3);
    for (int x = 100; x < 300; ++x) {
        const double f = P[1].warped.at<float>(60, x) / value(x);
        EXPECT_LE(f, hi + 1e-3) << x;
        EXPECT_GE(f, 1.0 - 1e-6) << x;
    }
}

TEST(MosaicBlend, SinglePanelPixels_KeepTheirValue)
{
    std::vector<WarpedPanel> P{flat_panel({10, 10, 60, 40}, 0.3), flat_panel({50, 20, 60, 50}, 0.7)};
    const cv::Mat img = blend_panels(P);
    ASSERT_EQ(img.channels(), 1);
    // The crop is the box of positive weights: the masks' union.
    EXPECT_EQ(img.size(), cv::Size(100, 60));
    // Image coordinates are canvas coordinates less the crop's corner at (10, 10). This pixel is
    // row 15, column 15 of the canvas, which panel 0 alone covers.
    EXPECT_EQ(img.at<float>(5, 5), 0.3f);
    EXPECT_EQ(img.at<float>(55, 95), 0.7f);
    EXPECT_EQ(img.at<float>(55, 5), 0.0f);  // inside the crop, no panel
    // Row 30, column 60 of the canvas is row 20, column 50 of the crop. The weights are 10 and 11,
    // squared 100 and 121, so the result is 114.7 / 221, about 0.519.
    const float w0 = P[0].wts.at<float>(30, 60), w1 = P[1].wts.at<float>(30, 60);
    const float want = (0.3f * w0 * w0 + 0.7f * w1 * w1) / (w0 * w0 + w1 * w1);
    EXPECT_NEAR(img.at<float>(20, 50), want, 1e-6);
}

TEST(MosaicBlend, Colour_SameWeightsForEveryChannel)
{
    std::vector<WarpedPanel> P{flat_panel({10, 10, 60, 40}, 0.0, kCanvas, 3),
                               flat_panel({50, 20, 60, 50}, 0.0, kCanvas, 3)};
    // Channels 0 and 2 swap values between the panels and channel 1 is equal in both. With one
    // common share t they become 0.2 + 0.4t and 0.6 - 0.4t, which always add up to 0.8.
    P[0].warped(cv::Rect(10, 10, 60, 40)).setTo(cv::Scalar(0.2, 0.4, 0.6));
    P[1].warped(cv::Rect(50, 20, 60, 50)).setTo(cv::Scalar(0.6, 0.4, 0.2));
    const cv::Mat img = blend_panels(P);
    ASSERT_EQ(img.channels(), 3);
    const cv::Vec3f v = img.at<cv::Vec3f>(20, 50);
    EXPECT_NEAR(v[0] + v[2], 0.8f, 1e-6);
    EXPECT_NEAR(v[1], 0.4f, 1e-6);
    const float t = (v[0] - 0.2f) / 0.4f;  // share of panel 1, the same in every channel
    EXPECT_NEAR(v[2], 0.6f - 0.4f * t, 1e-6);
}

TEST(MosaicBlend, NoPair_GainsExactlyOneAndInfo)
{
    Canvas canvas;
    // A gap of 20 columns separates the two, so no pair forms and the gains are compared with
    // exactly 1.
    canvas.panels = {flat_panel({0, 0, 40, 40}, 0.5), flat_panel({60, 0, 40, 40}, 0.8)};
    Placement pl = placement(2, 1);
    const double t = 30.0 * CV_PI / 180.0;
    // Only the reported angle depends on this: the panels are already on the canvas and are not
    // warped again, so the size stays 100 x 40.
    pl.T[0] = cv::Matx33d(std::cos(t), -std::sin(t), 0, std::sin(t), std::cos(t), 0, 0, 0, 1);
    std::vector<std::pair<double, std::string>> seen;
    const MosaicResult r = equalise_and_blend(
        canvas, pl, {"izq", "der"}, [&](double f, const std::string& s) { seen.emplace_back(f, s); }, 1);
    EXPECT_EQ(r.info.n, 2);
    EXPECT_EQ(r.info.ref, "der");
    EXPECT_EQ(r.info.pairs, 0);
    EXPECT_EQ(r.info.gains, (std::vector<double>{1.0, 1.0}));
    EXPECT_EQ(r.info.size, (std::pair<int, int>{100, 40}));
    EXPECT_NEAR(r.info.rot[0], 30.0, 1e-12);
    EXPECT_EQ(r.info.rot[1], 0.0);
    EXPECT_EQ(seen,
              (std::vector<std::pair<double, std::string>>{{0.85, "Fundiendo las uniones"},
                                                           {1.0, "Mosaico listo"}}));
}

TEST(MosaicBlend, EmptyMasks_LeftOutOrRefused)
{
    // A panel the erosion emptied: no threshold vote, gain 1, no weight.
    Canvas canvas;
    canvas.panels = {flat_panel({0, 0, 40, 40}, 0.5), flat_panel({20, 0, 40, 40}, 0.8),
                     flat_panel({0, 0, 40, 40}, 0.1)};
    // Both have to be cleared, as overlaps go by the mask and the crop by the weights, and wts
    // does not follow a later change of the mask.
    canvas.panels[2].mask.setTo(0);
    canvas.panels[2].wts.setTo(0);
    // A quarter of the mean level of the panels that have pixels, 0.1625. Counting the emptied
    // panel as well would give about 0.117.
    EXPECT_DOUBLE_EQ(luminance_threshold(canvas.panels), 0.25 * (double(0.5f) + double(0.8f)) / 2);
    const MosaicResult r = equalise_and_blend(canvas, placement(3, 0), {"a", "b", "c"}, {}, 1);
    EXPECT_EQ(r.info.gains[2], 1.0);
    // Panels 0 and 1 share 20 x 40 = 800 pixels. Panel 2 lies wholly over panel 0 and would add
    // pairs if its mask were not respected.
    EXPECT_EQ(r.info.pairs, 1);
    EXPECT_EQ(r.image.size(), cv::Size(60, 40));

    Canvas empty;
    empty.panels = {canvas.panels[2], canvas.panels[2]};
    try {
        equalise_and_blend(empty, placement(2, 0), {"a", "b"}, {}, 1);
        // Reached only if nothing was thrown.
        ADD_FAILURE();
    } catch (const UserError& e) {
        EXPECT_EQ(std::string(e.what()), "El mosaico ha quedado vacío: los paneles son demasiado pequeños.");
    }
}

TEST(MosaicBlend, Strips_SameResultAsOneThread)
{
    std::vector<WarpedPanel> P;
    cv::RNG rng(3);
    for (int k = 0; k < 3; ++k) {
        WarpedPanel p = flat_panel({k * 40, k * 20, 150, 150}, 0.5, {260, 220}, 3);
        cv::Mat noise(p.warped.size(), p.warped.type());
        rng.fill(noise, cv::RNG::UNIFORM, 0.0, 0.1);
        p.warped += noise;
        // The noise has changed warped, and a colour panel's lum is a separate buffer, so it has
        // to be computed anew.
        cv::cvtColor(p.warped, p.lum, cv::COLOR_BGR2GRAY);
        P.push_back(p);
    }
    Canvas a, b;
    for (const WarpedPanel& p : P) {
        // Gains and planes write into warped and lum, so each run gets its own copies; otherwise
        // the second would start from the first one's result. The mask and the weights are shared
        // by both.
        a.panels.push_back({p.warped.clone(), p.mask, p.wts, p.lum.clone()});
        b.panels.push_back({p.warped.clone(), p.mask, p.wts, p.lum.clone()});
    }
    const MosaicResult one = equalise_and_blend(a, placement(3, 1), {"a", "b", "c"}, {}, 1);
    const MosaicResult many = equalise_and_blend(b, placement(3, 1), {"a", "b", "c"}, {}, 5);
    EXPECT_EQ(one.info.gains, many.info.gains);
    ASSERT_EQ(one.image.size(), many.image.size());
    // The largest difference must be exactly zero: splitting the work among five threads may not
    // change even the rounding.
    EXPECT_EQ(cv::norm(one.image, many.image, cv::NORM_INF), 0.0);
}

}  // namespace
}  // namespace brennic::batch
