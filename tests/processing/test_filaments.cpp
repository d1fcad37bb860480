#include "processing/filaments.h"

#include "geometry/radius_map.h"
#include "processing/filament_detail.h"
#include "processing/strips.h"
#include "tests/processing/unchanged.h"
#include "tests/support/synthetic_sun.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <opencv2/imgproc.hpp>

using brennic::geometry::Disc;
using brennic::processing::boost_filaments;
using brennic::processing::testing::same_bits;
using brennic::processing::testing::Snapshot;
namespace detail = brennic::processing::detail;
namespace t = brennic::geometry::testing;

TEST(BoostFilaments, ReductionFactorByTheLongerSide)
{
    struct Case { int rows, cols, f; };
    for (const Case c : {Case{1349, 800, 1}, Case{1350, 20, 2}, Case{100, 2250, 2}, Case{2251, 2251, 3},
                         Case{3150, 10, 4}, Case{4050, 4050, 4}, Case{4051, 1, 5}})
        EXPECT_EQ(detail::reduction_factor(c.rows, c.cols), c.f) << c.rows << "x" << c.cols;
}

TEST(BoostFilaments, EarlyExits)
{
    const cv::Mat L = t::make_sun(t::plain_disc(120, 120, 60, 60, 40));
    EXPECT_EQ(boost_filaments(L, std::nullopt, 100, 100).data, L.data);
    EXPECT_EQ(boost_filaments(L, Disc{60, 60, 40}, 0.00005, 0).data, L.data);
    EXPECT_EQ(boost_filaments(L, Disc{60, 60, 19.9}, 100, 100).data, L.data);
    cv::Mat L8;
    L.convertTo(L8, CV_8U, 255);
    EXPECT_EQ(boost_filaments(L8, Disc{60, 60, 19.9}, 100, 100).data, L8.data);

    // A disc mostly beyond the border: too few inner pixels to measure.
    const cv::Mat out = boost_filaments(L8, Disc{-15, 60, 20}, 100, 100);
    ASSERT_EQ(out.type(), CV_32FC1);
    cv::Mat back;
    out.convertTo(back, CV_8U);
    EXPECT_TRUE(same_bits(back, L8));  // values kept, not scaled to 0..1

    // A disc of zeros: nothing to divide by.
    const cv::Mat zeros = cv::Mat::zeros(200, 200, CV_8U);
    const cv::Mat z = boost_filaments(zeros, Disc{100, 100, 80}, 100, 100);
    ASSERT_EQ(z.type(), CV_32FC1);
    EXPECT_EQ(cv::countNonZero(z), 0);
}

TEST(BoostFilaments, CleanChromosphere_UniformDiscAndDarkPatch)
{
    t::SunSpec s = t::plain_disc(400, 420, 210.4, 199.7, 170);
    s.limb_u = 0.5;
    s.sky = 0.02;
    cv::Mat L = t::make_sun(s);
    const auto uniform = detail::flatten_disc(L, {s.cx, s.cy, s.R});
    ASSERT_TRUE(uniform);
    // A patch at 0.8 of its surroundings.
    cv::Mat patched = L.clone();
    cv::Mat patch = patched(cv::Rect(150, 150, 24, 24));
    patch *= 0.8;
    const auto dark = detail::flatten_disc(patched, {s.cx, s.cy, s.R});
    ASSERT_TRUE(dark);
    const cv::Mat r = brennic::geometry::radius_map(L.rows, L.cols, s.cx, s.cy);
    for (int y = 0; y < L.rows; ++y)
        for (int x = 0; x < L.cols; ++x)
            if (r.at<float>(y, x) < 0.95 * s.R) {
                ASSERT_NEAR(uniform->bgn.at<float>(y, x), 1.0f, 0.01f) << x << "," << y;
                ASSERT_NEAR(dark->bgn.at<float>(y, x), 1.0f, 0.01f) << x << "," << y;
            }
    EXPECT_NEAR(dark->bgn.at<float>(162, 162), 1.0f, 0.003f);  // the patch's centre
}

