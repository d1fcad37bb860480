#include "processing/noise.h"

#include "processing/wavelets.h"
#include "tests/support/synthetic_sun.h"

#include <gtest/gtest.h>

namespace brennic::processing {
namespace {

namespace sun = geometry::testing;

sun::SunSpec dark_sky_disc()
{
    sun::SunSpec s = sun::plain_disc(360, 420, 210, 180, 120);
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
    const cv::Mat zone = img(cv::Rect(150, 120, 120, 120)).clone();
    EXPECT_FALSE(estimate_noise_sky(zone).has_value());
    EXPECT_NEAR(estimate_noise(zone), 0.01, 0.0008);
}

TEST(Noise, AllZero_ZeroAndNoSky)
{
    const cv::Mat img(100, 100, CV_32F, cv::Scalar(0));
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

}  // namespace
}  // namespace brennic::processing
