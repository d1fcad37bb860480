#include "processing/helpers.h"

#include <gtest/gtest.h>

#include <vector>

namespace brennic::processing {
namespace {

TEST(Fingerprint, NoneCopyAndReusedBlock)
{
    EXPECT_FALSE(fp(cv::Mat()).has_value());
    cv::Mat a(300, 300, CV_32FC3, cv::Scalar(0.25, 0.5, 0.75));
    const auto fa = fp(a);
    ASSERT_TRUE(fa);
    EXPECT_EQ(fa->shape, (std::vector<int>{300, 300, 3}));
    EXPECT_DOUBLE_EQ(fa->sum, 25 * 1.5);  // 5 rows x 5 columns sampled
    EXPECT_EQ(*fp(a), *fa);
    EXPECT_NE(*fp(a.clone()), *fa);

    // The key keeps the buffer: a new array of equal content cannot take
    // the freed block's address while the fingerprint lives.
    auto held = fp(cv::Mat(300, 300, CV_32F, cv::Scalar(1)));
    for (int i = 0; i < 20; ++i) {
        const cv::Mat b(300, 300, CV_32F, cv::Scalar(1));
        EXPECT_NE(*fp(b), *held);
    }
}

TEST(ApplyOnLuma, WindowFollowsRadiusAbove50)
{
    const cv::Mat img(400, 400, CV_32F, cv::Scalar(0.5));
    cv::Size seen;
    auto fn = [&](const cv::Mat& c) {
        seen = c.size();
        return cv::Mat(c.size(), CV_32F, cv::Scalar(1.0));
    };
    cv::Mat out = apply_on_luma(img, geometry::Disc{200, 200, 50}, fn);
    EXPECT_EQ(seen, img.size());
    out = apply_on_luma(img, geometry::Disc{200, 200, 50.5}, fn);
    // m = 65.65: rows and columns 134 .. 265.
    EXPECT_EQ(seen, cv::Size(132, 132));
    EXPECT_EQ(out.at<float>(200, 200), 1.0f);
    EXPECT_EQ(out.at<float>(133, 200), 0.5f);
    EXPECT_EQ(out.at<float>(134, 134), 1.0f);
    EXPECT_EQ(out.at<float>(265, 265), 1.0f);
    EXPECT_EQ(out.at<float>(266, 265), 0.5f);
}

TEST(ApplyOnLuma, ColourGainOnBlackCappedAt30)
{
    cv::Mat img(60, 60, CV_32FC3, cv::Scalar(0, 0, 0));
    img(cv::Rect(0, 0, 30, 60)).setTo(cv::Scalar(0.1, 0.2, 0.3));
    const cv::Mat out = apply_on_luma(img, std::nullopt, [](const cv::Mat& c) {
        return cv::Mat(c.size(), CV_32F, cv::Scalar(0.5));
    });
    // Black: gain 0.5 / 0.001 capped at 30 times 0 stays 0.
    EXPECT_EQ(out.at<cv::Vec3f>(10, 45), cv::Vec3f(0, 0, 0));
    const cv::Vec3f v = out.at<cv::Vec3f>(10, 5);
    // Hue kept: channels scaled alike.
    EXPECT_NEAR(v[2] / v[0], 3.0, 1e-5);
    const float L = 0.114f * 0.1f + 0.587f * 0.2f + 0.299f * 0.3f;
    EXPECT_NEAR(v[1], 0.2 * 0.5 / (L + 0.001), 1e-5);
}

TEST(ApplyOnLuma, WindowOffImage_CopyWithoutCall)
{
    const cv::Mat img(100, 100, CV_32F, cv::Scalar(0.3));
    bool called = false;
    const cv::Mat out = apply_on_luma(img, geometry::Disc{-500, 50, 60}, [&](const cv::Mat& c) {
        called = true;
        return c;
    });
    EXPECT_FALSE(called);
    EXPECT_NE(out.data, img.data);
    EXPECT_EQ(cv::norm(out, img, cv::NORM_INF), 0.0);
}

TEST(Smoothstep, EndsMiddleAndHardStep)
{
    EXPECT_EQ(smoothstep(0.2, 0.2, 0.5), 0.0);
    EXPECT_NEAR(smoothstep(0.35, 0.2, 0.5), 0.5, 1e-12);
    EXPECT_EQ(smoothstep(0.5, 0.2, 0.5), 1.0);
    EXPECT_EQ(smoothstep(0.3, 0.3, 0.3), 0.0);
    EXPECT_EQ(smoothstep(0.3000001, 0.3, 0.3), 1.0);
    const cv::Mat x = (cv::Mat_<float>(1, 3) << 0.2f, 0.35f, 0.6f);
    const cv::Mat y = smoothstep(x, 0.2, 0.5);
    EXPECT_EQ(y.at<float>(0), 0.0f);
    EXPECT_NEAR(y.at<float>(1), 0.5f, 1e-6);
    EXPECT_EQ(y.at<float>(2), 1.0f);
}

}  // namespace
}  // namespace brennic::processing