namespace {

struct FilamentFixture {
    t::FilamentSpec spec;
    cv::Mat L = t::make_filament_sun(spec);
    Disc disc{spec.cx, spec.cy, spec.R};

    cv::Mat run(const cv::Mat& in, double amount, double detail) const
    {
        const cv::Mat rmap = brennic::geometry::radius_map(in.rows, in.cols, disc.cx, disc.cy).clone();
        Snapshot inputs({in});
        cv::Mat out = boost_filaments(in, disc, amount, detail);
        inputs.expect_unchanged();
        EXPECT_TRUE(same_bits(rmap, brennic::geometry::radius_map(in.rows, in.cols, disc.cx, disc.cy)));
        return out;
    }
};

}  // namespace

TEST(BoostFilaments, Fixture_FilamentDeepensSpotShielded)
{
    const FilamentFixture f;
    const cv::Mat out = f.run(f.L, 100, 50);
    int near_spot = 0;
    for (int y = 0; y < f.L.rows; ++y)
        for (int x = 0; x < f.L.cols; ++x)
            if (std::hypot(x - f.spec.spot.x, y - f.spec.spot.y) < 25) {
                ++near_spot;
                ASSERT_EQ(out.at<float>(y, x), f.L.at<float>(y, x)) << x << "," << y;
            }
    EXPECT_GT(near_spot, 1900);
    // Along the filament's spine, away from its ends.
    for (double t = 0.2; t <= 0.8; t += 0.1) {
        const cv::Point2d p = f.spec.fil_a + t * (f.spec.fil_b - f.spec.fil_a);
        const cv::Point q(cvRound(p.x), cvRound(p.y));
        EXPECT_LT(out.at<float>(q), f.L.at<float>(q) - 0.05f) << q;
    }
    // The quiet disc hardly moves.
    EXPECT_NEAR(out.at<float>(700, 400), f.L.at<float>(700, 400), 0.01f);
}

TEST(BoostFilaments, VeryDarkFilamentIsDeepened_OnlyCompactSpotsAreShielded)
{
    // Darker than half its surroundings, as a spot's core is, but long and
    // thin: a filament, not a spot.
    FilamentFixture f;
    f.spec.fil_factor = 0.45;
    f.spec.fil_half_width = 5;
    f.L = t::make_filament_sun(f.spec);
    for (const auto& [amount, detail] : {std::pair{100.0, 0.0}, std::pair{0.0, 100.0}}) {
        const cv::Mat out = f.run(f.L, amount, detail);
        for (double t = 0.2; t <= 0.8; t += 0.1) {
            const cv::Point2d p = f.spec.fil_a + t * (f.spec.fil_b - f.spec.fil_a);
            const cv::Point q(cvRound(p.x), cvRound(p.y));
            EXPECT_NE(out.at<float>(q), f.L.at<float>(q)) << amount << " " << detail << " " << q;
        }
        EXPECT_EQ(out.at<float>(cv::Point(f.spec.spot)), f.L.at<float>(cv::Point(f.spec.spot)));
    }
    const cv::Point2d mid = 0.5 * (f.spec.fil_a + f.spec.fil_b);
    EXPECT_LT(f.run(f.L, 100, 0).at<float>(cv::Point(mid)), f.L.at<float>(cv::Point(mid)) - 0.05f);
}

TEST(BoostFilaments, BeyondTheFadeOnlyNegativesChange)
{
    FilamentFixture f;
    cv::Mat L = f.L - 0.025;  // sky noise below 0
    const cv::Mat r = brennic::geometry::radius_map(L.rows, L.cols, f.disc.cx, f.disc.cy);
    for (const auto& [amount, detail] : {std::pair{100.0, 0.0}, std::pair{0.0, 100.0}}) {
        const cv::Mat out = f.run(L, amount, detail);
        int negatives = 0;
        for (int y = 0; y < L.rows; ++y)
            for (int x = 0; x < L.cols; ++x)
                if (r.at<float>(y, x) >= 0.93 * f.spec.R) {
                    negatives += L.at<float>(y, x) < 0;
                    ASSERT_EQ(out.at<float>(y, x), std::max(L.at<float>(y, x), 0.0f)) << x << "," << y;
                }
        EXPECT_GT(negatives, 1000);
    }
}

