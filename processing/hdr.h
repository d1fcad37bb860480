#pragma once
// Local range compression on the log of the luminance: a guided base layer
// drawn toward the white point, a detail layer that can be amplified, and a
// floor at the sky's noise level below which nothing is lifted. A colour
// image takes one luminance gain on all three channels, so hues stay.
// Stateless; the input is only read; safe from any thread.
#include <opencv2/core.hpp>

namespace brennic::processing {

// Share of the log distance to the white point removed at amount 100.
inline constexpr double HDR_MAX_COMP = 0.85;
// Guided-filter regulariser of the base layer, in squared log units.
inline constexpr double HDR_EDGE = 0.25;

// img: float32 grey or B, G, R. amount 0..100 (clipped), detail >= 0 (a
// negative one acts as 0), radius_pct: base radius in percent of the longer
// side (at least 2 px). Returns img itself when both strengths are
// negligible, otherwise a new, unclipped float32 image of img's shape.
cv::Mat hdr_tonemap(const cv::Mat& img, double amount, double detail, double radius_pct = 3.0);

// The floor level of a non-negative float32 luminance: the sky's level plus
// four noise sigmas, measured on a half-resolution copy; always > 0.
double hdr_floor(const cv::Mat& L);

// In place on x (float32): t^2 (3 - 2t), t = clip((x - a) / max(b - a, 1e-9), 0, 1).
cv::Mat& _smoothstep_(cv::Mat& x, double a, double b);

}  // namespace brennic::processing
