#pragma once
// How abrupt the limb is, as the sigma in pixels of the Gaussian blur that
// would give its steepest slope: slope = jump / (sigma sqrt(2 pi)).
// Stateless; shares the distance-map cache; safe from any thread.
#include "geometry/types.h"

#include <opencv2/core.hpp>

#include <optional>

namespace brennic::processing {

// Measured on the 57 half-pixel bins within 14 px of the limb; in
// [0.6, 3.5], or none for R < 50, a limb out of the image (a bin with fewer
// than 5 pixels), no fall across the limb or no disc brighter than the sky.
std::optional<double> estimate_psf_sigma(const cv::Mat& L, const geometry::Disc& disc);

}  // namespace brennic::processing