TEST(BoostFilaments, SmallDiscHasTooFewZones)
{
    t::FilamentSpec s;
    s.size = 100;
    s.cx = 50.2;
    s.cy = 49.7;
    s.R = 40;
    s.fil_a = {35, 45};
    s.fil_b = {60, 40};
    s.spot = {50, 60};
    s.spot_area = 12;
    const cv::Mat L = t::make_filament_sun(s);
    const cv::Mat out = boost_filaments(L, Disc{s.cx, s.cy, s.R}, 100, 100);
    EXPECT_TRUE(same_bits(out, L));
}

namespace {

// A hand-made hand-over: uniform darkness d on a flat disc of R 200.
detail::FlattenedDisc flat_disc(float level)
{
    detail::FlattenedDisc f;
    f.R = 200;
    f.L = cv::Mat(440, 440, CV_32F, cv::Scalar(level));
    f.r = brennic::geometry::radius_map(440, 440, 220, 220);
    f.w = cv::Mat(440, 440, CV_32F, cv::Scalar(1));
    f.Pfull = cv::Mat(440, 440, CV_32F, cv::Scalar(1));
    f.bgn = cv::Mat(440, 440, CV_32F, cv::Scalar(1));
    return f;
}

}  // namespace

TEST(BoostFilaments, GainCurveWorkedFigures)
{
    // A spread of 0 floors the threshold at 3.5 x 0.0001.
    constexpr float kThr = 0.00035f;
    const detail::FlattenedDisc f = flat_disc(1.0f - (0.04f + kThr));
    struct Case { double amount, want; };
    for (const Case c : {Case{100, 0.32}, Case{50, 0.152}, Case{25, 0.0876}}) {
        const cv::Mat out = detail::deepen_filaments(f, c.amount, 0);
        // New darkness above the threshold: the excess after the gain.
        const double boosted = 1.0 - out.at<float>(220, 220) - kThr;
        EXPECT_NEAR(boosted, c.want, 0.0006) << c.amount;
    }
}

TEST(BoostFilaments, ZoneNeedsThirtySamplesAndThreeZonesToGoOn)
{
    // Distances chosen per sample point (every 4th row and column): zone k
    // holds distances from k to k + 1 times 0.95 R / 40.
    const double R = 200;
    const auto zone_dist = [&](int k) { return static_cast<float>((k + 0.5) * 0.95 * R / 40); };
    const auto make = [&](const std::vector<std::pair<int, int>>& zones) {
        cv::Mat r(440, 440, CV_32F, cv::Scalar(1000));
        int i = 0;
        for (const auto& [zone, count] : zones)
            for (int n = 0; n < count; ++n, ++i)
                r.at<float>(4 * (i / 50), 4 * (i % 50)) = zone_dist(zone);
        return r;
    };
    cv::Mat ds(440, 440, CV_32F);
    cv::RNG(1).fill(ds, cv::RNG::NORMAL, 0.0, 0.01);

    const auto nz = detail::zone_spreads(make({{5, 29}, {6, 30}}), ds, R);
    ASSERT_EQ(nz.size(), 40u);
    EXPECT_TRUE(std::isnan(nz[5]));
    EXPECT_TRUE(std::isfinite(nz[6]));
    EXPECT_GT(nz[6], 0.0f);

    for (const bool third : {false, true}) {
        detail::FlattenedDisc f = flat_disc(0.9f);
        f.r = third ? make({{3, 40}, {10, 40}, {20, 40}}) : make({{3, 40}, {10, 40}});
        const cv::Mat out = detail::deepen_filaments(f, 100, 0);
        EXPECT_EQ(out.data == f.L.data, !third);
    }
}

