#pragma once
// Marks frames damaged in transmission: a sharpness score or a noise ratio far
// above the recording's median on a log scale (median and MAD, upwards only).
#include <vector>

namespace brennic::stacking {

// q, hf: one value per frame. True marks an anomalous frame. Non-finite values
// and q <= 0 are always marked; with fewer than 8 other frames nothing else is.
std::vector<bool> detect_bad_frames(const std::vector<double>& q, const std::vector<double>& hf,
                                    double factor = 3.0, double nsig = 6.0);

}  // namespace brennic::stacking
