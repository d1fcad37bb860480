/*
 * Tests guided_denoise from its parts (strength, 16-bit conversion, disc weight, single filter
 * pass) up to the blended image, its result cache and its use from several threads. Several tests
 * rebuild the expected image from the noise estimates, _nlm_channel and _disc_weight and demand
 * equal pixels, so the float arithmetic of the blend has to match theirs exactly. A sky much
 * quieter than the disc gets a second, weaker pass; otherwise one pass serves the whole image. The
 * cache is shared state, which is why the fixture empties it around each test.
 */
#include "processing/denoise.h"

#include "processing/nlm.h"
#include "processing/noise.h"
#include "processing/strips.h"
#include "processing/wavelets.h"
#include "tests/support/synthetic_sun.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <thread>
#include <vector>

namespace brennic::processing {
namespace {

namespace sun = geometry::testing;

class Denoise : public ::testing::Test {
protected:
    // The tests count entries and compare pointers, so leftovers from another test would change
    // their outcome.
    void SetUp() override { clear_denoise_cache(); }
    void TearDown() override { clear_denoise_cache(); }
};

// A small disc with the same noise on disc and sky: one pass.
cv::Mat noisy_disc(unsigned seed, double level = 0.8)
{
    // The arguments run rows, columns, centre x, centre y, radius: 96 rows by 112 columns with the
    // centre at (56, 48).
    sun::SunSpec s = sun::plain_disc(96, 112, 56, 48, 34);
    s.level = level;
    s.sky = 0.02;
    // A different seed gives different pixels, and so a separate cache entry.
    return sun::with_zone_noise(sun::make_sun(s), s, 0.01, 0.01, seed);
}

// A disc on a much quieter sky: two passes.
sun::SunSpec quiet_sky_spec()
{
    sun::SunSpec s = sun::plain_disc(200, 240, 120, 100, 45);
    s.sky = 0.02;
    return s;
}

cv::Mat quiet_sky_disc()
{
    const sun::SunSpec s = quiet_sky_spec();
    // The sky noise of 0.003 is far below 0.7 * 0.02 = 0.014, the ratio the tests below assert
    // before they expect two passes.
    return sun::with_zone_noise(sun::make_sun(s), s, 0.02, 0.003, 5);
}

bool identical(const cv::Mat& a, const cv::Mat& b)
{
    // Size and type are compared first because cv::norm throws on arrays that do not match.
    return a.size == b.size && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

TEST_F(Denoise, ZeroOrNegativeStrength_ReturnsTheInputItself)
{
    const cv::Mat f = noisy_disc(1);
    const cv::Mat u8(30, 40, CV_8UC3, cv::Scalar(1, 2, 3));
    // A view into f has gaps between its rows; it too must come back as it is and not as a compact
    // copy.
    const cv::Mat strided = f(cv::Rect(3, 3, 50, 40));
    for (double k : {0.0, -1.0}) {
        EXPECT_EQ(guided_denoise(f, k).data, f.data);
        const cv::Mat b = guided_denoise(u8, k);
        EXPECT_EQ(b.data, u8.data);
        EXPECT_EQ(b.type(), CV_8UC3);
        EXPECT_EQ(guided_denoise(strided, k).data, strided.data);
    }
    // Calls that return their input leave no entry behind.
    EXPECT_EQ(denoise_cache_size(), 0u);
}

TEST_F(Denoise, Result_LessNoisyNonNegativeAndInputUnchanged)
{
    cv::Mat img = noisy_disc(2);
    img.at<float>(0, 0) = -0.3f;
    img.at<float>(0, 1) = NAN;
    const cv::Mat before = img.clone();
    const cv::Mat out = guided_denoise(img, 1.5);
    ASSERT_EQ(out.type(), CV_32F);
    ASSERT_EQ(out.size(), img.size());
    // The rectangle starts at (2, 2) to leave out the NaN planted at (0, 1), which would not
    // compare equal even to itself.
    EXPECT_TRUE(cv::norm(img(cv::Rect(2, 2, 100, 90)), before(cv::Rect(2, 2, 100, 90)), cv::NORM_INF) == 0.0);
    double mn = 0.0;
    cv::minMaxIdx(out, &mn);
    EXPECT_GE(mn, 0.0);
    // This square surrounds the centre (56, 48); its corners are about 14 pixels away, well inside
    // the radius of 34.
    const cv::Rect flat(46, 38, 20, 20);
    cv::Scalar m0, s0, m1, s1;
    cv::meanStdDev(img(flat), m0, s0);
    cv::meanStdDev(out(flat), m1, s1);
    EXPECT_LT(s1[0], 0.6 * s0[0]);
    EXPECT_NEAR(m1[0], m0[0], 0.01);
}

TEST_F(Denoise, EqualContent_GivesTheSameArray)
{
    const cv::Mat a = noisy_disc(3);
    const cv::Mat copy = a.clone();
    const cv::Mat first = guided_denoise(a, 0.5);
    EXPECT_EQ(guided_denoise(copy, 0.5).data, first.data);
    // The strength enters the key rounded to three decimals: 0.5004 becomes 0.500 and hits, while
    // 0.5006 becomes 0.501 and makes the second entry.
    EXPECT_EQ(guided_denoise(copy, 0.5004).data, first.data);
    const cv::Mat other = guided_denoise(copy, 0.5006);
    EXPECT_NE(other.data, first.data);
    EXPECT_EQ(denoise_cache_size(), 2u);
}

TEST_F(Denoise, NanSum_NeverHits)
{
    cv::Mat a = noisy_disc(4);
    a.at<float>(10, 10) = NAN;
    const cv::Mat first = guided_denoise(a, 0.5);
    // A NaN pixel makes a sum over the image NaN, which equals nothing, itself included, so the
    // lookup cannot match. first is still held, so a new array cannot have its address.
    EXPECT_NE(guided_denoise(a, 0.5).data, first.data);
}

TEST_F(Denoise, OldestInsertedIsEvicted_AHitKeepsItsPlace)
{
    const cv::Mat A = noisy_disc(5), B = noisy_disc(6), C = noisy_disc(7);
    const cv::Mat ra = guided_denoise(A, 1.0);
    const cv::Mat rb = guided_denoise(B, 1.0);
    EXPECT_EQ(guided_denoise(A, 1.0).data, ra.data);  // hit, order unchanged
    const cv::Mat rc = guided_denoise(C, 1.0);        // evicts A
    EXPECT_EQ(denoise_cache_size(), 2u);
    EXPECT_EQ(guided_denoise(B, 1.0).data, rb.data);
    EXPECT_EQ(guided_denoise(C, 1.0).data, rc.data);
    // This call evicts B, by then the oldest entry. ra keeps its memory alive, so a different
    // pointer proves a new computation.
    const cv::Mat ra2 = guided_denoise(A, 1.0);
    EXPECT_NE(ra2.data, ra.data);
    // The evicted result is still valid and equal to a fresh computation.
    EXPECT_TRUE(identical(ra, ra2));
}

TEST_F(Denoise, Strength_InSixteenBitLevels)
{
    // The first argument is in 16-bit levels for a range topping out at 1: 0.002 * 65535 = 131.07.
    // The second is the level mapped to 65535, by which the strength is divided.
    EXPECT_NEAR(_nlm_strength(1.0 * 0.002 * 65535.0, 1.0), 131.07, 1e-9);
    // Half a level is raised to the minimum strength of 1.
    EXPECT_EQ(_nlm_strength(0.5 / 65535.0 * 65535.0, 1.0), 1.0);
    EXPECT_NEAR(_nlm_strength(1.0 * 0.002 * 65535.0, 4.0), 131.07 / 4.0, 1e-9);
}

TEST_F(Denoise, SixteenBitConversion_TruncatesClipsAndZeroesNan)
{
    cv::Mat ch(1, 6, CV_32F);
    ch.at<float>(0) = 0.5f;    // 32767.5
    ch.at<float>(1) = -0.1f;
    ch.at<float>(2) = 1.5f;
    ch.at<float>(3) = NAN;
    ch.at<float>(4) = 2.0f;    // with top 4: 32767.5
    ch.at<float>(5) = 1.0f;
    // Levels are divided by the second argument, scaled to 65535 and cut, not rounded: 0.5 gives
    // 32767.5 and then 32767.
    const cv::Mat u = _to_u16(ch, 1.0);
    EXPECT_EQ(u.at<uint16_t>(0), 32767);
    EXPECT_EQ(u.at<uint16_t>(1), 0);
    EXPECT_EQ(u.at<uint16_t>(2), 65535);
    // Converting NaN to an integer is undefined in C++, so the zero has to be put in deliberately.
    EXPECT_EQ(u.at<uint16_t>(3), 0);
    EXPECT_EQ(u.at<uint16_t>(5), 65535);
    EXPECT_EQ(_to_u16(ch, 4.0).at<uint16_t>(4), 32767);
}

TEST_F(Denoise, DiscWeight_LinearFromTenToFiftyFivePercent)
{
    cv::Mat lv(1, 5, CV_32F);
    const float M = 0.8f;
    const float f[] = {0.05f, 0.1f, 0.325f, 0.55f, 1.0f};
    for (int i = 0; i < 5; ++i)
        lv.at<float>(i) = f[i] * M;
    // The last entry, 1.0 * M, is the highest level and the reference for the others, so the
    // weights depend on ratios and not on M.
    const cv::Mat t = _disc_weight_of_level(lv);
    EXPECT_EQ(t.at<float>(0), 0.0f);
    EXPECT_NEAR(t.at<float>(1), 0.0f, 1e-6);
    // (0.325 - 0.1) / (0.55 - 0.1) = 0.5, the middle of the linear part.
    EXPECT_NEAR(t.at<float>(2), 0.5f, 1e-6);
    EXPECT_NEAR(t.at<float>(3), 1.0f, 1e-6);
    EXPECT_EQ(t.at<float>(4), 1.0f);
}

TEST_F(Denoise, QuietSky_TwoPassesBlendedByTheDiscWeight)
{
    const cv::Mat img = quiet_sky_disc();
    const double sig = estimate_noise(img);
    const std::optional<double> sky = estimate_noise_sky(img);
    ASSERT_TRUE(sky.has_value());
    // Without this the image would take the single-pass path and the blend below would not apply.
    ASSERT_LT(*sky, 0.7 * sig);
    const double k = 1.2;
    const cv::Mat disc_pass = _nlm_channel(img, k * sig * 65535.0, 1.0);
    const cv::Mat sky_pass = _nlm_channel(img, k * *sky * 65535.0, 1.0);
    const cv::Mat t = _disc_weight(img);
    const cv::Mat out = guided_denoise(img, k);
    int sky_only = 0, disc_only = 0, mixed = 0;
    for (int y = 0; y < img.rows; ++y)
        for (int x = 0; x < img.cols; ++x) {
            const float w = t.at<float>(y, x);
            // The comparison is exact, so guided_denoise must blend in float with this same
            // expression; a rearranged form such as sky + w * (disc - sky) can round differently.
            const float expected = w * disc_pass.at<float>(y, x) + (1.0f - w) * sky_pass.at<float>(y, x);
            ASSERT_EQ(out.at<float>(y, x), expected) << y << "," << x;
            sky_only += w == 0.0f;
            disc_only += w == 1.0f;
            mixed += w > 0.0f && w < 1.0f;
        }
    // The counts make sure that the image really has pure sky, pure disc and a transition; a
    // uniform weight would leave part of the blend untested.
    EXPECT_GT(sky_only, 1000);
    EXPECT_GT(disc_only, 1000);
    EXPECT_GT(mixed, 100);
}

// A disc wide enough for whole filter tiles inside it and whole tiles of
// sky: each pass is skipped where the weight makes the other decide, and
// the blend must not see it.
TEST_F(Denoise, WideQuietSky_SkippedTilesLeaveTheBlend)
{
    sun::SunSpec s = sun::plain_disc(400, 640, 384, 200, 180);
    s.sky = 0.02;
    const cv::Mat img = sun::with_zone_noise(sun::make_sun(s), s, 0.02, 0.003, 6);
    const double sig = estimate_noise(img);
    const std::optional<double> sky = estimate_noise_sky(img);
    ASSERT_TRUE(sky.has_value());
    ASSERT_LT(*sky, 0.7 * sig);
    const cv::Mat t = _disc_weight(img);
    // Whole filter tiles (32 rows, 128 columns) all disc and all sky.
    EXPECT_EQ(cv::countNonZero(t(cv::Rect(256, 192, 256, 32)) != 1.0f), 0);
    // A weight of 0 over the whole tile means that the disc pass has no influence there, just as a
    // weight of 1 rules out the sky pass in the tile above.
    EXPECT_EQ(cv::countNonZero(t(cv::Rect(0, 0, 256, 32))), 0);
    const double k = 0.9;
    const cv::Mat disc_pass = _nlm_channel(img, k * sig * 65535.0, 1.0);
    const cv::Mat sky_pass = _nlm_channel(img, k * *sky * 65535.0, 1.0);
    // The reference blends two passes computed in full, with no weight given to _nlm_channel, so a
    // wrongly skipped tile shows up as a difference.
    cv::Mat want(img.size(), CV_32F);
    for (int y = 0; y < img.rows; ++y)
        for (int x = 0; x < img.cols; ++x) {
            const float w = t.at<float>(y, x);
            want.at<float>(y, x) = w * disc_pass.at<float>(y, x) + (1.0f - w) * sky_pass.at<float>(y, x);
        }
    EXPECT_TRUE(identical(guided_denoise(img, k), want));
}

TEST_F(Denoise, NoSkyOrNoisySky_OnePass)
{
    const cv::Mat same_noise = noisy_disc(8);
    // The 50 x 50 crop is centred on the disc at (120, 100); its corners are about 35 pixels out,
    // inside the radius of 45, so it holds no sky.
    const cv::Mat zone = quiet_sky_disc()(cv::Rect(95, 75, 50, 50)).clone();
    for (const cv::Mat& img : {same_noise, zone}) {
        const double sig = estimate_noise(img);
        const cv::Mat out = guided_denoise(img, 0.8);
        EXPECT_TRUE(identical(out, _nlm_channel(img, 0.8 * sig * 65535.0, 1.0)));
    }
}

TEST_F(Denoise, BrightImage_ScaledToItsMaximum)
{
    const cv::Mat img = noisy_disc(9) * 4.0;
    double mx = 0.0;
    cv::minMaxIdx(img, nullptr, &mx);
    const double sig = estimate_noise(img);
    const cv::Mat out = guided_denoise(img, 1.0);
    // The maximum replaces 1.0 as the level mapped to 65535; with 1.0 the disc, at about 0.8 * 4 =
    // 3.2, would be clipped.
    EXPECT_TRUE(identical(out, _nlm_channel(img, sig * 65535.0, mx)));
    cv::minMaxIdx(out, nullptr, &mx);
    EXPECT_GT(mx, 3.0);
}

TEST_F(Denoise, Colour_EveryChannelAtTheSameStrength)
{
    const cv::Mat grey = noisy_disc(10);
    const cv::Mat bgr = sun::to_bgr(grey);
    const cv::Mat out = guided_denoise(bgr, 1.0);
    ASSERT_EQ(out.type(), CV_32FC3);
    ASSERT_EQ(out.size(), bgr.size());
    // One estimate from the whole stack sets the strength of all three channels; separate
    // estimates would filter them unequally.
    const double sig = estimate_noise(bgr);
    std::vector<cv::Mat> in, res;
    cv::split(bgr, in);
    cv::split(out, res);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(identical(res[static_cast<std::size_t>(i)],
                              _nlm_channel(in[static_cast<std::size_t>(i)], sig * 65535.0, 1.0)))
            << i;
}

TEST_F(Denoise, FourThreadsOnThreeImages_GiveTheOneThreadResults)
{
    // Three images compete for a cache of two entries, so the threads meet hits, misses and
    // evictions.
    const std::vector<cv::Mat> imgs{noisy_disc(11), quiet_sky_disc(), sun::to_bgr(noisy_disc(12))};
    std::vector<cv::Mat> ref;
    for (const cv::Mat& m : imgs) {
        clear_denoise_cache();
        // The clone gives the reference its own memory, apart from the array the cache holds.
        ref.push_back(guided_denoise(m, 1.3).clone());
    }
    clear_denoise_cache();
    // The outer vector gets its full size before the threads start and each thread appends to its
    // own inner vector, so no lock is needed.
    std::vector<std::vector<cv::Mat>> got(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 9; ++i) {
                // The offset t staggers the images: thread 0 starts 0, 1, 2 and thread 1 starts 1,
                // 2, 0, while threads 0 and 3 ask for the same ones.
                const std::size_t j = static_cast<std::size_t>((i + t) % 3);
                got[static_cast<std::size_t>(t)].push_back(guided_denoise(imgs[j], 1.3));
            }
        });
    for (std::thread& th : threads)
        th.join();
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 9; ++i) {
            const std::size_t j = static_cast<std::size_t>((i + t) % 3);
            EXPECT_TRUE(identical(got[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)], ref[j]))
                << t << " " << i;
        }
    EXPECT_LE(denoise_cache_size(), 2u);
}

