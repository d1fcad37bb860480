/*
 * Draws discs whose limb has a known blur and checks two steps built on that limb: the sigma that
 * estimate_psf_sigma reads back, and the parameter values and messages that auto_corrections
 * proposes. The images come from erf_disc, called with rows, columns, centre x, centre y, radius
 * and sigma, so the expected numbers follow from what was drawn. Input that cannot be measured
 * must give an empty optional or an empty proposal, not a guess.
 */
#include "processing/auto_corrections.h"
#include "processing/blur_estimate.h"

#include "discs.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

namespace brennic::processing {
namespace {

using testing::erf_disc;

// lo and hi bound the estimate, not the drawn sigma: a sharp edge of sigma 0 must read about
// 0.797, and a sigma of 5 must read exactly 3.5.
struct BlurCase {
    double sigma;
    double lo, hi;
};

TEST(BlurEstimate, ErfEdgedDiscs_GiveTheirSigma)
{
    const BlurCase cases[] = {
        {0.0, 0.796, 0.798}, {1.0, 1.14, 1.16}, {2.0, 2.0, 2.1}, {3.0, 3.03, 3.05}, {5.0, 3.5, 3.5},
    };
    for (const auto& c : cases) {
        const cv::Mat L = erf_disc(420, 440, 221.3, 208.6, 160, c.sigma, 0.8, 0.05);
        const auto sg = estimate_psf_sigma(L, {221.3, 208.6, 160});
        ASSERT_TRUE(sg) << c.sigma;
        EXPECT_GE(*sg, c.lo) << c.sigma;
        EXPECT_LE(*sg, c.hi) << c.sigma;
    }
}

TEST(BlurEstimate, LimbMostlyOutsideTheImage_StillMeasured)
{
    // Only the four corners of the 300 x 300 image reach the limb of R 190.
    const cv::Mat L = erf_disc(300, 300, 150, 150, 190, 2.0, 0.8, 0.05);
    // The corners lie 150 * sqrt(2), about 212 pixels, from the centre and the middles of the
    // sides 150, so a limb at 190 crosses the image near its corners alone.
    const auto sg = estimate_psf_sigma(L, {150, 150, 190});
    ASSERT_TRUE(sg);
    EXPECT_NEAR(*sg, 2.05, 0.1);
}

TEST(BlurEstimate, Unmeasurable_GiveNone)
{
    const cv::Mat L = erf_disc(200, 200, 100, 100, 60, 1.0);
    // With the call after it, this places the smallest accepted radius: 49.9 is refused and 50 is
    // measured.
    EXPECT_FALSE(estimate_psf_sigma(L, {100, 100, 49.9}));
    EXPECT_TRUE(estimate_psf_sigma(erf_disc(200, 200, 100, 100, 50, 1.0), {100, 100, 50}));
    EXPECT_FALSE(estimate_psf_sigma(cv::Mat(200, 200, CV_32F, cv::Scalar(0.5)), {100, 100, 60}));
    // Here the disc, 0.1, is darker than the sky, 0.9, so the level rises outwards across the limb
    // instead of falling.
    EXPECT_FALSE(estimate_psf_sigma(erf_disc(200, 200, 100, 100, 60, 1.0, 0.1, 0.9), {100, 100, 60}));
    // Limb off the image: the outer bins stay empty.
    EXPECT_FALSE(estimate_psf_sigma(L, {100, 100, 140}));
}

TEST(AutoCorrections, TiltedBlurredDisc_ProposesBoth)
{
    // The 5th..95th percentile spread of X inside 0.9 R is about 1.4, so a
    // tilt of 0.057 X spreads the gain by about 0.08.
    auto tilt = [](double X, double) { return 1.0 + 0.057 * X; };
    const cv::Mat L = erf_disc(500, 520, 260, 250, 200, 2.0, 0.8, 0.02, tilt);
    const auto prop = auto_corrections(L, geometry::Disc{260, 250, 200});
    ASSERT_EQ(prop.info.size(), 2u);
    EXPECT_EQ(prop.vals.at("illum"), 100.0);
    // The message states half of the spread: 0.08 / 2 gives ±4 %.
    EXPECT_EQ(prop.info[0], "gradiente de iluminación de ±4 % detectado → corregido");
    EXPECT_EQ(prop.vals.at("rl_amount"), 60.0);
    EXPECT_EQ(prop.vals.at("rl_iter"), 15.0);
    EXPECT_GE(prop.vals.at("rl_sigma"), 2.0);
    EXPECT_LE(prop.vals.at("rl_sigma"), 2.1);
    EXPECT_NE(prop.info[1].find(" px → Richardson-Lucy activado"), std::string::npos);

    // A colour stack and its luminance propose the same.
    cv::Mat bgr;
    cv::cvtColor(L, bgr, cv::COLOR_GRAY2BGR);
    const auto c = auto_corrections(bgr, geometry::Disc{260, 250, 200});
    EXPECT_EQ(c.vals, prop.vals);
    EXPECT_EQ(c.info, prop.info);
}

TEST(AutoCorrections, SharpUniformDisc_NoDeconvolution)
{
    const cv::Mat L = erf_disc(500, 520, 260, 250, 200, 0.0, 0.8, 0.02);
    const auto prop = auto_corrections(L, geometry::Disc{260, 250, 200});
    EXPECT_EQ(prop.vals.at("illum"), 0.0);
    // The first BlurCase shows a sharp disc measuring about 0.797; the proposed value is 0.8
    // exactly.
    EXPECT_EQ(prop.vals.at("rl_sigma"), 0.8);
    EXPECT_EQ(prop.vals.at("rl_amount"), 0.0);
    ASSERT_EQ(prop.info.size(), 2u);
    EXPECT_EQ(prop.info[0], "iluminación uniforme (< 3 %) → sin corrección");
    EXPECT_EQ(prop.info[1], "desenfoque del limbo σ ≈ 0.8 px → ya es suficientemente nítido, sin deconvolución");
}

TEST(AutoCorrections, NoDiscOrSmallDisc_Nothing)
{
    const cv::Mat L = erf_disc(200, 200, 100, 100, 50, 1.0);
    // estimate_psf_sigma does measure this same image at radius 50, so auto_corrections needs a
    // larger disc than the estimate does.
    for (const auto& d : {std::optional<geometry::Disc>{}, std::optional<geometry::Disc>{geometry::Disc{100, 100, 50}}}) {
        const auto prop = auto_corrections(L, d);
        EXPECT_TRUE(prop.vals.empty());
        EXPECT_TRUE(prop.info.empty());
    }
}

}  // namespace
}  // namespace brennic::processing
