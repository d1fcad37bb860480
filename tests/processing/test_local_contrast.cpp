/*
 * Pins local contrast as l + amount * (l - b) * sqrt(4 l (1 - l)), with b the Gaussian blur of the
 * plane. The root is 1 at mid grey and 0 at black and white, which is why the ends must come back
 * untouched.
 */
#include "processing/local_contrast.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

namespace brennic::processing {
namespace {

// Mixed plane: a gradient with a bright spot, plus pixels at and beyond
// both ends of the range.
cv::Mat plane()
{
    cv::Mat L(40, 50, CV_32F);
    for (int y = 0; y < L.rows; ++y)
        for (int x = 0; x < L.cols; ++x)
            L.at<float>(y, x) = static_cast<float>(0.1 + 0.016 * x + ((x - 25) * (x - 25) + (y - 20) * (y - 20) < 30 ? 0.3 : 0.0));
    L.at<float>(5, 5) = 0.0f;
    L.at<float>(6, 6) = -0.2f;
    L.at<float>(20, 25) = 1.0f;
    L.at<float>(21, 25) = 1.4f;
    return L;
}

TEST(LocalContrast, TinyAmount_ReturnsThePlaneItself)
{
    const cv::Mat L = plane();
    for (double a : {0.0, 0.00009, -0.00009})
        EXPECT_EQ(local_contrast(L, 8.0, a).data, L.data) << a;
    // The limit itself counts as work: 0.0001 gives a new plane, 0.00009 the input's own buffer.
    EXPECT_NE(local_contrast(L, 8.0, 0.0001).data, L.data);
}

TEST(LocalContrast, EndsUnchanged_MidTonesGainDetail)
{
    const cv::Mat L = plane();
    const cv::Mat before = L.clone();
    for (double a : {0.3, 2.0, -0.7}) {
        const cv::Mat out = local_contrast(L, 3.0, a);
        EXPECT_EQ(cv::norm(L, before, cv::NORM_INF), 0.0);
        for (int y = 0; y < L.rows; ++y)
            for (int x = 0; x < L.cols; ++x) {
                const float v = L.at<float>(y, x);
                if (v <= 0.0f || v >= 1.0f) {
                    // Beyond the ends 4 l (1 - l) is negative and its root NaN, so -0.2 and 1.4
                    // have to bypass the formula.
                    EXPECT_EQ(out.at<float>(y, x), v) << a << " " << y << "," << x;
                }
            }
    }
}

TEST(LocalContrast, WorkedFigureAndSoftening)
{
    cv::Mat L = plane();
    cv::Mat base;
    cv::GaussianBlur(L, base, cv::Size(0, 0), 3.0, 3.0);
    const cv::Point p(25, 22);  // on the bright spot, above its surroundings
    const float l = L.at<float>(p), b = base.at<float>(p);
    ASSERT_GT(l, b);
    // At this point l = 0.1 + 0.4 + 0.3 = 0.8, so mid = sqrt(0.64) = 0.8 and the gain is 0.24 of l
    // - b.
    const float mid = std::sqrt(4.0f * l * (1.0f - l));
    EXPECT_FLOAT_EQ(local_contrast(L, 3.0, 0.3).at<float>(p), l + 0.3f * (l - b) * mid);
    // A negative amount pulls the spot towards its surroundings.
    const float soft = local_contrast(L, 3.0, -0.5).at<float>(p);
    EXPECT_LT(soft, l);
    // The pull is 0.5 * 0.8 = 0.4 of the difference, so it cannot overshoot the blurred level.
    EXPECT_GT(soft, b);
}

TEST(LocalContrast, ResultNotClipped)
{
    cv::Mat L(21, 21, CV_32F, cv::Scalar(0.05));
    L.at<float>(10, 10) = 0.95f;
    const cv::Mat out = local_contrast(L, 2.0, 5.0);
    // The blur leaves about 0.09 here and the root is 0.44, so the result is near 0.95 + 5 * 0.86
    // * 0.44 = 2.8.
    EXPECT_GT(out.at<float>(10, 10), 1.0f);
}

}  // namespace
}  // namespace brennic::processing
