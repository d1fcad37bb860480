/*
 * Passes a 0 x 0 float image through the correction and tone functions, which must return no
 * result or an empty image.
 */
#include "processing/auto_corrections.h"
#include "processing/blur_estimate.h"
#include "processing/corrections.h"
#include "processing/deconvolve.h"
#include "processing/dust.h"
#include "processing/illumination.h"
#include "processing/nlm_denoise.h"
#include "processing/tones.h"

#include <gtest/gtest.h>

namespace brennic::processing {
namespace {

TEST(EmptyInputs, CorrectionsAndTonesReturnWithoutWork)
{
    const cv::Mat e(0, 0, CV_32F);
    // The radius of 100 is a usable size, so the empty image, not a tiny disc, is the case under
    // test.
    const geometry::Disc d{0, 0, 100};
    EXPECT_FALSE(illumination_gain(e, d, 2, 1.0));
    EXPECT_FALSE(dust_gain_map(e, d, 80, 0.05).first);
    EXPECT_FALSE(estimate_psf_sigma(e, d));
    EXPECT_TRUE(auto_corrections(e, d).vals.empty());
    EXPECT_TRUE(nlm_denoise(e, 5.0, d).empty());
    EXPECT_TRUE(rl_deconvolve(e, 1.5, 10, 0.6, d).empty());
    EXPECT_TRUE(rl_deconvolve(e, 1.5, 10, 0.6).empty());

    ProcParams p;
    p.values = initial_values();
    // These amounts are non-zero, so a step that skips at zero cannot pass for that reason alone.
    for (const char* k : {"illum", "dust", "nlm", "rl_amount"})
        p.set(k, 60);
    p.disc = d;
    EXPECT_TRUE(apply_corrections(e, p, CacheKey{std::string("empty")}).image.empty());
    for (const char* k : {"exposure", "shadows", "highlights", "contrast", "clarity", "texture", "prom_boost", "fil_boost"})
        p.set(k, 30);
    EXPECT_TRUE(tone_luminance(e, p).empty());
}

}  // namespace
}  // namespace brennic::processing
