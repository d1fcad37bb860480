/*
 * Exercises boost_prominences, which takes an image, the geometry from prominence_weight and three
 * strengths: amount, detail and halo. Most tests turn on one strength at a time and compare the
 * result pixel by pixel with the input, using the distance and weight planes to tell which pixels
 * may change. Calls that must compute something go through run, which also checks that the image
 * and both planes were left alone. Amount alone keeps negative values outside the zone, whereas
 * detail or halo clips them to 0.
 */
#include "processing/prominences.h"

#include "geometry/radius_map.h"
#include "processing/sky_background.h"
#include "tests/processing/unchanged.h"
#include "tests/support/synthetic_sun.h"

#include <gtest/gtest.h>

#include <cmath>

using brennic::geometry::Disc;
using brennic::processing::boost_prominences;
using brennic::processing::ProminenceGeometry;
using brennic::processing::prominence_weight;
using brennic::processing::testing::same_bits;
using brennic::processing::testing::Snapshot;
namespace t = brennic::geometry::testing;

namespace {

// A synthetic sun with its geometry. The circle comes from the spec itself, so errors in disc
// detection cannot disturb these tests. The image has to be made first because prominence_weight
// reads it, and the spec's radius must be one that the circle path accepts, since the result is
// dereferenced at once.
struct Fixture {
    t::HalphaSpec spec;
    cv::Mat L;
    ProminenceGeometry geo;
    Fixture()
    {
        L = t::make_halpha_sun(spec);
        geo = *prominence_weight(L, 0.5, Disc{spec.cx, spec.cy, spec.R});
    }
    double angle_of(int x, int y) const
    {
        double a = std::atan2(y - spec.cy, x - spec.cx) * 180 / CV_PI;
        return a < 0 ? a + 360 : a;
    }
};

// Runs the kernel with all inputs checked for writes afterwards.
cv::Mat run(const cv::Mat& L, const ProminenceGeometry& g, double amount, double detail, double halo)
{
    Snapshot inputs({L, g.weight, g.dist});
    cv::Mat out = boost_prominences(L, g, amount, detail, halo);
    inputs.expect_unchanged();
    EXPECT_EQ(out.type(), CV_32FC1);
    EXPECT_EQ(out.size(), L.size());
    return out;
}

}  // namespace

TEST(BoostProminences, NothingToDo_ReturnsTheSamePlane)
{
    Fixture f;
    // Comparing data pointers asks for the very same buffer; an equal copy would fail. Strengths
    // of 0.0001 count as nothing to do.
    EXPECT_EQ(boost_prominences(f.L, std::nullopt, 100, 100, 100).data, f.L.data);
    EXPECT_EQ(boost_prominences(f.L, f.geo, 0.0001, 0.0001, 0.0001).data, f.L.data);
    // No sky model: the band is empty.
    ProminenceGeometry flat = f.geo;
    flat.dist = cv::Mat::zeros(f.L.size(), CV_32F);
    EXPECT_EQ(boost_prominences(f.L, flat, 100, 100, 100).data, f.L.data);
}

TEST(BoostProminences, HaloAlone_OnlyNearTheLimbOutsideTheDisc)
{
    Fixture f;
    cv::Mat L = f.L - 0.03;  // some sky below 0
    const cv::Mat out = run(L, f.geo, 0, 0, 100);
    double mn;
    cv::minMaxLoc(out, &mn);
    EXPECT_GE(mn, 0.0);
    const float lim = static_cast<float>(0.32 * f.spec.R);
    int changed = 0;
    for (int y = 0; y < L.rows; ++y)
        for (int x = 0; x < L.cols; ++x) {
            const float d = f.geo.dist.at<float>(y, x), in = L.at<float>(y, x), o = out.at<float>(y, x);
            if (d == 0.0f || d >= lim) {
                ASSERT_EQ(o, std::max(in, 0.0f)) << x << "," << y;
            } else {
                // Only pixels that fell below their clipped input are counted, so clipping a
                // negative sky to 0 does not pass for halo removal.
                changed += o < std::max(in, 0.0f);
            }
        }
    EXPECT_GT(changed, 10000);  // the halo came down
    // Halo above 100 acts as 100.
    EXPECT_TRUE(same_bits(run(L, f.geo, 0, 0, 250), out));
}

TEST(BoostProminences, AmountAlone_KeepsPixelsOutsideTheZone)
{
    Fixture f;
    cv::Mat L = f.L - 0.03;
    const cv::Mat out = run(L, f.geo, 100, 0, 0);
    for (int y = 0; y < L.rows; ++y)
        for (int x = 0; x < L.cols; ++x)
            if (f.geo.weight.at<float>(y, x) == 0.0f) {
                // Compared with L itself, not with L clipped at 0: amount alone must leave even
                // the negative sky values outside the zone as they are.
                ASSERT_EQ(out.at<float>(y, x), L.at<float>(y, x)) << x << "," << y;
            }
}

