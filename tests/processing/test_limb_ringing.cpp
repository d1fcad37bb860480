/*
 * Sharpens a synthetic disc over a sky of 0.02 and checks that suppress_limb_ringing lifts the
 * dark ring outside the limb without touching anything else. Band, kernel and fade are pinned by
 * tables; the pixel test then rebuilds the expected floor from that same band and fade, so a
 * change to either shows up in both places. Whether work was skipped is judged by comparing data
 * pointers.
 */
#include "processing/limb_ringing.h"

#include "geometry/radius_map.h"
#include "processing/wavelets.h"
#include "tests/support/synthetic_sun.h"

#include <gtest/gtest.h>

#include <vector>

namespace brennic::processing {
namespace {

namespace sun = geometry::testing;

struct Scene {
    sun::SunSpec spec;
    cv::Mat src, sharp;
};

Scene sharpened_disc()
{
    Scene s;
    s.spec = sun::plain_disc(160, 180, 90.3, 80.6, 55);
    // The sky is above zero on purpose: the floor under test is the sky level times the fade, and
    // a black sky would give a floor of zero.
    s.spec.sky = 0.02;
    s.src = sun::make_sun(s.spec);
    const std::vector<double> a{500.0};
    s.sharp = wavelet_sharpen(s.src, a, 0.0);
    return s;
}

geometry::Disc disc_of(const sun::SunSpec& s) { return {s.cx, s.cy, s.R}; }

TEST(LimbRinging, Tables)
{
    // The values fit 2 % of the radius with a minimum of 8: 400 and below give 8, 500 gives 10.
    const std::pair<double, double> bands[] = {{100, 8.0}, {400, 8.0}, {500, 10.0}, {1000, 20.0}};
    for (const auto& [R, band] : bands)
        EXPECT_DOUBLE_EQ(_ringing_band(R), band) << R;
    // The sizes fit 2n + 1, with n = 0.003 R rounded half to even and at least 3: 1166 gives
    // 3.498, so 3 and 7; 1500 gives 4.5, so 4 and 9; 2500 gives 7.5, so 8 and 17.
    const std::pair<double, int> ks[] = {{100, 7}, {1000, 7}, {1166, 7}, {1167, 9},
                                         {1500, 9}, {2000, 13}, {2500, 17}};
    for (const auto& [R, k] : ks)
        EXPECT_EQ(_ringing_kernel(R), k) << R;
    EXPECT_EQ(_ringing_fade(-0.4f, 8.0), 1.0f);
    // The inner end is open and abrupt: exactly half a pixel inside the limb the fade is already
    // 0.
    EXPECT_EQ(_ringing_fade(-0.5f, 8.0), 0.0f);
    EXPECT_EQ(_ringing_fade(0.5f, 8.0), 1.0f);
    // Outside it falls linearly from 0.5 px on: 4 of 8 px further out leaves a half, 8 px nothing.
    EXPECT_FLOAT_EQ(_ringing_fade(0.5f + 4.0f, 8.0), 0.5f);
    EXPECT_EQ(_ringing_fade(8.5f, 8.0), 0.0f);
    EXPECT_EQ(_ringing_fade(30.0f, 8.0), 0.0f);
}

TEST(LimbRinging, NothingToDo_ReturnsSharpItself)
{
    const Scene s = sharpened_disc();
    EXPECT_EQ(suppress_limb_ringing(s.sharp, s.src, {90, 80, 20.0}).data, s.sharp.data);
    EXPECT_EQ(suppress_limb_ringing(s.sharp, s.src, {90, 80, NAN}).data, s.sharp.data);
    EXPECT_NE(suppress_limb_ringing(s.sharp, s.src, {90, 80, 20.5}).data, s.sharp.data);
    // Fade zone off the image: a disc far away, or the image deep inside it.
    EXPECT_EQ(suppress_limb_ringing(s.sharp, s.src, {-5000, 80, 100}).data, s.sharp.data);
    // The farthest corner is about 120 px from the centre, so no pixel comes near a limb at 400.
    EXPECT_EQ(suppress_limb_ringing(s.sharp, s.src, {90, 80, 400}).data, s.sharp.data);
}

TEST(LimbRinging, SharpenedDisc_NoRingBelowTheFadedFloor)
{
    const Scene s = sharpened_disc();
    cv::Mat sharp = s.sharp.clone();
    // A few negatives and positives deep in the disc and far in the sky.
    sharp.at<float>(80, 90) = -0.3f;
    sharp.at<float>(82, 92) = 1.7f;
    sharp.at<float>(5, 5) = -0.1f;
    const cv::Mat sharp_before = sharp.clone(), src_before = s.src.clone();
    const geometry::Disc d = disc_of(s.spec);
    const cv::Mat r = geometry::radius_map(sharp.rows, sharp.cols, d.cx, d.cy);
    const cv::Mat r_before = r.clone();

    const cv::Mat out = suppress_limb_ringing(sharp, s.src, d);
    ASSERT_EQ(out.type(), CV_32F);
    EXPECT_EQ(cv::norm(sharp, sharp_before, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(s.src, src_before, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(r, r_before, cv::NORM_INF), 0.0);

    const double band = _ringing_band(d.R);
    int ring_before = 0;
    for (int y = 0; y < out.rows; ++y)
        for (int x = 0; x < out.cols; ++x) {
            const float dist = r.at<float>(y, x) - static_cast<float>(d.R);
            const float fade = _ringing_fade(dist, band);
            const float in = sharp.at<float>(y, x), res = out.at<float>(y, x);
            if (fade > 0.0f) {
                // The unsharpened image is nowhere below the sky level.
                ring_before += in < 0.02f * fade - 1e-6f;
                // With R = 55 the band is 8, so 4.5 px outside the limb the fade is 0.5 and the
                // floor 0.01.
                ASSERT_GE(res, 0.02f * fade - 1e-6f) << y << "," << x;
                ASSERT_GE(res, in);
            } else {
                ASSERT_EQ(res, std::max(in, 0.0f)) << y << "," << x;
            }
        }
    // Without a real ring in the input the floor checks above would pass for a function that does
    // nothing.
    EXPECT_GT(ring_before, 50);
    EXPECT_EQ(out.at<float>(80, 90), 0.0f);
    EXPECT_EQ(out.at<float>(82, 92), 1.7f);
    EXPECT_EQ(out.at<float>(5, 5), 0.0f);
}

TEST(LimbRinging, Colour_OneFadeAndAFloorPerChannel)
{
    const Scene s = sharpened_disc();
    const cv::Mat src = sun::to_bgr(s.src, 0.5, 1.0, 1.5), sharp = sun::to_bgr(s.sharp, 0.5, 1.0, 1.5);
    const geometry::Disc d = disc_of(s.spec);
    const cv::Mat out = suppress_limb_ringing(sharp, src, d);
    ASSERT_EQ(out.type(), CV_32FC3);
    std::vector<cv::Mat> in_s, in_src, res;
    cv::split(sharp, in_s);
    cv::split(src, in_src);
    cv::split(out, res);
    // The channels have skies of 0.01, 0.02 and 0.03, so one floor shared by all three would fail
    // here.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(cv::norm(res[i], suppress_limb_ringing(in_s[i], in_src[i], d), cv::NORM_INF), 0.0) << i;
}

}  // namespace
}  // namespace brennic::processing
