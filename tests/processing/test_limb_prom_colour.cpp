#include "processing/colour.h"
#include "processing/limb_flatten.h"
#include "processing/prominence_layer.h"
#include "processing/strips.h"

#include "geometry/radius_map.h"

#include "discs.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace brennic::processing {
namespace {

using testing::erf_disc;

// The ring sums made part by part on threads: the table of one pass, for a
// disc inside, at the edge of and beyond the image, odd sizes, a map that
// is no distance map at all (rows of many runs), and a mosaic's coverage.
TEST(LimbFlatten, GainTableByStrips_TheTableOfOnePass)
{
    struct Case {
        const char* name;
        int h, w;
        geometry::Disc disc;
        bool scrambled, covered;
    };
    const Case cases[] = {{"inside", 301, 257, {128.3, 150.6, 110}, false, false},
                          {"at the edge", 233, 411, {30.5, 200.2, 150}, false, false},
                          {"beyond", 97, 180, {90.0, -40.0, 120}, false, false},
                          {"scrambled map", 150, 140, {70.0, 75.0, 60}, true, false},
                          {"covered", 301, 257, {256.3, 300.6, 330}, false, true}};
    for (const Case& c : cases) {
        cv::Mat L(c.h, c.w, CV_32F);
        cv::randu(L, 0.1, 1.0);
        cv::Mat r = geometry::radius_map(c.h, c.w, c.disc.cx, c.disc.cy).clone();
        if (c.scrambled)
            cv::randu(r, 0.0, c.disc.R * 1.1);
        cv::Mat cover;
        if (c.covered) {
            // Two panels, the disc centre in neither; the empty ground black.
            cover = cv::Mat::zeros(L.size(), CV_8U);
            cover(cv::Rect(0, 0, 150, 120)).setTo(1);
            cover(cv::Rect(40, 90, 110, 110)).setTo(1);
            L.setTo(0.0f, cover == 0);
            // Measured with the empty ground, the centre is black.
            ASSERT_TRUE(limb_gain_table(L, r, c.disc, 0.7).empty());
        }
        const std::vector<float> want = limb_gain_table(L, r, c.disc, 0.7, cover);
        ASSERT_FALSE(want.empty()) << c.name;
        for (const int threads : {1, 3, 8}) {
            Strips st(threads);
            const StripScope scope(st);
            EXPECT_EQ(limb_gain_table(L, r, c.disc, 0.7, cover), want) << c.name << " " << threads;
        }
    }
}

TEST(LimbFlatten, ConstantDisc_UnchangedAtAnyStrength)
{
    const cv::Mat img = erf_disc(200, 220, 110, 100, 80, 0.0, 0.6, 0.0);
    for (double s : {0.0, 0.5, 1.0})
        EXPECT_LT(cv::norm(limb_flatten(img, {110, 100, 80}, s), img, cv::NORM_INF), 1e-6) << s;
}

TEST(LimbFlatten, SmallRadii_NineUnchangedNinePointTwoProcessed)
{
    const cv::Mat img = erf_disc(40, 40, 20, 20, 12, 0.0, 0.5, 0.0, [](double X, double Y) {
        return 1.0 - 0.5 * (X * X + Y * Y);
    });
    EXPECT_EQ(limb_flatten(img, {20, 20, 9.0}, 1.0).data, img.data);
    EXPECT_NE(limb_flatten(img, {20, 20, 9.2}, 1.0).data, img.data);
}

TEST(LimbFlatten, QuarterBrightBin_GainsClipAndRoot)
{
    // Centre at 1.0; a ring far out at 0.25 of it, wide enough that the
    // smoothed profile there stays a quarter.
    const double R = 200;
    const cv::Mat img = erf_disc(420, 420, 210, 210, R, 0.0, 1.0, 0.0, [](double X, double Y) {
        return std::hypot(X, Y) > 0.7 ? 0.25 : 1.0;
    });
    const cv::Mat full = limb_flatten(img, {210, 210, R}, 1.0);
    const cv::Mat half = limb_flatten(img, {210, 210, R}, 0.5);
    // A pixel at radius 0.85 R (bin 170).
    const int x = 210 + 170;
    EXPECT_NEAR(full.at<float>(210, x) / img.at<float>(210, x), 3.0, 1e-5);
    EXPECT_NEAR(half.at<float>(210, x) / img.at<float>(210, x), std::sqrt(3.0), 1e-5);
    // Beyond R + 2: unchanged.
    EXPECT_EQ(full.at<float>(210, 210 + 203), img.at<float>(210, 210 + 203));
}

TEST(LimbFlatten, Colour_KeepsChannelRatios)
{
    const cv::Mat g = erf_disc(160, 160, 80, 80, 60, 0.0, 0.8, 0.0, [](double X, double Y) {
        return 1.0 - 0.6 * (X * X + Y * Y);
    });
    cv::Mat bgr;
    cv::merge(std::vector<cv::Mat>{g * 0.5, g * 0.7, g}, bgr);
    const cv::Mat out = limb_flatten(bgr, {80, 80, 60}, 1.0);
    const cv::Vec3f v = out.at<cv::Vec3f>(80, 130);
    EXPECT_NEAR(v[0] / v[2], 0.5, 1e-5);
    EXPECT_GT(v[2], bgr.at<cv::Vec3f>(80, 130)[2]);
}

TEST(AlignLayer, IdentityScaleTwoAndUserScale)
{
    cv::Mat layer = erf_disc(100, 120, 60, 50, 30, 1.0, 0.9, 0.05);
    layer.at<float>(3, 3) = -0.2f;
    const cv::Mat same = align_layer(layer, 100, 120, 1, {60, 50, 30}, {60, 50, 30});
    EXPECT_EQ(cv::norm(same, cv::max(layer, 0.0), cv::NORM_INF), 0.0);
    // Radius 30 onto 60: the limb moves from 30 to 60 px.
    const cv::Mat big = align_layer(layer, 200, 240, 1, {60, 50, 30}, {120, 100, 60});
    EXPECT_GT(big.at<float>(100, 120 + 57), 0.8f);
    EXPECT_LT(big.at<float>(100, 120 + 63), 0.2f);
    const cv::Mat bigger = align_layer(layer, 200, 240, 1, {60, 50, 30}, {120, 100, 60}, 0, 0, 1.1);
    EXPECT_GT(bigger.at<float>(100, 120 + 63), 0.8f);
    // dx moves towards higher columns; grey onto colour gives three channels.
    const cv::Mat moved = align_layer(layer, 100, 120, 3, {60, 50, 30}, {60, 50, 30}, 5, 0);
    ASSERT_EQ(moved.type(), CV_32FC3);
    EXPECT_NEAR(moved.at<cv::Vec3f>(50, 95)[1], layer.at<float>(50, 90), 1e-5);
}

TEST(ComposeProminences, TransitionFour)
{
    const cv::Mat base(101, 101, CV_32F, cv::Scalar(0.8));
    const cv::Mat prom(101, 101, CV_32F, cv::Scalar(0.2));
    const cv::Mat out = compose_prominences(base, prom, {50, 50, 30}, 2.0, 4.0);
    EXPECT_EQ(out.at<float>(50, 50 + 26), 0.8f);
    EXPECT_EQ(out.at<float>(50, 50 + 34), 0.4f);
    EXPECT_NEAR(out.at<float>(50, 80), 0.6f, 1e-6);
    // A transition of 0 acts as 0.5.
    EXPECT_EQ(cv::norm(compose_prominences(base, prom, {50, 50, 30}, 1.0, 0.0),
                       compose_prominences(base, prom, {50, 50, 30}, 1.0, 0.5), cv::NORM_INF),
              0.0);
}

// Sky rows, the bright part at (b, g, r), and a few white rows that set the
// 99.9th percentile (and are left out by it).
cv::Mat bright_part(float b, float g, float r)
{
    cv::Mat img(200, 200, CV_32FC3, cv::Scalar(b, g, r));
    img(cv::Rect(0, 0, 200, 20)).setTo(cv::Scalar(0, 0, 0));
    img(cv::Rect(0, 180, 200, 20)).setTo(cv::Scalar(1, 1, 1));
    return img;
}

TEST(NeutralGains, Cases)
{
    const auto g = neutral_gains(bright_part(0.5f, 0.6f, 0.9f));
    EXPECT_NEAR(g[0], 1.2, 1e-6);
    EXPECT_EQ(g[1], 1.0);
    EXPECT_NEAR(g[2], 0.6667, 1e-4);
    // Hot pixels near the maximum do not count.
    cv::Mat hot = bright_part(0.5f, 0.6f, 0.9f);
    hot(cv::Rect(0, 20, 200, 100)).setTo(cv::Scalar(0.95, 0.95, 0.95));
    EXPECT_NEAR(neutral_gains(hot)[0], 1.2, 1e-6);
    EXPECT_EQ(neutral_gains(cv::Mat(36, 36, CV_32FC3, cv::Scalar(0.5, 0.6, 0.9))), (std::array<double, 3>{1, 1, 1}));
    EXPECT_EQ(neutral_gains(cv::Mat(80, 80, CV_32F, cv::Scalar(0.5))), (std::array<double, 3>{1, 1, 1}));
    EXPECT_EQ(neutral_gains(cv::Mat(80, 80, CV_32FC3, cv::Scalar(0, 0, 0))), (std::array<double, 3>{1, 1, 1}));
    EXPECT_EQ(neutral_gains(bright_part(0.005f, 0.5f, 0.5f))[0], 8.0);
}

TEST(ChromaDenoise, RadiusAtTheHalves)
{
    const std::pair<double, int> cases[] = {{12, 1}, {12.5, 2}, {13, 2}, {37, 2}, {37.5, 2}, {38, 3},
                                            {62, 3}, {62.5, 4}, {63, 4}, {87, 4}, {87.5, 4}, {88, 5}, {100, 5}};
    for (auto [a, r] : cases)
        EXPECT_EQ(chroma_radius(a), r) << a;
}

TEST(ChromaDenoise, InputBackAndProportionalColourUnchanged)
{
    const cv::Mat grey(30, 30, CV_32F, cv::Scalar(0.3));
    EXPECT_EQ(chroma_denoise(grey, 50).data, grey.data);
    const cv::Mat g = erf_disc(90, 100, 50, 45, 30, 1.5, 0.8, 0.05);
    cv::Mat bgr;
    cv::merge(std::vector<cv::Mat>{g * 0.4, g * 0.7, g}, bgr);
    EXPECT_EQ(chroma_denoise(bgr, 0.4).data, bgr.data);
    const cv::Mat out = chroma_denoise(bgr, 60);
    EXPECT_LT(cv::norm(out, bgr, cv::NORM_INF), 1e-5);
    // Colour noise goes down.
    cv::Mat noisy = bgr.clone(), n(bgr.size(), CV_32FC3);
    cv::randn(n, 0.0, 0.02);
    noisy += n;
    noisy = cv::max(noisy, 0.0);
    const cv::Mat den = chroma_denoise(noisy, 100);
    EXPECT_LT(cv::norm(den, bgr, cv::NORM_L2), cv::norm(noisy, bgr, cv::NORM_L2));
    EXPECT_GE(*std::min_element(den.begin<float>(), den.end<float>()), 0.0f);
}

}  // namespace
}  // namespace brennic::processing
