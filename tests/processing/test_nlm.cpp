#include "processing/nlm.h"

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

namespace brennic::processing {
namespace {

cv::Mat noisy_step(unsigned seed)
{
    cv::Mat img(64, 64, CV_16U, cv::Scalar(10000));
    img(cv::Rect(32, 0, 32, 64)).setTo(40000);
    cv::Mat n(img.size(), CV_32F);
    cv::RNG rng(seed);
    rng.fill(n, cv::RNG::NORMAL, 0.0, 800.0);
    cv::Mat f;
    img.convertTo(f, CV_32F);
    f += n;
    f.convertTo(img, CV_16U);
    return img;
}

double flat_sigma(const cv::Mat& u16)
{
    cv::Scalar mean, sd;
    cv::meanStdDev(u16(cv::Rect(4, 4, 20, 56)), mean, sd);
    return sd[0];
}

TEST(Nlm, NoisyStep_NoiseFallsEdgeStays)
{
    const cv::Mat img = noisy_step(3);
    const cv::Mat before = img.clone();
    const cv::Mat out = nlm_u16(img, 1600.0f);
    ASSERT_EQ(out.type(), CV_16UC1);
    ASSERT_EQ(out.size(), img.size());
    EXPECT_EQ(cv::norm(img, before, cv::NORM_INF), 0.0);
    EXPECT_LT(flat_sigma(out), 0.4 * flat_sigma(img));
    // Across the step the two sides keep their levels.
    EXPECT_NEAR(out.at<uint16_t>(32, 29), 10000, 1200);
    EXPECT_NEAR(out.at<uint16_t>(32, 34), 40000, 1200);
}

TEST(Nlm, WeakStrength_ChangesLittle)
{
    const cv::Mat img = noisy_step(5);
    const cv::Mat out = nlm_u16(img, 1.0f);
    EXPECT_GT(flat_sigma(out), 0.9 * flat_sigma(img));
}

TEST(Nlm, WrongType_Throws)
{
    EXPECT_THROW(nlm_u16(cv::Mat(8, 8, CV_32F, cv::Scalar(0)), 10.0f), std::invalid_argument);
}

}  // namespace
}  // namespace brennic::processing
