/*
 * Checks the guided-filter base, the box mean, the noise estimate and HDR tone mapping on small
 * generated images. Expected values are either worked by hand or come from a plain step-by-step
 * reference. The strip tests run the same call under a Strips runner, active for the life of its
 * StripScope, and demand exactly equal results. Random inputs come from OpenCV's shared generator,
 * which is not reseeded here, so the expectations must hold for whatever draw a test gets.
 */
#include "processing/guided.h"
#include "processing/hdr.h"
#include "processing/strips.h"

#include "discs.h"
#include "pipeline_oracle.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace brennic::processing {
namespace {

using testing::erf_disc;

// The largest difference at a single pixel, so one wrong pixel cannot be averaged away.
double max_abs_diff(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

TEST(GuidedBase, ConstantImage_GivesConstantBase)
{
    // The 3001 px side takes the reduced path, above 1400 px; 37 x 23 stays at full size.
    for (const cv::Size sz : {cv::Size(37, 23), cv::Size(3001, 20)}) {
        const cv::Mat I(sz, CV_32F, cv::Scalar(0.37));
        const cv::Mat out = guided_base(I, 5.0, 0.25);
        // Running box sums in float32 leave a little rounding.
        EXPECT_LT(max_abs_diff(out, I), 1e-4) << sz;
    }
}

TEST(GuidedBase, FusedOverStrips_MatchesThePlainSteps)
{
    // Reduced first (the longer side above 1400 px) and not.
    for (const cv::Size size : {cv::Size(1500, 700), cv::Size(301, 301)}) {
        cv::Mat I(size, CV_32F);
        cv::randu(I, 0.0, 1.0);
        // The offset keeps the logarithm finite where the random value is 0: inputs run from log
        // 0.01, about -4.6, to log 1.01.
        cv::log(I + 0.01f, I);
        for (const int threads : {1, 8}) {
            // Locals are destroyed in reverse order, so the scope ends before the runner it was
            // built on. Both are made anew for each thread count.
            Strips st(threads);
            const StripScope scope(st);
            for (const double r : {3.0, 45.0})
                EXPECT_EQ(max_abs_diff(guided_base(I, r, HDR_EDGE), testing::plain_guided_base(I, r, HDR_EDGE)),
                          0.0)
                    << threads << " " << r << " " << size;
        }
    }
}

TEST(GuidedBase, WorkingRadius_HalvesToEven)
{
    // At full size (no reduction) the radius is used as given, rounded half
    // to even: 2.5 filters like 2, 3.5 like 4.
    cv::Mat I(41, 53, CV_32F);
    cv::randu(I, 0.0, 1.0);
    EXPECT_EQ(cv::norm(guided_base(I, 2.5, 0.01), guided_base(I, 2.0, 0.01), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(guided_base(I, 3.5, 0.01), guided_base(I, 4.0, 0.01), cv::NORM_INF), 0.0);
    // Shows that the radius matters at all: without this, a filter that ignored it would pass the
    // equalities above.
    EXPECT_GT(cv::norm(guided_base(I, 3.5, 0.01), guided_base(I, 3.0, 0.01), cv::NORM_INF), 0.0);
    // Below 1 it becomes 1.
    EXPECT_EQ(cv::norm(guided_base(I, 0.2, 0.01), guided_base(I, 1.0, 0.01), cv::NORM_INF), 0.0);
}

TEST(Box, ReflectsIncludingTheBorderPixel)
{
    // One row of four values puts both borders within reach of a radius of 1.
    const cv::Mat a = (cv::Mat_<float>(1, 4) << 1, 2, 3, 4);
    const cv::Mat m = _box(a, 1);
    // Left: (1 + 1 + 2) / 3 horizontally, rows reflect to the same row.
    EXPECT_NEAR(m.at<float>(0, 0), 4.0f / 3.0f, 1e-6);
    // Right: (3 + 4 + 4) / 3. Reflection that leaves out the border pixel would give (3 + 4 + 3) /
    // 3 instead.
    EXPECT_NEAR(m.at<float>(0, 3), 11.0f / 3.0f, 1e-6);
}

TEST(NoiseSigma, Cases)
{
    EXPECT_EQ(noise_sigma(cv::Mat(30, 30, CV_32F, cv::Scalar(0.5))), 0.0);
    cv::Mat g(300, 300, CV_32F);
    cv::randn(g, 0.0, 0.01);
    // A deep copy, since a plain Mat assignment would share the pixels and hide a change made in
    // place.
    const cv::Mat before = g.clone();
    const double s = noise_sigma(g);
    EXPECT_GT(s, 0.005);
    EXPECT_LT(s, 0.02);
    EXPECT_EQ(cv::norm(g, before, cv::NORM_INF), 0.0);
    // A mask of exactly 100 pixels is ignored; 101 pixels are used.
    cv::Mat mask(300, 300, CV_8U, cv::Scalar(0));
    mask(cv::Rect(0, 0, 100, 1)).setTo(1);
    // The ignored mask must give exactly the whole-image estimate, hence equality with s.
    EXPECT_EQ(noise_sigma(g, mask), s);
    mask.at<unsigned char>(1, 0) = 1;
    EXPECT_NE(noise_sigma(g, mask), s);
}

TEST(NoiseSigma, SplitOverStrips_PicksTheSameSample)
{
    cv::Mat g(301, 257, CV_32F);
    cv::randn(g, 0.0, 0.01);
    // A ragged mask, so that strips start at every phase of the every-third pick.
    cv::Mat mask(g.size(), CV_8U);
    // The upper bound is exclusive, so values are 0, 1 or 2 and about a third of the pixels are
    // masked out.
    cv::randu(mask, 0, 3);
    for (const bool masked : {false, true}) {
        const cv::Mat m = masked ? mask : cv::Mat();
        // Taken before the runner exists, so it is the reference for the split run below.
        const double whole = noise_sigma(g, m);
        Strips st(8);
        const StripScope scope(st);
        EXPECT_EQ(noise_sigma(g, m), whole) << masked;
    }
}

TEST(Hdr, BelowThreshold_ReturnsInput)
{
    const cv::Mat img = erf_disc(80, 90, 45, 40, 25, 1.0, 0.8, 0.01);
    // The limits differ: a first amount of 0.1 still counts as off, a second amount of 0.1 already
    // counts as on. Equal data pointers mean the input's own buffer came back, not a copy.
    EXPECT_EQ(hdr_tonemap(img, 0.1, 0.09).data, img.data);
    EXPECT_NE(hdr_tonemap(img, 0.0, 0.1).data, img.data);
}

TEST(Hdr, BlackImage_Unchanged)
{
    const cv::Mat img(60, 70, CV_32F, cv::Scalar(0.0));
    EXPECT_EQ(cv::norm(hdr_tonemap(img, 80, 50), cv::NORM_INF), 0.0);
}

TEST(Hdr, FlatWhiteLevelArea_KeepsItsValue)
{
    // A flat image: the white point is the level itself (minus the floor).
    const cv::Mat img(120, 150, CV_32F, cv::Scalar(0.6));
    for (double amount : {0.0, 40.0, 100.0}) {
        const cv::Mat out = hdr_tonemap(img, amount, 30);
        EXPECT_LT(max_abs_diff(out, img), 2e-5) << amount;
    }
}

TEST(Hdr, ColourKeepsHue_AndFaintSignalRises)
{
    const cv::Mat g = erf_disc(200, 240, 120, 100, 60, 1.0, 0.7, 0.0, [](double X, double) { return 0.3 + 0.2 * X; });
    cv::Mat noise(g.size(), CV_32F);
    cv::randn(noise, 0.0, 0.002);
    // Noise takes the dark sky below 0, so it is clipped before the channels are built.
    const cv::Mat gn = cv::max(g + noise, 0.0);
    cv::Mat bgr;
    // Blue, green and red stand at 0.5 : 0.8 : 1 everywhere, so a change of hue shows as a change
    // in the ratios to red.
    cv::merge(std::vector<cv::Mat>{gn * 0.5, gn * 0.8, gn}, bgr);
    const cv::Mat out = hdr_tonemap(bgr, 80, 20);
    ASSERT_EQ(out.type(), CV_32FC3);
    for (int y = 20; y < 200; y += 37)
        for (int x = 10; x < 240; x += 41) {
            const cv::Vec3f a = bgr.at<cv::Vec3f>(y, x), b = out.at<cv::Vec3f>(y, x);
            // Near-black pixels are left out because their ratios would divide by almost nothing.
            if (a[2] > 1e-3f) {
                EXPECT_NEAR(b[0] / b[2], a[0] / a[2], 1e-4);
                EXPECT_NEAR(b[1] / b[2], a[1] / a[2], 1e-4);
            }
        }
    // The darker side of the disc comes up.
    EXPECT_GT(out.at<cv::Vec3f>(100, 75)[2], bgr.at<cv::Vec3f>(100, 75)[2]);
}

TEST(Hdr, SmoothstepInPlace_MatchesTheCubic)
{
    cv::Mat x = (cv::Mat_<float>(1, 4) << 0.1f, 0.2f, 0.35f, 0.6f);
    const uchar* before = x.data;
    cv::Mat& r = _smoothstep_(x, 0.2, 0.5);
    EXPECT_EQ(r.data, before);
    EXPECT_FLOAT_EQ(x.at<float>(0), 0.0f);
    EXPECT_FLOAT_EQ(x.at<float>(1), 0.0f);
    // t = (0.35 - 0.2) / 0.3 = 0.5, and t * t * (3 - 2 * t) = 0.25 * 2 = 0.5.
    EXPECT_NEAR(x.at<float>(2), 0.5f, 1e-6);
    EXPECT_FLOAT_EQ(x.at<float>(3), 1.0f);
}

TEST(HdrFloor, FewDarkPixels_UsesTheTopFraction)
{
    // 18 x 18 -> 9 x 9 half-resolution: under 100 pixels at all.
    const cv::Mat L(18, 18, CV_32F, cv::Scalar(0.5));
    // With a flat image the brightest part is the level itself, so the floor is 0.0002 * 0.5 =
    // 0.0001.
    EXPECT_NEAR(hdr_floor(L), 0.0002 * 0.5, 1e-9);
}

}  // namespace
}  // namespace brennic::processing
