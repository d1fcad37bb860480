/*
 * Checks the text stamp's layout, the pixels of its letters and halo, and an empty text.
 */
#include "batch/stamp.h"

#include <gtest/gtest.h>

using namespace brennic::batch;

TEST(Stamp, Layout_FromWidthOnly)
{
    struct Case {
        int w, h;
        double scale;
        int th;
    };
    // The scale is the width over 1800, but at least 0.5: 600 would give 0.33. The thickness is
    // twice the scale with halves to even, so 2.5 gives 2 and 3.5 gives 4.
    const Case cases[] = {{900, 600, 0.5, 1},   {1800, 1000, 1.0, 2}, {2700, 10, 1.5, 3},
                          {2250, 10, 1.25, 2},  {3150, 10, 1.75, 4},  {600, 4000, 0.5, 1}};
    for (const auto& c : cases) {
        const StampLayout l = stamp_layout(c.w, c.h);
        EXPECT_DOUBLE_EQ(l.scale, c.scale) << c.w;
        EXPECT_EQ(l.th, c.th) << c.w;
    }
    EXPECT_EQ(stamp_layout(1000, 1000).org, cv::Point(20, 975));
}

TEST(Stamp, LettersWhiteHaloDarkRestUnclipped)
{
    cv::Mat img(200, 1800, CV_32FC3, cv::Scalar(2.0, 0.5, 0.5));
    const cv::Mat before = img.clone();
    const cv::Mat out = burn_stamp(img, "2024-05-01 09:40 UT");
    EXPECT_EQ(cv::norm(img, before, cv::NORM_INF), 0.0);
    ASSERT_EQ(out.type(), CV_32FC3);
    int white = 0, halo = 0;
    for (int y = 0; y < out.rows; ++y)
        for (int x = 0; x < out.cols; ++x) {
            const cv::Vec3f v = out.at<cv::Vec3f>(y, x);
            if (v == cv::Vec3f(1, 1, 1))
                ++white;
            // The halo darkens the picture to 15 percent, 0.5 to 0.075.
            if (std::abs(v[1] - 0.075f) < 1e-6f)
                ++halo;
        }
    EXPECT_GT(white, 20);
    EXPECT_GT(halo, 20);
    // Away from the text, 2.0 must survive unclipped.
    EXPECT_EQ(out.at<cv::Vec3f>(10, 10), cv::Vec3f(2.0f, 0.5f, 0.5f));
}

TEST(Stamp, EmptyText_GivesInputAsFloat)
{
    cv::Mat grey(50, 80, CV_32F, cv::Scalar(0.25));
    const cv::Mat out = burn_stamp(grey, "");
    EXPECT_EQ(out.channels(), 1);
    EXPECT_EQ(cv::norm(out, grey, cv::NORM_INF), 0.0);
}
