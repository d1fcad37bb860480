/*
 * Pins the numeric edges of the pixel helpers, namely rounding and clamping to 8 and 16 bits, grey
 * conversion and autostretch, on tiny matrices with results worked out by hand.
 */
#include "sources/pixels.h"

#include <gtest/gtest.h>

#include <cmath>

namespace brennic::sources {
namespace {

TEST(Pixels, IntegerConversions_HalfUpAndSaturate)
{
    struct Case {
        float v;
        int u8, u16;
    };
    // 0.5 * 255 = 127.5 rounds up to 128, while 0.998 * 255 = 254.49 stays at 254; NaN becomes 0.
    for (const Case c : {Case{0.5f, 128, 32768}, Case{1.0f, 255, 65535}, Case{0.998f, 254, 65404},
                         Case{-0.3f, 0, 0}, Case{1.7f, 255, 65535}, Case{NAN, 0, 0}, Case{0.0f, 0, 0}}) {
        const cv::Mat m(1, 1, CV_32F, cv::Scalar(c.v));
        EXPECT_EQ(to_u8(m).at<std::uint8_t>(0, 0), c.u8) << c.v;
        EXPECT_EQ(to_u16(m).at<std::uint16_t>(0, 0), c.u16) << c.v;
    }
    EXPECT_EQ(to_u8(cv::Mat(2, 3, CV_32FC3)).type(), CV_8UC3);
}

TEST(Pixels, Gray_SameArrayForGreyNewForColour)
{
    cv::Mat g(3, 3, CV_32F, cv::Scalar(0.2));
    // Grey input shares its buffer, so writing to the result would change the source.
    EXPECT_EQ(to_gray(g).data, g.data);
    const cv::Mat c(3, 3, CV_32FC3, cv::Scalar(0, 0, 1));
    const cv::Mat y = to_gray(c);
    EXPECT_EQ(y.channels(), 1);
    EXPECT_NEAR(y.at<float>(1, 1), 0.299f, 1e-6);
}

TEST(Pixels, Autostretch_FloorAndPercentile)
{
    cv::Mat z(8, 8, CV_32F, cv::Scalar(0));
    z.at<float>(1, 1) = 0.0000005f;
    z.at<float>(2, 2) = 0.00001f;
    z.at<float>(3, 3) = -0.5f;
    const cv::Mat s = autostretch(z);
    // With nearly all pixels at 0 the divisor is 1e-6, so 5e-7 gives 0.5 and 1e-5 is clipped to 1.
    EXPECT_NEAR(s.at<float>(1, 1), 0.5f, 1e-4);
    EXPECT_EQ(s.at<float>(2, 2), 1.0f);
    EXPECT_EQ(s.at<float>(3, 3), 0.0f);
    EXPECT_EQ(s.at<float>(0, 0), 0.0f);

    // 1 to 4 rows and columns: the single pixel (0, 0) is the sample.
    cv::Mat t(3, 4, CV_32F, cv::Scalar(9));
    t.at<float>(0, 0) = 2.0f;
    EXPECT_EQ(autostretch(t).at<float>(2, 2), 1.0f);
    EXPECT_EQ(autostretch(t).at<float>(0, 0), 1.0f);
    t.at<float>(1, 1) = 1.0f;
    // Pixel (0, 0) still supplies the divisor at percentile 0: 1 / 2 = 0.5.
    EXPECT_EQ(autostretch(t, 0).at<float>(1, 1), 0.5f);
}

}  // namespace
}  // namespace brennic::sources
