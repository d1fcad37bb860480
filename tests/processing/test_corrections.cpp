/*
 * Tests the image corrections one by one (illumination gain, dust lift, non-local means,
 * Richardson-Lucy deconvolution) and then apply_corrections, which chains them and caches the
 * result. Inputs are synthetic discs with a known ramp, mote or noise, so the bounds follow from
 * the numbers drawn. The chain tests start from off_params, switch stages on with set and pass a
 * key made by key_of from the image. They share one cache that no test here clears, and so depend
 * on different images having different keys. Comparing data pointers tells a returned input or a
 * cache hit from a newly made array.
 */
#include "processing/corrections.h"
#include "processing/deconvolve.h"
#include "processing/dust.h"
#include "processing/illumination.h"
#include "processing/nlm_denoise.h"
#include "processing/strips.h"
#include "sources/pixels.h"

#include "discs.h"
#include "runner.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <thread>

namespace brennic::processing {
namespace {

using testing::erf_disc;

double mean_in(const cv::Mat& m, double cx, double cy, double r)
{
    cv::Mat mask(m.size(), CV_8U, cv::Scalar(0));
    // Thickness -1 fills the circle; a positive one would leave just its outline in the mask.
    cv::circle(mask, cv::Point(static_cast<int>(cx), static_cast<int>(cy)), static_cast<int>(r), cv::Scalar(255), -1);
    return cv::mean(m, mask)[0];
}

// Relative spread (max - min) / mean over the inner disc.
double spread_in(const cv::Mat& m, double cx, double cy, double r)
{
    cv::Mat mask(m.size(), CV_8U, cv::Scalar(0));
    // The casts drop fractions: a radius of 0.85 * 230 = 195.5 becomes 195. Callers pass less than
    // the full radius, because the blurred limb would otherwise dominate the minimum.
    cv::circle(mask, cv::Point(static_cast<int>(cx), static_cast<int>(cy)), static_cast<int>(r), cv::Scalar(255), -1);
    double lo = 0, hi = 0;
    cv::minMaxLoc(m, &lo, &hi, nullptr, nullptr, mask);
    return (hi - lo) / cv::mean(m, mask)[0];
}

TEST(Illumination, SmallLumaScales)
{
    const cv::Mat L(1000, 1400, CV_32F, cv::Scalar(0.5));
    // The width of 1400 is brought to 700, a scale of 0.5, so the 1000 rows become 500; cv::Size
    // lists the width first.
    const auto [Ls, s] = small_luma(L, 700);
    EXPECT_EQ(s, 0.5);
    EXPECT_EQ(Ls.size(), cv::Size(700, 500));
    const auto [same, s1] = small_luma(L, 1400);
    EXPECT_EQ(s1, 1.0);
    // Equal pointers show that an image already within the limit comes back without a copy.
    EXPECT_EQ(same.data, L.data);
}

TEST(Illumination, PolyBasisColumnOrder)
{
    const cv::Mat X = (cv::Mat_<float>(2, 1) << 2.0f, 3.0f), Y = (cv::Mat_<float>(2, 1) << 5.0f, 7.0f);
    // The basis has one channel per term. Reshaping to one channel and two rows puts each sample
    // in a row and its six terms in columns.
    const cv::Mat b = poly_basis(X, Y, 2).reshape(1, 2);
    ASSERT_EQ(b.cols, 6);
    // Row 0 is the sample X = 2, Y = 5, so XY is 10. Powers of Y run fastest, and terms of a total
    // degree above 2 are left out.
    const float want[] = {1, 5, 25, 2, 10, 4};  // 1, Y, Y^2, X, XY, X^2
    for (int c = 0; c < 6; ++c)
        EXPECT_EQ(b.at<float>(0, c), want[c]);
    EXPECT_EQ(poly_basis(X, Y, 0).channels(), 1);
}

TEST(Illumination, LinearRamp_LevelledAtOrder1)
{
    auto ramp = [](double X, double Y) { return 1.0 + 0.1 * X - 0.05 * Y; };
    const cv::Mat L = erf_disc(600, 640, 330, 290, 230, 1.0, 0.7, 0.02, ramp);
    const geometry::Disc d{330, 290, 230};
    const auto g = illumination_gain(L, d, 1, 1.0);
    ASSERT_TRUE(g);
    // The gain is normalised to a mean of 1 inside 0.9 R, so levelling keeps the brightness of the
    // disc.
    EXPECT_NEAR(mean_in(*g, 330, 290, 0.9 * 230), 1.0, 0.01);
    const cv::Mat levelled = L / *g;
    // X and Y are in disc radii. The ramp climbs sqrt(0.1^2 + 0.05^2), about 0.112, per radius,
    // which over 2 * 0.85 radii makes a spread of about 0.19 before levelling.
    EXPECT_GT(spread_in(L, 330, 290, 0.85 * 230), 0.15);
    EXPECT_LT(spread_in(levelled, 330, 290, 0.85 * 230), 0.02);
    // Strength 0 gives ones everywhere.
    const auto g0 = illumination_gain(L, d, 1, 0.0);
    EXPECT_EQ(cv::norm(*g0, cv::Mat::ones(L.size(), CV_32F), cv::NORM_INF), 0.0);
}

TEST(Illumination, BeyondRadius1_6_GainHeldAlongRay)
{
    auto ramp = [](double X, double Y) { return 1.0 + 0.1 * X + 0.04 * Y; };
    const cv::Mat L = erf_disc(600, 640, 300, 290, 120, 1.0, 0.7, 0.02, ramp);
    const auto [g, s] = illum_fit_small(L, {300, 290, 120}, 2);
    ASSERT_TRUE(g);
    // The positions below are full-image pixels, so they fit the small map just when its scale is
    // 1.
    ASSERT_EQ(s, 1.0);
    // 1.6 * 120 = 192 pixels from the centre is where the hold begins; 300 pixels is 2.5 R on the
    // same ray and must show the same gain.
    EXPECT_NEAR(g->at<float>(290, 300 + 192), g->at<float>(290, 300 + 300), 1e-5);
    EXPECT_NEAR(g->at<float>(290 - 192, 300), g->at<float>(290 - 280, 300), 1e-5);
    // Every full-size gain lies within [0.5^s, 2^s].
    const auto half = illumination_gain(L, {300, 290, 120}, 2, 0.5);
    double lo = 0, hi = 0;
    cv::minMaxLoc(*half, &lo, &hi);
    // At strength 0.5 the limits are 0.5^0.5, about 0.707, and 2^0.5, about 1.414; 1e-6 allows for
    // float rounding.
    EXPECT_GE(lo, std::sqrt(0.5) - 1e-6);
    EXPECT_LE(hi, std::sqrt(2.0) + 1e-6);
}

TEST(Illumination, NoFit_GivesNoneWithScale)
{
    const cv::Mat L = erf_disc(1000, 1400, 700, 500, 30, 1.0);
    const auto [g, s] = illum_fit_small(L, {700, 500, 30}, 2);  // Rs 15
    EXPECT_FALSE(g);
    // The scale, 700 / 1400, is reported even though there is no gain to go with it.
    EXPECT_EQ(s, 0.5);
    // Only a band near the limb in view: enough samples within 0.93 R but
    // no pixel within 0.9 R to normalise on.
    const cv::Mat edge = erf_disc(200, 700, 350, -910, 1000, 1.0);
    // The centre lies 910 rows above the image, so the nearest pixel is at 0.91 R: inside 0.93 R,
    // but outside 0.9 R.
    EXPECT_FALSE(illum_fit_small(edge, {350, -910, 1000}, 2).first);
}

// A uniform disc with a round mote, a deep spot, a thin filament and a
// mote at 0.97 R.
cv::Mat dusty_disc()
{
    cv::Mat L = erf_disc(640, 640, 320, 320, 280, 1.0, 0.8, 0.02);
    for (int y = 0; y < L.rows; ++y)
        for (int x = 0; x < L.cols; ++x) {
            // The round mote is 3 % deep with a sigma of 20 pixels, 160 pixels or 0.57 R left of
            // the centre. This is the one feature the dust map should lift.
            const double m = std::exp(-(std::pow(x - 160, 2) + std::pow(y - 320, 2)) / (2 * 20.0 * 20.0));
            // The spot is ten times as deep as the mote, 30 %, and has to stay as it is.
            const double s = std::exp(-(std::pow(x - 400, 2) + std::pow(y - 250, 2)) / (2 * 12.0 * 12.0));
            // The filament is as faint as the mote but narrow: 3 pixels of sigma across and about
            // 200 pixels long.
            const double f = std::abs(x - 380) < 100 ? std::exp(-std::pow(y - 420, 2) / (2 * 3.0 * 3.0)) : 0.0;
            // This one is 320 - 48 = 272 pixels from the centre, 0.97 of the radius of 280, so it
            // tests that the limb zone is left alone.
            const double o = std::exp(-(std::pow(x - 48, 2) + std::pow(y - 320, 2)) / (2 * 8.0 * 8.0));
            L.at<float>(y, x) *= static_cast<float>((1 - 0.03 * m) * (1 - 0.30 * s) * (1 - 0.03 * f) * (1 - 0.03 * o));
        }
    return L;
}

TEST(Dust, MoteLiftedSpotAndFilamentLeft)
{
    const auto [g, s] = dust_gain_map(dusty_disc(), {320, 320, 280}, 40, 0.05);
    ASSERT_TRUE(g);
    EXPECT_EQ(s, 1.0);
    double lo = 0;
    cv::minMaxLoc(*g, &lo);
    // The map may brighten but not darken: nowhere does it fall below 1.
    EXPECT_GE(lo, 1.0);
    // Smoothing takes a little of the depth; the ideal lift is 1 / (1 - 0.026).
    const float mote = g->at<float>(320, 160);
    EXPECT_GT(mote, 1.018f);
    EXPECT_LT(mote, 1.0 / (1.0 - 0.026) + 0.001);
    EXPECT_LT(g->at<float>(250, 400), 1.003);
    EXPECT_LT(g->at<float>(420, 380), 1.01);
    EXPECT_LT(g->at<float>(320, 48), 1.002);
    // A disc radius of 19 gives no map, whatever the image holds.
    EXPECT_FALSE(dust_gain_map(dusty_disc(), {320, 320, 19}, 60, 0.05).first);
}

double sd_in(const cv::Mat& m, const cv::Rect& r)
{
    cv::Scalar mean, sd;
    cv::meanStdDev(m(r), mean, sd);
    // Element 0 is the first channel, so this helper suits single-channel images.
    return sd[0];
}

cv::Mat noisy_disc(int n, double R, double sigma_noise)
{
    cv::Mat L = erf_disc(n, n, n / 2.0, n / 2.0, R, 1.0, 0.6, 0.02);
    cv::Mat noise(L.size(), CV_32F);
    // The fixed seed makes equal arguments give equal pixels. FreedStackAndEqualNewOne_NeverHit
    // needs that to build the same image again in new memory.
    cv::RNG(5).fill(noise, cv::RNG::NORMAL, 0.0, sigma_noise);
    return L + noise;
}

// Blue / red of every pixel where the image is bright enough to tell.
void expect_hue_kept(const cv::Mat& before, const cv::Mat& after)
{
    for (int y = 0; y < before.rows; y += 7)
        for (int x = 0; x < before.cols; x += 7) {
            const cv::Vec3f a = before.at<cv::Vec3f>(y, x), b = after.at<cv::Vec3f>(y, x);
            // Dim red values are skipped, since the ratio would magnify their rounding errors
            // beyond the tolerance of 1e-4.
            if (a[2] > 0.1f && b[2] > 0.01f) {
                // A failed ASSERT returns from this helper alone, so a call reports one pixel at
                // most and the calling test goes on.
                ASSERT_NEAR(b[0] / b[2], a[0] / a[2], 1e-4);
            }
        }
}

cv::Mat tinted(const cv::Mat& g)
{
    cv::Mat out;
    // The planes are in the order blue, green, red, so blue / red is 0.5 everywhere and the red
    // plane equals g.
    cv::merge(std::vector<cv::Mat>{g * 0.5, g * 0.8, g}, out);
    return out;
}

TEST(Nlm, ThresholdLinearityAndHue)
{
    const cv::Mat L = noisy_disc(160, 60, 0.02);
    // A strength this small counts as off, and the input array itself comes back.
    EXPECT_EQ(nlm_denoise(L, 0.01).data, L.data);
    const cv::Mat a = nlm_denoise(L, 5.0);
    EXPECT_NE(a.data, L.data);
    // Columns and rows 65 to 94 surround the centre (80, 80) well inside the radius of 60, so the
    // deviation there is noise and not limb.
    const cv::Rect flat(65, 65, 30, 30);
    EXPECT_LT(sd_in(a, flat), 0.6 * sd_in(L, flat));
    // Twice the input gives twice the output.
    const cv::Mat b = nlm_denoise(L * 2.0, 5.0);
    EXPECT_LE(cv::norm(b, a * 2.0, cv::NORM_INF), 1e-5);
    // Levels above 1 are not clipped.
    double hi = 0;
    // The disc level becomes 0.6 * 3 = 1.8, which clipping at 1 would pull below the bound of 1.5.
    cv::minMaxLoc(nlm_denoise(L * 3.0, 5.0), nullptr, &hi);
    EXPECT_GT(hi, 1.5);

    const cv::Mat c = tinted(L);
    expect_hue_kept(c, nlm_denoise(c, 5.0, geometry::Disc{80, 80, 60}));
}

TEST(Nlm, NanBecomesZero)
{
    cv::Mat L = noisy_disc(64, 20, 0.01);
    L.at<float>(8, 8) = NAN;  // in the level sample
    L.at<float>(10, 11) = NAN;
    const cv::Mat out = nlm_denoise(L, 5.0);
    // checkRange fails on NaN and on infinity, so this covers all pixels. The next check shows
    // that the two bad samples did not upset the level of the disc.
    EXPECT_TRUE(cv::checkRange(out));
    EXPECT_NEAR(out.at<float>(32, 32), 0.6, 0.05);
}

TEST(Deconvolution, SteepensLimbKeepsFlatNeverNegative)
{
    const cv::Mat L = erf_disc(200, 200, 100, 100, 60, 2.0, 0.8, 0.0);
    // Either an amount of 0.005 or zero iterations turns the stage off, and then no new array is
    // made.
    EXPECT_EQ(rl_deconvolve(L, 2.0, 15, 0.005).data, L.data);
    EXPECT_EQ(rl_deconvolve(L, 2.0, 0, 1.0).data, L.data);
    const cv::Mat out = rl_deconvolve(L, 2.0, 15, 1.0);
    // Steepest fall along the row through the centre.
    auto steepest = [](const cv::Mat& m) {
        double best = 0;
        // The limb crosses this row at x = 100 + 60 = 160, inside the range searched.
        for (int x = 150; x < 175; ++x)
            best = std::max(best, static_cast<double>(m.at<float>(100, x) - m.at<float>(100, x + 1)));
        return best;
    };
    EXPECT_GT(steepest(out), 1.5 * steepest(L));
    double lo = 0;
    cv::minMaxLoc(out, &lo);
    EXPECT_GE(lo, 0.0);

    const cv::Mat flat(120, 120, CV_32F, cv::Scalar(0.4));
    // A flat image equals its own blur, so the iterations have nothing to correct, at the borders
    // included.
    EXPECT_LE(cv::norm(rl_deconvolve(flat, 1.5, 20, 1.0), flat, cv::NORM_INF), 1e-5);

    // sigma below 0.3 is 0.3; the integer part of the iterations counts.
    EXPECT_EQ(cv::norm(rl_deconvolve(L, 0.1, 5, 0.6), rl_deconvolve(L, 0.3, 5, 0.6), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(rl_deconvolve(L, 1.2, 15.9, 0.6), rl_deconvolve(L, 1.2, 15, 0.6), cv::NORM_INF), 0.0);

    const cv::Mat c = tinted(L + 0.05);
    expect_hue_kept(c, rl_deconvolve(c, 2.0, 10, 1.0));
}

// Parameters with every correction off.
ProcParams off_params()
{
    ProcParams p;
    // The disc is not set here; a test of the stages that need one has to fill p.disc itself.
    p.values = initial_values();
    return p;
}

// The key stands for the array, not its content: repeated calls on one image agree, while a clone
// or an equal image made later gets another key.
CacheKey key_of(const cv::Mat& m) { return CacheKey{key_item(fp(m))}; }

TEST(Chain, AtThresholds_InputItselfCacheUntouched)
{
    const cv::Mat img = noisy_disc(120, 40, 0.01);
    ProcParams p = off_params();
    // These four values sit exactly on their thresholds and still count as off; 0.03 for nlm
    // further down is just above its own.
    p.set("illum", 0.5);
    p.set("dust", 0.5);
    p.set("nlm", 0.02);
    p.set("rl_amount", 0.5);
    p.disc = geometry::Disc{60, 60, 40};
    const Corrected c = apply_corrections(img, p, key_of(img));
    EXPECT_EQ(c.image.data, img.data);
    EXPECT_FALSE(c.gain);
    // A run with no active stage stores nothing, so it cannot push a useful entry out of the
    // cache.
    EXPECT_FALSE(corrections_cached(p, key_of(img)));

    p.set("nlm", 0.03);
    const Corrected d = apply_corrections(img, p, key_of(img));
    EXPECT_NE(d.image.data, img.data);
    EXPECT_TRUE(corrections_cached(p, key_of(img)));
}

TEST(Chain, EqualKeysShareArrays_RoundedDiscHits_MissingApartFromDefault)
{
    const cv::Mat img = erf_disc(400, 400, 200, 200, 150, 1.0, 0.7, 0.02, [](double X, double) { return 1 + 0.1 * X; });
    ProcParams p = off_params();
    p.set("illum", 100);
    p.disc = geometry::Disc{200, 200, 150.01};
    const cv::Mat before = img.clone();
    const Corrected a = apply_corrections(img, p, key_of(img));
    ASSERT_TRUE(a.gain);
    // The corrections must not write into the caller's pixels.
    EXPECT_EQ(cv::norm(img, before, cv::NORM_INF), 0.0);
    const Corrected b = apply_corrections(img, p, key_of(img));
    EXPECT_EQ(b.image.data, a.image.data);
    EXPECT_EQ(b.gain->data, a.gain->data);

    ProcParams q = p;
    // 150.01 and 150.04 must share an entry, so the disc enters the key rounded; to one decimal
    // both are 150.0.
    q.disc->R = 150.04;
    EXPECT_EQ(apply_corrections(img, q, key_of(img)).image.data, a.image.data);

    ProcParams r = p;
    // dust_size takes part in the key even while dust is off, so the result is computed again: a
    // new array with the same pixels.
    r.set("dust_size", 80);
    EXPECT_FALSE(corrections_cached(r, key_of(img)));
    const Corrected e = apply_corrections(img, r, key_of(img));
    EXPECT_NE(e.image.data, a.image.data);
    EXPECT_EQ(cv::norm(e.image, a.image, cv::NORM_INF), 0.0);
}

// The gain and its product made by strips: the quotients and products of
// the library's whole-image calls, for any depth, channel count and thread
// count, a view of a larger image, and a strip tail of one row.
TEST(Chain, GainByStrips_TheLibraryQuotientsAndProducts)
{
    const cv::Mat grey = erf_disc(353, 301, 150.3, 170.6, 110, 1.0, 0.7, 0.02,
                                  [](double X, double Y) { return 1 + 0.1 * X - 0.05 * Y * Y; });
    cv::Mat u16;
    // The disc peaks near 0.7 * 1.1 = 0.77, which becomes about 46200 and stays within 16 bits.
    grey.convertTo(u16, CV_16U, 60000.0);
    const cv::Mat wide = erf_disc(400, 420, 200, 170, 110, 1.0, 0.7, 0.02, [](double X, double) { return 1 + 0.1 * X; });
    // The crop moves the disc centre from (200, 170) to (200 - 17, 170 - 30) = (183, 140), as the
    // case table has it. Its rows are not contiguous in memory.
    const cv::Mat view = wide(cv::Rect(17, 30, 385, 353));
    struct Case {
        const char* name;
        cv::Mat img;
        geometry::Disc disc;
        double dust;
    };
    const Case cases[] = {{"grey", grey, {150.3, 170.6, 110}, 0.0},
                          {"colour", tinted(grey), {150.3, 170.6, 110}, 0.0},
                          {"16-bit", u16, {150.3, 170.6, 110}, 0.0},
                          {"view", view, {183, 140, 110}, 0.0},
                          {"with dust", grey, {150.3, 170.6, 110}, 60.0}};
    for (const Case& c : cases) {
        ProcParams p = off_params();
        p.set("illum", 100);
        p.set("dust", c.dust);
        p.disc = c.disc;
        // The plain steps.
        cv::Mat L;
        sources::to_gray(c.img).convertTo(L, CV_32F);
        cv::Mat gain(L.size(), CV_32F, cv::Scalar(1.0f));
        const auto g = illumination_gain(L, c.disc, 2, 1.0);
        ASSERT_TRUE(g) << c.name;
        // The model g describes the unevenness, so the correction is its reciprocal.
        cv::divide(gain, *g, gain);
        if (c.dust > 0.0) {
            // The dust map is measured on the levelled luminance, L times the gain so far.
            // Measuring it on L would mix the illumination slope into the motes and give other
            // values than the chain.
            const auto [gd, scale] = dust_gain_map(L.mul(gain), c.disc, 80.0, 0.05);
            ASSERT_TRUE(gd) << c.name;
            cv::Mat up, powd;
            cv::resize(*gd, up, L.size(), 0, 0, cv::INTER_LINEAR);
            // The dust strength acts as an exponent: at 60 a lift of 1.02 becomes 1.02^0.6, about
            // 1.012, and a gain of 1 stays 1.
            cv::pow(up, c.dust / 100.0, powd);
            gain = gain.mul(powd);
        }
        cv::Mat f, want;
        c.img.convertTo(f, CV_32F);
        if (f.channels() == 1) {
            cv::multiply(f, gain, want);
        } else {
            cv::Mat g3;
            // cv::multiply needs equal channel counts, so the gain is repeated for blue, green and
            // red.
            cv::merge(std::vector<cv::Mat>{gain, gain, gain}, g3);
            cv::multiply(f, g3, want);
        }
        for (const int threads : {0, 1, 3, 8}) {
            const cv::Mat copy = c.img.clone();  // a new key each time
            // The runner needs a name: an unnamed temporary would be destroyed at the end of its
            // own statement, before apply_corrections runs.
            const testing::MaybeStrips runner(threads);
            const Corrected got = apply_corrections(copy, p, key_of(copy));
            ASSERT_TRUE(got.gain) << c.name;
            // The tolerance is zero, so the chain has to round exactly as the plain steps above,
            // in the same order of operations.
            EXPECT_EQ(cv::norm(*got.gain, gain, cv::NORM_INF), 0.0) << c.name << " " << threads;
            EXPECT_EQ(cv::norm(got.image, want, cv::NORM_INF), 0.0) << c.name << " " << threads;
        }
    }
}

TEST(Chain, NoDiscOrNoModel_GainsAsStated)
{
    const cv::Mat img = tinted(erf_disc(300, 300, 150, 150, 100, 1.0, 0.7, 0.02, [](double X, double) { return 1 + 0.1 * X; }));
    ProcParams p = off_params();
    p.set("illum", 100);
    p.set("dust", 100);
    p.set("nlm", 1);
    // nlm makes the chain run, yet without a disc neither illum nor dust yields a gain, and the
    // optional stays empty.
    const Corrected nodisc = apply_corrections(img, p, key_of(img));
    EXPECT_FALSE(nodisc.gain);

    // Flat sky only: no illumination model, a gain of ones.
    const cv::Mat sky = tinted(cv::Mat(300, 300, CV_32F, cv::Scalar(0.3)));
    ProcParams q = off_params();
    q.set("illum", 100);
    q.disc = geometry::Disc{150, 150, 100};
    const Corrected c = apply_corrections(sky, q, key_of(sky));
    // With a disc but no model the gain exists and is all ones, unlike the empty gain of a missing
    // disc.
    ASSERT_TRUE(c.gain);
    EXPECT_EQ(cv::norm(*c.gain, cv::Mat::ones(sky.size(), CV_32F), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(c.image, sky, cv::NORM_INF), 0.0);

    q.set("dust", 100);
    ProcParams col = q;
    // Erasing the entry tests a missing value, which is a different case from a stored 0.
    col.values.erase("dust");
    const Corrected h = apply_corrections(img, col, key_of(img));
    expect_hue_kept(img, h.image);
}

TEST(Chain, ThrowingStage_LeavesLockAndCacheUsable)
{
    const cv::Mat img = noisy_disc(100, 30, 0.01);
    ProcParams p = off_params();
    p.set("nlm", 2);
    const Corrected good = apply_corrections(img, p, key_of(img));
    // A non-float, four-channel image makes the first stage throw.
    const cv::Mat bad(50, 50, CV_8UC4, cv::Scalar(1, 2, 3, 4));
    EXPECT_ANY_THROW(apply_corrections(bad, p, key_of(bad)));
    // The failed call must neither drop the earlier entry nor keep the lock; a lock still held
    // would block the calls that follow.
    EXPECT_TRUE(corrections_cached(p, key_of(img)));
    EXPECT_EQ(apply_corrections(img, p, key_of(img)).image.data, good.image.data);
}

TEST(Chain, FreedStackAndEqualNewOne_NeverHit)
{
    ProcParams p = off_params();
    p.set("nlm", 2);
    // Just the address is kept for comparison; nothing is read through it once its owner is gone.
    const void* first = nullptr;
    {
        const cv::Mat img = noisy_disc(100, 30, 0.01);
        first = apply_corrections(img, p, key_of(img)).image.data;
    }
    for (int i = 0; i < 5; ++i) {
        // The content equals that of the freed image, and the allocator may even reuse its memory.
        // A key made from address or content alone could therefore match the old entry.
        cv::Mat again = noisy_disc(100, 30, 0.01);
        again.at<float>(0, 0) += 0.0f;
        EXPECT_FALSE(corrections_cached(p, key_of(again)));
        const Corrected c = apply_corrections(again, p, key_of(again));
        EXPECT_NE(c.image.data, first);
        first = c.image.data;
    }
}

TEST(Chain, TwoThreadsDifferentKeys_OwnResults)
{
    const cv::Mat a = noisy_disc(120, 40, 0.01);
    const cv::Mat b = a * 0.5;
    ProcParams p = off_params();
    p.set("nlm", 3);
    // The references come straight from nlm_denoise, so they do not pass through the cache under
    // test.
    const cv::Mat wa = nlm_denoise(a, 3), wb = nlm_denoise(b, 3);
    // Starting at 1.0 makes a thread that stores no result fail the checks. Each thread writes its
    // own element, so no lock is needed.
    std::vector<double> err(2, 1.0);
    std::thread t1([&] {
        double e = 0;
        for (int i = 0; i < 6; ++i)
            e = std::max(e, cv::norm(apply_corrections(a, p, key_of(a)).image, wa, cv::NORM_INF));
        err[0] = e;
    });
    std::thread t2([&] {
        double e = 0;
        for (int i = 0; i < 6; ++i)
            e = std::max(e, cv::norm(apply_corrections(b, p, key_of(b)).image, wb, cv::NORM_INF));
        err[1] = e;
    });
    // Both threads must be joined before err is read; joining makes their writes visible here.
    t1.join();
    t2.join();
    EXPECT_EQ(err[0], 0.0);
    EXPECT_EQ(err[1], 0.0);
}

}  // namespace
}  // namespace brennic::processing
