#pragma once
// Prominence enhancement above the sky halo: halo removal, boost of the
// coherent signal above the noise, and detail on the residual.
#include "processing/prominence_weight.h"

#include <opencv2/core.hpp>

#include <optional>

namespace brennic::processing {

// L: float32 luminance; geo from prominence_weight on the stage's input.
// amount, detail, halo: slider percent (0..100), each off at or below 0.0001.
// Returns L itself when nothing applies, otherwise a new float32 plane.
// Reads L and the geometry's arrays, writes none of them.
cv::Mat boost_prominences(const cv::Mat& L, const std::optional<ProminenceGeometry>& geo, double amount,
                          double detail, double halo);

}  // namespace brennic::processing
