#pragma once
// Clarity and texture: local contrast weighted towards the mid-tones.
#include <opencv2/core.hpp>

namespace brennic::processing {

// L: a CV_32F luminance plane (values outside 0..1 allowed). Adds
// amount x (L - blur(L, sigma)) x sqrt(4 Lc (1 - Lc)), Lc = L clipped to
// 0..1, so black and full white gain no halo; a negative amount softens.
// Returns a new unclipped plane, or L itself (shared, no blur computed) when
// |amount| < 0.0001 or L is empty. Pure.
cv::Mat local_contrast(const cv::Mat& L, double sigma, double amount);

}  // namespace brennic::processing
