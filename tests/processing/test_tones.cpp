/*
 * Checks tone_luminance, which maps a luminance plane and a set of named parameters to a new
 * plane. A helper fills the parameters with their initial values and then applies a test's own
 * settings, so a result depends on the named sliders alone. Flat planes are compared with worked
 * constants, while noise and a synthetic sun are compared with direct calls of local_contrast and
 * boost_prominences.
 */
#include "processing/tones.h"

#include "processing/local_contrast.h"
#include "processing/prominence_weight.h"
#include "processing/prominences.h"
#include "tests/support/synthetic_sun.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace brennic::processing {
namespace {

ProcParams tones(const std::map<std::string, double>& set)
{
    ProcParams p;
    p.values = initial_values();
    for (const auto& [k, v] : set)
        p.set(k, v);
    return p;
}

struct ToneCase {
    std::map<std::string, double> set;
    float in;
    double out;
};

// Constant planes: the guide of a negative plane is 0, of one >= 1 is 1.
TEST(Tones, ConstantPlanes)
{
    // Exposure scales by 2^(value/50): 100 takes 0.2 to 0.8 and -50 takes it to 0.1. Full contrast
    // gives 3x^2 - 2x^3, so 0.25 becomes 0.1875 - 0.03125 = 0.15625 and 0.5 stays put. The empty
    // sets must pass values outside 0..1 through unclipped.
    const ToneCase cases[] = {
        {{{"exposure", 100}}, 0.2f, 0.8},
        {{{"exposure", -50}}, 0.2f, 0.1},
        {{{"blacks", 100}}, 0.0f, 1.0 / 6.0},
        {{{"blacks", 100}}, 1.0f, 1.0},
        {{{"whites", 100}}, 0.35f, 0.5},
        {{{"contrast", 100}}, 0.25f, 0.15625},
        {{{"contrast", 100}}, 0.5f, 0.5},
        {{{"contrast", 100}}, 0.75f, 0.84375},
        {{{"contrast", 100}}, 1.3f, 1.0},
        {{{"shadows", 50}}, -0.2f, -0.2 * 1.75},
        {{{"shadows", -50}}, -0.2f, -0.2 * 0.55},
        {{{"shadows", 50}}, 1.2f, 1.2},
        {{{"highlights", 50}}, 1.2f, 1.0 - 0.55 * (1.0 - 1.2)},
        {{{"highlights", 50}}, -0.2f, -0.2},
        {{}, -0.3f, -0.3},
        {{}, 1.7f, 1.7},
    };
    for (const auto& c : cases) {
        const cv::Mat L(40, 50, CV_32F, cv::Scalar(c.in));
        const cv::Mat out = tone_luminance(L, tones(c.set));
        ASSERT_EQ(out.type(), CV_32F);
        double lo = 0, hi = 0;
        // Both extremes are compared, so a deviation at a border or in a single pixel fails the
        // case too.
        cv::minMaxLoc(out, &lo, &hi);
        const std::string what = (c.set.empty() ? "none" : c.set.begin()->first) + " at " + std::to_string(c.in);
        EXPECT_NEAR(lo, c.out, 2e-6) << what;
        EXPECT_NEAR(hi, c.out, 2e-6) << what;
        // The plane handed in must keep its value, as callers go on using it.
        EXPECT_EQ(L.at<float>(0, 0), c.in);
    }
}

TEST(Tones, MissingToneKey_Raises)
{
    ProcParams p = tones({});
    p.values.erase("highlights");
    const cv::Mat L(10, 10, CV_32F, cv::Scalar(0.5));
    EXPECT_THROW(tone_luminance(L, p), MissingParam);
}

TEST(Tones, ClarityAndTextureScalesFollowTheLongerSide)
{
    cv::Mat L(300, 500, CV_32F);
    cv::RNG(3).fill(L, cv::RNG::UNIFORM, 0.0, 1.0);
    const cv::Mat c = tone_luminance(L, tones({{"clarity", 40}}));
    EXPECT_EQ(cv::norm(c, local_contrast(L, 8.0, 0.4), cv::NORM_INF), 0.0);
    const cv::Mat t = tone_luminance(L, tones({{"texture", -30}}));
    EXPECT_EQ(cv::norm(t, local_contrast(L, 1.2, -0.3), cv::NORM_INF), 0.0);
    cv::Mat big(100, 4000, CV_32F);
    cv::RNG(4).fill(big, cv::RNG::UNIFORM, 0.0, 1.0);
    // A longer side of 500 takes clarity scale 8.0 and one of 4000 takes 60.0. This is not plain
    // proportion, since 60/4000 of 500 would be 7.5.
    EXPECT_EQ(cv::norm(tone_luminance(big, tones({{"clarity", 40}})), local_contrast(big, 60.0, 0.4), cv::NORM_INF), 0.0);
}

TEST(Tones, ProminenceBandMeasuredBeforeExposure)
{
    geometry::testing::HalphaSpec spec;
    spec.size = 256;
    spec.cx = 127.3;
    spec.cy = 130.1;
    spec.R = 80;
    const cv::Mat L = geometry::testing::make_halpha_sun(spec);
    const geometry::Disc d{spec.cx, spec.cy, spec.R};
    ProcParams p = tones({{"prom_boost", 60}, {"exposure", 50}});
    p.disc = d;
    const cv::Mat out = tone_luminance(L, p);
    // The weight is measured on L as it came, while the boost works on L * 2.0, the plane after
    // exposure 50. Measuring after the exposure would give the weight other input values.
    const auto geo = prominence_weight(L, 0.5, d);
    const cv::Mat want = boost_prominences(L * 2.0, geo, 60, 0, 0);
    EXPECT_LE(cv::norm(out, want, cv::NORM_INF), 1e-6);
}

}  // namespace
}  // namespace brennic::processing
