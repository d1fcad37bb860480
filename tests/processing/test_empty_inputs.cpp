/*
 * Feeds a 0 x 0 float image to sharpening, denoising, local contrast, ringing suppression and
 * noise estimation, and expects empty images or no estimate.
 */
#include "processing/denoise.h"
#include "processing/limb_ringing.h"
#include "processing/local_contrast.h"
#include "processing/noise.h"
#include "processing/wavelets.h"

#include <gtest/gtest.h>

#include <vector>

namespace brennic::processing {
namespace {

TEST(EmptyInputs, EveryKernelReturnsWithoutWork)
{
    const cv::Mat e(0, 0, CV_32F);
    const std::vector<double> a{100.0};
    EXPECT_TRUE(wavelet_sharpen(e, a, 3.0).empty());
    EXPECT_TRUE(guided_denoise(e, 1.0).empty());
    EXPECT_TRUE(local_contrast(e, 8.0, 0.5).empty());
    EXPECT_TRUE(suppress_limb_ringing(e, e, {0, 0, 100}).empty());
    // The plain estimate reports 0.0 for no pixels, while the sky estimate reports no value.
    EXPECT_EQ(estimate_noise(e), 0.0);
    EXPECT_FALSE(estimate_noise_sky(e).has_value());
}

}  // namespace
}  // namespace brennic::processing