// The spot shield labels only the rows holding dark cores and moves each
// centroid back from its integer row sum; that must give the whole-image
// centroids bit for bit.
TEST(BoostFilaments, SpotCentroidsFromTheCoreRowsAlone)
{
    cv::Mat core = cv::Mat::zeros(300, 257, CV_8U);
    cv::circle(core, {40, 121}, 7, cv::Scalar(1), cv::FILLED);
    cv::ellipse(core, {200, 160}, {13, 5}, 30.0, 0.0, 360.0, cv::Scalar(1), cv::FILLED);
    core.at<uchar>(183, 3) = 1;
    const int y0 = 114, y1 = 184;
    cv::Mat labels, stats, cent, lb, sb, cb;
    const int n = cv::connectedComponentsWithStats(core, labels, stats, cent, 8, CV_32S);
    ASSERT_EQ(cv::connectedComponentsWithStats(core.rowRange(y0, y1), lb, sb, cb, 8, CV_32S), n);
    for (int k = 1; k < n; ++k) {
        const auto a = static_cast<std::int64_t>(sb.at<int>(k, cv::CC_STAT_AREA));
        const std::int64_t sum = std::llround(cb.at<double>(k, 1) * static_cast<double>(a)) + y0 * a;
        EXPECT_EQ(static_cast<double>(sum) / static_cast<double>(a), cent.at<double>(k, 1)) << k;
        EXPECT_EQ(cb.at<double>(k, 0), cent.at<double>(k, 0)) << k;
    }
}

TEST(BoostFilaments, SmallDisc_ThinCurvedFilamentsDeepenedSpotsShielded)
{
    // R 320 in 1024 x 768 with a textured chromosphere: filaments 4 px wide
    // at 0.65, one across the centre, where a ring holds a few dozen samples.
    const t::SmallDiscSpec s;
    const cv::Mat L = t::make_small_disc(s);
    const Disc disc{s.cx, s.cy, s.R};
    const cv::Mat boosted = boost_filaments(L, disc, 100, 0);
    for (const t::FilamentArc& a : s.filaments)
        for (double u = 0.1; u <= 0.9; u += 0.05) {
            const cv::Point2d p = t::arc_point(a, u);
            const cv::Point q(cvRound(p.x), cvRound(p.y));
            EXPECT_GT(L.at<float>(q) - boosted.at<float>(q), 0.15f) << a.length() << " px arc at " << q;
        }
    // The quiet disc, away from every filament and spot, hardly moves.
    int quiet = 0, moved = 0;
    for (int y = 0; y < L.rows; y += 2)
        for (int x = 0; x < L.cols; x += 2) {
            const cv::Point2d p(x, y);
            if (std::hypot(x - s.cx, y - s.cy) > 0.8 * s.R)
                continue;
            bool away = true;
            for (const t::FilamentArc& a : s.filaments)
                away = away && t::arc_distance(a, p) > 10;
            for (const t::SpotSpec& sp : s.spots)
                away = away && t::segment_distance(p, sp.a, sp.b) > 40;
            if (!away)
                continue;
            ++quiet;
            moved += std::abs(boosted.at<float>(y, x) - L.at<float>(y, x)) > 0.01f;
        }
    EXPECT_GT(quiet, 30000);
    EXPECT_LT(moved, quiet / 200);
    // Both spots, the long one too (two umbrae and their lane), keep their
    // umbrae and penumbrae under either effect.
    for (const cv::Mat& out : {boosted, boost_filaments(L, disc, 0, 100)})
        for (const t::SpotSpec& sp : s.spots)
            for (int y = 0; y < L.rows; ++y)
                for (int x = 0; x < L.cols; ++x) {
                    if (t::segment_distance({double(x), double(y)}, sp.a, sp.b) < s.penumbra * sp.umbra) {
                        ASSERT_EQ(out.at<float>(y, x), L.at<float>(y, x)) << x << "," << y;
                    }
                }
}