TEST_F(Denoise, GuidedPass_FlattensNoiseKeepsEdges)
{
    cv::Mat img(60, 60, CV_32F, cv::Scalar(0.2));
    img(cv::Rect(30, 0, 30, 60)).setTo(0.8);
    cv::Mat n(img.size(), CV_32F);
    cv::RNG rng(13);
    rng.fill(n, cv::RNG::NORMAL, 0.0, 0.01);
    img += n;
    // The last argument, 0.0004, is four times the noise variance but far below the 0.09 of a
    // window lying half on each side of the step, so noise is smoothed and the step kept.
    const cv::Mat out = _guided_pass(img, 3, 0.01 * 0.01 * 4);
    ASSERT_EQ(out.type(), CV_32F);
    cv::Scalar m0, s0, m1, s1;
    cv::meanStdDev(img(cv::Rect(5, 5, 18, 50)), m0, s0);
    cv::meanStdDev(out(cv::Rect(5, 5, 18, 50)), m1, s1);
    EXPECT_LT(s1[0], 0.6 * s0[0]);
    // Columns 27 and 32 are close to the step at 30. A plain mean over 7 columns would give about
    // 0.29 and 0.71 there, outside the tolerance.
    EXPECT_NEAR(out.at<float>(30, 27), 0.2, 0.03);
    EXPECT_NEAR(out.at<float>(30, 32), 0.8, 0.03);
}

// A channel's levels converted back and scaled on rows: the whole-image
// calls' values, for odd sizes, single rows and columns and any thread count.
TEST_F(Denoise, ChannelByStrips_TheWholeImageConversion)
{
    for (const cv::Size sz : {cv::Size(112, 96), cv::Size(67, 131), cv::Size(50, 1), cv::Size(1, 70), cv::Size(33, 65)}) {
        cv::Mat ch(sz, CV_32F);
        cv::randu(ch, 0.0, 1.3);
        const double top = 1.3, h = 900.0;
        cv::Mat want;
        // The reference filters the whole channel at strength 900 / 1.3, about 692, and converts
        // the levels back in one call.
        nlm_u16(_to_u16(ch, top), static_cast<float>(_nlm_strength(h, top))).convertTo(want, CV_32F);
        // The factor is cut to float before the product; a double factor could round some pixels
        // differently and break the exact match.
        want = want * static_cast<float>(top / 65535.0);
        for (const int threads : {0, 1, 3, 8}) {
            const testing::MaybeStrips runner(threads);
            EXPECT_EQ(cv::norm(_nlm_channel(ch, h, top), want, cv::NORM_INF), 0.0) << sz << " " << threads;
        }
    }
}

}  // namespace
}  // namespace brennic::processing
