/*
 * Checks the noise estimates for disc and sky, first against synthetic noise of known sigma, then
 * against a plain reference. In the reference, plain_disc_noise and plain_sky smooth the channel
 * mean, choose a mask of quiet disc or dark sky, and let plain_sigma take a median over the finest
 * detail. Results must be equal to the last bit for each listed thread count, so a changed
 * threshold, step or order has to be changed in both places.
 */
#include "processing/noise.h"

#include "core/numeric.h"
#include "processing/strips.h"
#include "processing/wavelets.h"
#include "tests/support/synthetic_sun.h"
#include "runner.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace brennic::processing {
namespace {

namespace sun = geometry::testing;

sun::SunSpec dark_sky_disc()
{
    sun::SunSpec s = sun::plain_disc(360, 420, 210, 180, 120);
    // plain_sky accepts only levels below 6 % of the brightest smoothed one, so raising this value
    // can make the sky vanish from the tests.
    s.sky = 0.02;
    return s;
}

TEST(Noise, KnownSigmaOnDiscAndSky_MeasuredWithinAFewPercent)
{
    const sun::SunSpec s = dark_sky_disc();
    const cv::Mat clean = sun::make_sun(s);
    struct Case {
        double disc, sky;
    };
    for (const Case c : {Case{0.01, 0.004}, Case{0.02, 0.02}, Case{0.005, 0.002}}) {
        const cv::Mat img = sun::with_zone_noise(clean, s, c.disc, c.sky);
        EXPECT_NEAR(estimate_noise(img), c.disc, 0.05 * c.disc);
        const std::optional<double> sky = estimate_noise_sky(img);
        ASSERT_TRUE(sky.has_value());
        EXPECT_NEAR(*sky, c.sky, 0.05 * c.sky);
    }
}

TEST(Noise, FlatImage_WhiteNoise)
{
    cv::Mat img(200, 200, CV_32F, cv::Scalar(0.5));
    cv::Mat n(img.size(), CV_32F);
    cv::RNG rng(2);
    rng.fill(n, cv::RNG::NORMAL, 0.0, 0.03);
    img += n;
    EXPECT_NEAR(estimate_noise(img), 0.03, 0.0015);
    // Every smoothed level is near 0.5, far above 6 % of the maximum, so nothing qualifies as sky.
    EXPECT_FALSE(estimate_noise_sky(img).has_value());
}

TEST(Noise, Colour_EqualsItsChannelMean)
{
    const sun::SunSpec s = dark_sky_disc();
    const cv::Mat grey = sun::with_zone_noise(sun::make_sun(s), s, 0.01, 0.004);
    const cv::Mat bgr = sun::to_bgr(grey);
    const cv::Mat mean = _channel_mean(bgr);
    EXPECT_EQ(estimate_noise(bgr), estimate_noise(mean));
    EXPECT_EQ(estimate_noise_sky(bgr), estimate_noise_sky(mean));
}

TEST(Noise, ZoneInsideTheDisc_HasNoSkyValue)
{
    const sun::SunSpec s = dark_sky_disc();
    const cv::Mat img = sun::with_zone_noise(sun::make_sun(s), s, 0.01, 0.004);
    // The corners of this square are 85 px from the disc centre, well within the radius of 120.
    const cv::Mat zone = img(cv::Rect(150, 120, 120, 120)).clone();
    EXPECT_FALSE(estimate_noise_sky(zone).has_value());
    EXPECT_NEAR(estimate_noise(zone), 0.01, 0.0008);
}

TEST(Noise, AllZero_ZeroAndNoSky)
{
    const cv::Mat img(100, 100, CV_32F, cv::Scalar(0));
    // With a maximum of 0 no pixel is above the disc threshold, so the whole image is measured and
    // gives 0; none is strictly below the sky threshold either.
    EXPECT_EQ(estimate_noise(img), 0.0);
    EXPECT_FALSE(estimate_noise_sky(img).has_value());
}

TEST(Noise, InputsUnchanged)
{
    const sun::SunSpec s = dark_sky_disc();
    const cv::Mat img = sun::with_zone_noise(sun::make_sun(s), s, 0.01, 0.004);
    const cv::Mat before = img.clone();
    estimate_noise(img);
    estimate_noise_sky(img);
    EXPECT_EQ(cv::norm(img, before, cv::NORM_INF), 0.0);
}

// The measurements as whole-image library calls, one step after another.
std::vector<float> plain_finest(const cv::Mat& c, const cv::Mat& c1, const cv::Mat& mask)
{
    // An empty mask stands for the whole image; a mask of zeros would select nothing.
    std::vector<float> vals;
    for (int y = 0; y < c.rows; ++y)
        for (int x = 0; x < c.cols; ++x)
            if (mask.empty() || mask.at<uchar>(y, x))
                vals.push_back(std::abs(c.at<float>(y, x) - c1.at<float>(y, x)));
    return vals;
}

double plain_sigma(const cv::Mat& c, const cv::Mat& c1, const cv::Mat& mask)
{
    // The median of absolute normal noise is 0.6745 sigma; the second divisor makes up for the
    // part of white noise that the finest detail does not hold.
    return _median_every_third(plain_finest(c, c1, mask)) / 0.6745 / _WAVE_NOISE[0];
}

double plain_max(const cv::Mat& m)
{
    double v = 0.0;
    cv::minMaxLoc(m, nullptr, &v);
    return v;
}

double plain_disc_noise(const cv::Mat& img)
{
    // Each smoothing starts from the previous result with double the step. c - c1 then holds the
    // finest detail, where noise is read, and c2 - c3 coarser detail, which shows real structure.
    const cv::Mat c = _channel_mean(img), c1 = _b3_smooth(c, 1), c2 = _b3_smooth(c1, 2), c3 = _b3_smooth(c2, 4);
    const cv::Mat w2 = cv::abs(c2 - c3);
    const cv::Mat inside = c3 > static_cast<float>(0.15 * plain_max(c3));
    cv::Mat structure;
    cv::GaussianBlur(w2, structure, cv::Size(0, 0), 4.0, 4.0);
    cv::Mat flat;
    // With 2000 disc pixels or fewer, flat stays empty and the whole image is measured.
    if (cv::countNonZero(inside) > 2000) {
        std::vector<float> s;
        for (int y = 0; y < c.rows; ++y)
            for (int x = 0; x < c.cols; ++x)
                if (inside.at<uchar>(y, x))
                    s.push_back(structure.at<float>(y, x));
        const float med = num::median_f32(std::move(s));
        // Keeps the calmer half of the disc. The comparison is strict, so equal structure values
        // can leave few pixels or none, and below 500 the whole disc is used instead.
        flat = inside & (structure < med);
        if (cv::countNonZero(flat) < 500)
            flat = inside;
    }
    return plain_sigma(c, c1, flat);
}

std::optional<double> plain_sky(const cv::Mat& img)
{
    const cv::Mat c = _channel_mean(img), c1 = _b3_smooth(c, 1), c2 = _b3_smooth(c1, 2);
    cv::Mat lvl;
    cv::GaussianBlur(c2, lvl, cv::Size(0, 0), 6.0, 6.0);
    cv::Mat sky = lvl < static_cast<float>(0.06 * plain_max(lvl));
    // Keeps pixels whose surroundings are sky for 12 px each way, away from the limb's glow.
    // OpenCV's default border does not erode from the image edge.
    cv::erode(sky, sky, cv::Mat::ones(25, 25, CV_8U));
    // Too little sky gives no value instead of a poor one; the single row of 700 pixels always
    // ends here.
    if (cv::countNonZero(sky) < 5000)
        return std::nullopt;
    return plain_sigma(c, c1, sky);
}

// Counted, gathered and ranked by strips: the numbers of the plain steps, on
// odd sizes, single rows and columns, a view and colour, for any thread count.
TEST(Noise, ByStrips_TheNumbersOfThePlainSteps)
{
    const sun::SunSpec s = dark_sky_disc();
    const cv::Mat disc = sun::with_zone_noise(sun::make_sun(s), s, 0.01, 0.004);
    cv::Mat bgr;
    cv::merge(std::vector<cv::Mat>{disc * 0.7f, disc * 0.9f, disc}, bgr);
    cv::Mat noise(3, 700, CV_32F);
    cv::randn(noise, 0.3, 0.02);
    struct Case {
        const char* name;
        cv::Mat img;
    };
    // The crop and the view differ in memory: the clone is continuous, while the view's rows lie
    // apart within the larger image. The transposed row likewise becomes a matrix of its own.
    const Case cases[] = {{"disc", disc},
                          {"odd crop", disc(cv::Rect(3, 5, 389, 331)).clone()},
                          {"view", disc(cv::Rect(31, 7, 333, 301))},
                          {"colour", bgr},
                          {"one row", noise.row(1)},
                          {"one column", noise.row(2).t()},
                          {"tall strip", disc(cv::Rect(150, 0, 61, 360))}};
    for (const Case& c : cases) {
        const double want = plain_disc_noise(c.img);
        const std::optional<double> want_sky = plain_sky(c.img);
        for (const int threads : {0, 1, 3, 8}) {
            const testing::MaybeStrips runner(threads);
            EXPECT_EQ(estimate_noise(c.img), want) << c.name << " " << threads;
            EXPECT_EQ(estimate_noise_sky(c.img), want_sky) << c.name << " " << threads;
            // The combined call must give exactly what the two separate calls give, including a
            // missing sky.
            const NoiseLevels both = estimate_noise_levels(c.img);
            EXPECT_EQ(both.disc, want) << c.name << " " << threads;
            EXPECT_EQ(both.sky, want_sky) << c.name << " " << threads;
        }
    }
}

}  // namespace
}  // namespace brennic::processing