TEST(BoostProminences, ImageEndingInsideTheGap_LeavesTheBoostOut)
{
    // The image ends 20 px beyond the limb, inside a gap of 6 % of R 490.
    cv::Mat L(200, 1000, CV_32F);
    cv::RNG rng(3);
    rng.fill(L, cv::RNG::NORMAL, 0.1, 0.01);
    // The farthest pixels are the left corners, hypot(500, 100) - 490 = about 19.9 px beyond the
    // limb, while the gap reaches 0.06 * 490 = 29.4 px.
    const auto g = prominence_weight(L, 6, Disc{500, 100, 490});
    ASSERT_TRUE(g);
    double wmax;
    cv::minMaxLoc(g->weight, nullptr, &wmax);
    // These two asserts prove that the intended case is reached: next to no weight, yet a sky
    // model exists. With an empty model the input would come back for another reason and the test
    // would show nothing.
    ASSERT_LE(wmax, 0.02);
    ASSERT_FALSE(brennic::processing::sky_background(L, g->dist, g->radius, g->centre).bg.empty());
    EXPECT_TRUE(same_bits(run(L, *g, 100, 0, 0), L));
    const cv::Mat both = run(L, *g, 100, 50, 30), rest = run(L, *g, 0, 50, 30);
    EXPECT_TRUE(same_bits(both, rest));
    // NaN differs from itself, so the comparison marks NaN pixels and no others.
    EXPECT_EQ(cv::countNonZero(both != both), 0);  // no NaN
    // The clipped image is the yardstick, so that clipping alone cannot count as a change.
    EXPECT_FALSE(same_bits(rest, cv::max(L, 0.0)));  // the halo removal still ran
}

TEST(BoostProminences, Fixture_ProminencesGainContrastWithoutALimbRing)
{
    Fixture f;
    const cv::Mat rmap = brennic::geometry::radius_map(f.L.rows, f.L.cols, f.spec.cx, f.spec.cy).clone();
    const cv::Mat out = run(f.L, f.geo, 100, 0, 0);
    EXPECT_TRUE(same_bits(rmap, brennic::geometry::radius_map(f.L.rows, f.L.cols, f.spec.cx, f.spec.cy)));
    const double R = f.spec.R;
    // Mean over a patch of each prominence against the halo beside it at
    // the same height.
    for (const t::Prominence& p : f.spec.proms) {
        // Averages a patch from 0.4 to 0.7 of the prominence's height and a quarter of its width
        // to either side of the given angle. For a width of 4 degrees that is 1 degree each way,
        // in five steps.
        const auto mean_at = [&](const cv::Mat& m, double ang_deg) {
            double s = 0;
            int n = 0;
            for (double h = 0.4 * p.height; h <= 0.7 * p.height; h += 1)
                for (double da = -0.5; da <= 0.5; da += 0.25) {
                    const double a = (ang_deg + da * p.width_deg / 2) * CV_PI / 180;
                    s += m.at<float>(cvRound(f.spec.cy + (R + h) * std::sin(a)),
                                     cvRound(f.spec.cx + (R + h) * std::cos(a)));
                    ++n;
                }
            return s / n;
        };
        // Four widths to the side, at the same heights, so that subtracting this mean takes out
        // the halo and leaves the prominence's own contrast.
        const double side = p.angle_deg + 4 * p.width_deg;
        const double before = mean_at(f.L, p.angle_deg) - mean_at(f.L, side);
        const double after = mean_at(out, p.angle_deg) - mean_at(out, side);
        EXPECT_GT(after, 3 * before) << "prominence at " << p.angle_deg;
    }
    // Disc and far sky untouched; no dark ring next to the limb.
    std::vector<double> ring_in(8, 0), ring_out(8, 0);
    std::vector<int> ring_n(8, 0);
    for (int y = 0; y < out.rows; ++y)
        for (int x = 0; x < out.cols; ++x) {
            const float d = f.geo.dist.at<float>(y, x);
            if (d == 0.0f || d >= 0.3 * R) {
                ASSERT_EQ(out.at<float>(y, x), f.L.at<float>(y, x));
            }
            if (d > 0 && d < 8) {
                // Truncation gives rings 1 px wide: a distance of 2.7 counts in ring 2. The bound
                // d < 8 keeps the index inside the vectors.
                const auto k = static_cast<std::size_t>(d);
                ring_in[k] += f.L.at<float>(y, x);
                ring_out[k] += out.at<float>(y, x);
                ++ring_n[k];
            }
        }
    for (std::size_t k = 0; k < 8; ++k)
        EXPECT_GT(ring_out[k] / ring_n[k], ring_in[k] / ring_n[k] - 0.001) << "ring " << k << " px";
}

TEST(BoostProminences, DetailAlone_ClipsBelowOnly)
{
    Fixture f;
    cv::Mat L = f.L - 0.03;
    const cv::Mat out = run(L, f.geo, 0, 100, 0);
    for (int y = 0; y < L.rows; ++y)
        for (int x = 0; x < L.cols; ++x)
            if (f.geo.weight.at<float>(y, x) == 0.0f) {
                // Negative values become 0, but the expectation has no upper limit: a value above
                // 1 would have to come through unchanged.
                ASSERT_EQ(out.at<float>(y, x), std::max(L.at<float>(y, x), 0.0f));
            }
    EXPECT_FALSE(same_bits(out, cv::max(L, 0.0)));
}
