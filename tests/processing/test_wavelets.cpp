/*
 * Checks wavelet_sharpen, which splits an image into layers by repeated smoothing and puts them
 * back with a gain in percent per layer, optionally thresholded against noise and restricted to
 * covered pixels. Single bright pixels pin the kernel weights and the border rule by hand-worked
 * numbers. Noisy and flat images pin what must hold for whole pictures: unchanged constants, less
 * noise, separate channels. The helpers for the layer threshold and the kernel are also tested
 * directly.
 */
#include "processing/wavelets.h"

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace brennic::processing {
namespace {

// The seed fixes the noise, so a test sees the same pixels on each run and its limits can be
// tight.
cv::Mat noisy_flat(int h, int w, double level, double sigma, unsigned seed)
{
    cv::Mat img(h, w, CV_32F, cv::Scalar(level));
    cv::Mat n(img.size(), CV_32F);
    cv::RNG rng(seed);
    rng.fill(n, cv::RNG::NORMAL, 0.0, sigma);
    return img + n;
}

double stddev(const cv::Mat& m)
{
    cv::Scalar mean, sd;
    cv::meanStdDev(m, mean, sd);
    return sd[0];
}

TEST(WaveletSharpen, NothingToDo_ReturnsTheInputItself)
{
    const cv::Mat f = noisy_flat(20, 30, 0.5, 0.01, 1);
    const cv::Mat u8(20, 30, CV_8U, cv::Scalar(7));
    // An amount as small as 5e-7 counts as zero, and an empty list behaves like a list of zeros.
    const std::vector<double> zero{0.0}, tiny{5e-7}, none{}, four{0, 0, 0, 0};
    for (const auto* a : {&zero, &tiny, &none, &four}) {
        // Equal data pointers show that the input's own buffer comes back, without a copy. A
        // caller that writes to such a result therefore writes to its input. A negative threshold
        // counts as none.
        EXPECT_EQ(wavelet_sharpen(f, *a, 0.0).data, f.data);
        EXPECT_EQ(wavelet_sharpen(f, *a, -1.0).data, f.data);
    }
    const cv::Mat same = wavelet_sharpen(u8, zero, 0.0);
    EXPECT_EQ(same.data, u8.data);
    EXPECT_EQ(same.type(), CV_8U);
    // A negative amount is real work, so the result needs its own buffer and f must keep its
    // pixels.
    const std::vector<double> small{-0.5};
    const cv::Mat before = f.clone();
    const cv::Mat out = wavelet_sharpen(f, small, 0.0);
    EXPECT_NE(out.data, f.data);
    EXPECT_EQ(cv::norm(f, before, cv::NORM_INF), 0.0);
}

TEST(WaveletSharpen, BrightPixel_CentreWeightAndNegativeRing)
{
    const float h = 0.8f;
    cv::Mat img(21, 21, CV_32F, cv::Scalar(0));
    img.at<float>(10, 10) = h;
    const std::vector<double> a{100.0};
    const cv::Mat out = wavelet_sharpen(img, a, 0.0);
    ASSERT_EQ(out.type(), CV_32F);
    // The one-dimensional weights are 1/16, 1/4, 3/8, 1/4, 1/16, so the smoothed centre is 0.375^2
    // h = 0.140625h. Amount 100 adds the layer once more: h + (h - 0.140625h) = 1.859375h.
    // Neighbours start at 0 and get minus their smoothed value.
    EXPECT_FLOAT_EQ(out.at<float>(10, 10), 1.859375f * h);
    EXPECT_FLOAT_EQ(out.at<float>(10, 11), -0.375f * 0.25f * h);
    EXPECT_FLOAT_EQ(out.at<float>(12, 12), -0.0625f * 0.0625f * h);
    // Three columns away lies beyond the first kernel's reach of two, so the pixel stays exactly
    // 0.
    EXPECT_EQ(out.at<float>(10, 13), 0.0f);
}

TEST(WaveletSharpen, EdgePixel_MirrorsWithTheEdgeRepeated)
{
    // Mirrored as ...cba|abc: the corner pixel sees itself at offsets -1
    // and 0, weight (0.25 + 0.375)^2 = 0.390625.
    const float h = 1.0f;
    cv::Mat img(12, 12, CV_32F, cv::Scalar(0));
    img.at<float>(0, 0) = h;
    const std::vector<double> a{100.0};
    const cv::Mat out = wavelet_sharpen(img, a, 0.0);
    EXPECT_FLOAT_EQ(out.at<float>(0, 0), 2.0f * h - 0.390625f * h);
}

// A plate next to empty ground, as a mosaic's panel edge: smoothed over the
// covered pixels alone, its edge gets no seam and the ground stays as it is.
TEST(WaveletSharpen, CoveredPlateBesideEmptyGround_NoSeam)
{
    cv::Mat img(40, 50, CV_32F, cv::Scalar(0.0));
    cv::Mat cover = cv::Mat::zeros(img.size(), CV_8U);
    img(cv::Rect(10, 5, 30, 25)).setTo(0.6);
    cover(cv::Rect(10, 5, 30, 25)).setTo(1);
    img.at<float>(0, 0) = 0.3f;  // ground need not be 0
    cv::Mat bgr;
    cv::merge(std::vector<cv::Mat>{img, img, img}, bgr);
    const std::vector<double> a{500.0, 50.0};
    for (const cv::Mat& in : {img, bgr})
        for (const double thr : {0.0, 2.0}) {
            const cv::Mat out = wavelet_sharpen(in, a, thr, cover);
            EXPECT_LT(cv::norm(out, in, cv::NORM_INF, cover), 1e-5) << in.channels() << " " << thr;
            // Uncovered pixels must come back exactly, including the 0.3 in the corner, while
            // covered ones may differ by rounding.
            EXPECT_EQ(cv::norm(out, in, cv::NORM_INF, cover == 0), 0.0) << in.channels() << " " << thr;
        }
    // Without the coverage the plate's edge overshoots.
    EXPECT_GT(cv::norm(wavelet_sharpen(img, a, 0.0) - 0.6, cv::NORM_INF, cover), 0.5);
}

// Covered everywhere, each level is the plain smoothing: the same pixels.
TEST(WaveletSharpen, FullCoverage_TheResultWithout)
{
    const cv::Mat img = noisy_flat(67, 45, 0.5, 0.05, 3);
    cv::Mat bgr;
    cv::merge(std::vector<cv::Mat>{img, img * 0.7, img * 1.2}, bgr);
    const std::vector<double> a{300.0, 80.0, 20.0};
    for (const cv::Mat& in : {img, bgr})
        for (const int value : {1, 255})
            for (const double thr : {0.0, 2.0}) {
                // Any nonzero coverage value means covered, so 1 and 255 must give the same
                // pixels.
                const cv::Mat cover(in.size(), CV_8U, cv::Scalar(value));
                EXPECT_EQ(cv::norm(wavelet_sharpen(in, a, thr, cover), wavelet_sharpen(in, a, thr), cv::NORM_INF), 0.0)
                    << in.channels() << " " << value << " " << thr;
            }
}

TEST(WaveletSharpen, ConstantImage_Unchanged)
{
    const cv::Mat img(40, 50, CV_32F, cv::Scalar(0.5));
    const std::vector<double> a{100.0, 50.0, 20.0};
    const cv::Mat out = wavelet_sharpen(img, a, 0.0);
    EXPECT_LT(cv::norm(out - 0.5, cv::NORM_INF), 1e-6);
}

TEST(WaveletSharpen, LayerThresholds_FollowTheNoiseRatios)
{
    // The first entry is 3.0 * 0.01 with ratio 1. Later layers hold less of the noise, so their
    // thresholds fall, and from the fourth layer on the value stays the same.
    const double expected[] = {0.03, 0.0067492, 0.0029021, 0.0013836, 0.0013836, 0.0013836};
    for (int j = 0; j < 6; ++j)
        EXPECT_NEAR(_layer_threshold(3.0, 0.01, j), expected[j], 5e-8) << j;
}

TEST(WaveletSharpen, KernelWithHoles_Taps)
{
    // Level j spreads the five weights 2^j apart, which gives 4 * 2^j + 1 taps: 17 for j = 2, with
    // the centre at index 2 << 2 = 8.
    const int taps[] = {5, 9, 17, 33, 65, 129};
    for (int j = 0; j < 6; ++j) {
        const cv::Mat k = _b3_kernel(1 << j);
        ASSERT_EQ(static_cast<int>(k.total()), taps[j]);
        EXPECT_FLOAT_EQ(static_cast<float>(cv::sum(k)[0]), 1.0f);
        EXPECT_EQ(k.at<float>(2 << j), 0.375f);
        // At level 0 index 1 holds a real weight; the holes begin at level 1.
        if (j > 0) {
            EXPECT_EQ(k.at<float>(1), 0.0f);
        }
    }
}

TEST(WaveletSharpen, ThresholdOnly_Denoises)
{
    const cv::Mat img = noisy_flat(128, 128, 0.5, 0.02, 3);
    // Zero amounts alone would return the input, but with a threshold the layers are still
    // filtered, hence the check for a new buffer below.
    const std::vector<double> a{0, 0, 0, 0};
    const cv::Mat out = wavelet_sharpen(img, a, 3.0);
    ASSERT_NE(out.data, img.data);
    EXPECT_LT(stddev(out), 0.3 * stddev(img));
    EXPECT_NEAR(cv::mean(out)[0], 0.5, 1e-3);
}

TEST(WaveletSharpen, Colour_ChannelsFilteredApart)
{
    const cv::Mat b = noisy_flat(30, 40, 0.3, 0.05, 4), g = noisy_flat(30, 40, 0.5, 0.05, 5),
                  r = noisy_flat(30, 40, 0.7, 0.05, 6);
    cv::Mat bgr;
    cv::merge(std::vector<cv::Mat>{b, g, r}, bgr);
    const std::vector<double> a{80.0, 30.0};
    const cv::Mat out = wavelet_sharpen(bgr, a, 0.0);
    ASSERT_EQ(out.type(), CV_32FC3);
    std::vector<cv::Mat> ch;
    cv::split(out, ch);
    // Without a threshold nothing is shared between channels, so each must match its own grey run
    // exactly.
    EXPECT_EQ(cv::norm(ch[0], wavelet_sharpen(b, a, 0.0), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(ch[2], wavelet_sharpen(r, a, 0.0), cv::NORM_INF), 0.0);
    // With a threshold the channels share one measurement on their mean:
    // three equal channels behave as the grey image.
    cv::Mat same;
    cv::merge(std::vector<cv::Mat>{g, g, g}, same);
    std::vector<cv::Mat> tch;
    cv::split(wavelet_sharpen(same, a, 2.0), tch);
    const cv::Mat grey = wavelet_sharpen(g, a, 2.0);
    for (const cv::Mat& c : tch)
        EXPECT_LT(cv::norm(c, grey, cv::NORM_INF), 1e-5);
}

}  // namespace
}  // namespace brennic::processing
