/*
 * Checks the sky model fitted to an image, its subtraction at a chosen strength, and the simpler
 * sky_level. subtract_sky removes amount times the model and does not go below 0. Fits are cached
 * and counted, so the tests also cover reuse between calls and use from two threads. Flat images
 * serve where the right answer is known exactly, and a disc over a gradient where a real fit is
 * needed.
 */
#include "processing/helpers.h"
#include "processing/sky.h"

#include "discs.h"

#include <gtest/gtest.h>

#include <thread>

namespace brennic::processing {
namespace {

using testing::erf_disc;

// A disc over a sky that rises from left to right.
cv::Mat disc_on_gradient(int h, int w)
{
    cv::Mat img = erf_disc(h, w, w / 2.0, h / 2.0, h / 4.0, 1.0, 0.8, 0.0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at<float>(y, x) += static_cast<float>(0.05 + 0.05 * x / w);
    return img;
}

TEST(SubtractSky, TinyAmount_ReturnsInput_0001Subtracts)
{
    const cv::Mat img = disc_on_gradient(90, 120);
    // Below 0.001 the same buffer comes back, not a copy; 0.001 itself already subtracts.
    EXPECT_EQ(subtract_sky(img, 0.0009).data, img.data);
    const cv::Mat out = subtract_sky(img, 0.001);
    EXPECT_NE(out.data, img.data);
    EXPECT_LT(cv::sum(out)[0], cv::sum(img)[0]);
}

TEST(SubtractSky, TwoAmounts_FitOnce_RemovedScales)
{
    // Emptying the cache rules out a fit left by another test. The counter is compared with its
    // earlier value because it is not reset here.
    clear_sky_cache();
    const cv::Mat img = disc_on_gradient(150, 200);
    const long before = sky_fit_count();
    const cv::Mat a = subtract_sky(img, 0.3);
    const cv::Mat b = subtract_sky(img, 0.6);
    EXPECT_EQ(sky_fit_count() - before, 1);
    const SkyModels m = sky_model(img);
    ASSERT_EQ(m.size(), 1u);
    // Sky pixel far from the disc: the removed amount doubles.
    const float v = img.at<float>(5, 5);
    EXPECT_NEAR(v - b.at<float>(5, 5), 2.0f * (v - a.at<float>(5, 5)), 1e-5);
    EXPECT_NEAR(v - a.at<float>(5, 5), 0.3f * m[0].at<float>(5, 5), 2e-3);
}

TEST(SubtractSky, Constant_GivesZeroAndHalf)
{
    const cv::Mat img(120, 160, CV_32F, cv::Scalar(0.25));
    EXPECT_LT(cv::norm(subtract_sky(img, 1.0), cv::NORM_INF), 1e-5);
    EXPECT_LT(cv::norm(subtract_sky(img, 0.5), img * 0.5, cv::NORM_INF), 1e-5);
    // Never negative, not clipped at 1.
    cv::Mat hot = img.clone();
    hot.at<float>(60, 80) = 1.5f;
    // 1.5 less the sky of 0.25 is 1.25; one bright pixel among 19200 must hardly move the fit.
    EXPECT_NEAR(subtract_sky(hot, 1.0).at<float>(60, 80), 1.25f, 1e-3);
}

TEST(SkyModel, Sizes_ForAColourStack)
{
    // 3000 x 2000 (width x height): fitted on 400 x 267, models 600 x 400.
    const cv::Mat g(2000, 3000, CV_32F, cv::Scalar(0.1));
    cv::Mat bgr;
    cv::merge(std::vector<cv::Mat>{g, g * 2, g * 3}, bgr);
    const SkyModels m = sky_model(bgr);
    ASSERT_EQ(m.size(), 3u);
    for (const cv::Mat& mdl : m)
        EXPECT_EQ(mdl.size(), cv::Size(600, 400));
    EXPECT_NEAR(m[2].at<float>(100, 100), 0.3f, 1e-5);
    const SkyModels hd = sky_model(cv::Mat(1080, 1920, CV_32F, cv::Scalar(0.1)));
    // The longer side becomes 600; 1080 * 600 / 1920 = 337.5 comes out as 337.
    EXPECT_EQ(hd[0].size(), cv::Size(600, 337));
}

TEST(SkyModel, CopyUnderFourRows_CellsWithoutPixelsStayOut)
{
    // 2 rows: two of four cell rows hold no pixels; the fit uses the others.
    const cv::Mat img(2, 300, CV_32F, cv::Scalar(0.2));
    const SkyModels m = sky_model(img);
    ASSERT_EQ(m.size(), 1u);
    // checkRange fails on NaN or infinity, which a cell without pixels could otherwise spread
    // through the fit.
    EXPECT_TRUE(cv::checkRange(m[0]));
    EXPECT_TRUE(cv::checkRange(subtract_sky(img, 1.0)));
}

TEST(SubtractSky, TwoThreadsOnTwoImages_GetTheirOwnModels)
{
    const cv::Mat a(100, 140, CV_32F, cv::Scalar(0.2));
    const cv::Mat b(100, 140, CV_32F, cv::Scalar(0.6));
    // Equal sizes make a mix-up possible. If b were given a's model, 0.6 - 0.2 = 0.4 would remain;
    // the opposite mix-up would be clipped to 0 and go unseen in ra. Repeating gives the threads
    // more chances to overlap.
    for (int round = 0; round < 20; ++round) {
        cv::Mat ra, rb;
        std::thread t1([&] { ra = subtract_sky(a, 1.0); });
        std::thread t2([&] { rb = subtract_sky(b, 1.0); });
        t1.join();
        t2.join();
        ASSERT_LT(cv::norm(ra, cv::NORM_INF), 1e-5);
        ASSERT_LT(cv::norm(rb, cv::NORM_INF), 1e-5);
    }
}

TEST(SkyLevel, DarkestFifthMedianPerChannel)
{
    cv::Mat g(80, 80, CV_32F, cv::Scalar(0.9));
    // The dark part is 30 of 80 rows, 37.5 %, so the darkest fifth lies wholly within it and its
    // median is 0.1 times the channel's factor.
    g(cv::Rect(0, 0, 80, 30)).setTo(0.1);
    cv::Mat bgr;
    cv::merge(std::vector<cv::Mat>{g * 0.5, g, g * 2}, bgr);
    const std::vector<float> lv = sky_level(bgr);
    ASSERT_EQ(lv.size(), 3u);
    EXPECT_NEAR(lv[0], 0.05f, 1e-6);
    EXPECT_NEAR(lv[2], 0.2f, 1e-6);
}

}  // namespace
}  // namespace brennic::processing