TEST(BoostFilaments, ZoneStandingAboveTheOuterOnes_CountsAsUnmeasured)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> rising(40);
    for (int k = 0; k < 40; ++k)
        rising[static_cast<std::size_t>(k)] = 0.02f + 0.0005f * static_cast<float>(k);
    rising[0] = nan;
    rising[7] = 0.038f;  // 1.2 times the median beyond: kept
    std::vector<float> nz = rising;
    detail::drop_dark_zones(nz);
    EXPECT_TRUE(same_bits(cv::Mat(nz), cv::Mat(rising)));

    // Zone 2 doubled by a filament, zone 5 by a spot; zone 39, with nothing
    // beyond, always counts. A dropped zone is no reference for inner ones.
    std::vector<float> dark = rising;
    dark[2] = 0.06f;
    dark[5] = 0.045f;
    dark[4] = 0.03f;
    dark[39] = 0.2f;
    detail::drop_dark_zones(dark);
    for (int k = 0; k < 40; ++k) {
        const auto i = static_cast<std::size_t>(k);
        if (k == 0 || k == 2 || k == 5)
            EXPECT_TRUE(std::isnan(dark[i])) << k;
        else if (k == 4)
            EXPECT_EQ(dark[i], 0.03f);
        else
            EXPECT_EQ(dark[i], k == 39 ? 0.2f : rising[i]) << k;
    }

    // A texture fading toward the limb: most zones stand above the outer
    // ones, so none is dropped.
    std::vector<float> fading(40);
    for (int k = 0; k < 40; ++k)
        fading[static_cast<std::size_t>(k)] = 0.06f - 0.001f * static_cast<float>(k);
    nz = fading;
    detail::drop_dark_zones(nz);
    EXPECT_TRUE(same_bits(cv::Mat(nz), cv::Mat(fading)));
}

namespace brennic::processing {
namespace {

TEST(Filaments, ZoneSpreadsSplitOverStrips_AreTheWholeOnes)
{
    const double R = 200.0;
    const cv::Mat r = geometry::radius_map(440, 440, 220.0, 220.0);
    cv::Mat ds(440, 440, CV_32F);
    cv::RNG(3).fill(ds, cv::RNG::NORMAL, 0.0, 0.01);
    ds.at<float>(100, 100) = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> whole = detail::zone_spreads(r, ds, R);
    Strips st(8);
    const StripScope scope(st);
    const std::vector<float> split = detail::zone_spreads(r, ds, R);
    ASSERT_EQ(split.size(), whole.size());
    for (std::size_t k = 0; k < whole.size(); ++k) {
        if (std::isnan(whole[k]))
            EXPECT_TRUE(std::isnan(split[k])) << k;
        else
            EXPECT_EQ(split[k], whole[k]) << k;
    }
}

}  // namespace
}  // namespace brennic::processing

// A partial disc of a mosaic without filaments: the panels' band along the
// limb of a large disc, the ground beyond them empty. Measured on its
// covered pixels alone, its quiet disc is left as a whole disc's is.
TEST(BoostFilaments, PartialDiscMosaic_QuietDiscUntouched)
{
    const t::PartialDisc m = t::partial_disc_mosaic();
    const t::SunSpec& s = m.spec;
    const cv::Mat& L = m.L;
    const cv::Mat& cover = m.cover;
    const cv::Mat r = brennic::geometry::radius_map(L.rows, L.cols, s.cx, s.cy).clone();
    const Disc disc{s.cx, s.cy, s.R};
    const cv::Mat out = boost_filaments(L, disc, 100, 0, cover);
    int disc_px = 0, darker = 0, halved = 0;
    for (int y = 0; y < L.rows; ++y)
        for (int x = 0; x < L.cols; ++x) {
            const float in = L.at<float>(y, x), got = out.at<float>(y, x);
            if (!cover.at<uchar>(y, x)) {
                ASSERT_EQ(got, 0.0f) << x << "," << y;
            } else if (r.at<float>(y, x) < s.R) {
                ++disc_px;
                darker += got < in - 10.0f / 255.0f;
                halved += got < 0.5f * in;
            }
        }
    // Counted on the ground as dark disc, 2.8 % of it went over 10 levels
    // darker; a whole disc of the same radius loses a few pixels.
    EXPECT_LT(darker, disc_px / 1000) << darker << " of " << disc_px;
    EXPECT_EQ(halved, 0);
}
