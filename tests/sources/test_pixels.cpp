#include "sources/pixels.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace brennic::sources;

TEST(Pixels, SixteenBitRoundsHalfUpAndSaturates)
{
    cv::Mat m = (cv::Mat_<float>(1, 5) << 0.5f, 1.0f, -0.2f, 3.0f, NAN);
    cv::Mat u = to_u16(m);
    ASSERT_EQ(u.type(), CV_16U);
    EXPECT_EQ(u.at<uint16_t>(0, 0), 32768);
    EXPECT_EQ(u.at<uint16_t>(0, 1), 65535);
    EXPECT_EQ(u.at<uint16_t>(0, 2), 0);
    EXPECT_EQ(u.at<uint16_t>(0, 3), 65535);
    EXPECT_EQ(u.at<uint16_t>(0, 4), 0);
}

TEST(Pixels, GrayOfGreyIsTheSameArrayAndOfColourIsLuma)
{
    cv::Mat g(3, 3, CV_32F, cv::Scalar(0.25));
    cv::Mat same = to_gray(g);
    EXPECT_EQ(same.data, g.data);
    cv::Mat c(2, 2, CV_32FC3, cv::Scalar(0, 0, 1));
    cv::Mat y = to_gray(c);
    ASSERT_EQ(y.type(), CV_32F);
    EXPECT_NEAR(y.at<float>(0, 0), 0.299f, 1e-6);
}

TEST(Pixels, AutostretchUsesSubsamplePercentileWithFloor)
{
    cv::Mat zeros(10, 10, CV_32F, cv::Scalar(0));
    zeros.at<float>(1, 1) = 5e-7f;  // not in the subsample: multiplied by 1e6
    zeros.at<float>(2, 2) = 2e-6f;
    cv::Mat s = autostretch(zeros);
    EXPECT_NEAR(s.at<float>(1, 1), 0.5f, 1e-5);
    EXPECT_EQ(s.at<float>(2, 2), 1.0f);
    EXPECT_EQ(s.at<float>(0, 0), 0.0f);

    // A stack above 1: the percentile value maps to 1.
    cv::Mat stack(4, 4, CV_32F, cv::Scalar(4.0));
    stack.at<float>(0, 0) = 2.0f;  // the only subsampled pixel
    cv::Mat t = autostretch(stack);
    EXPECT_EQ(t.at<float>(0, 0), 1.0f);
    EXPECT_EQ(t.at<float>(3, 3), 1.0f);

    cv::Mat neg(1, 1, CV_32F, cv::Scalar(-1.0));
    EXPECT_EQ(autostretch(neg).at<float>(0, 0), 0.0f);
}
