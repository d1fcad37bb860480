#pragma once
// A palette copied from an image of the Sun that is already coloured.
#include "processing/palettes.h"

#include <opencv2/core.hpp>

namespace brennic::processing {

// img_bgr: 8-bit B, G, R (a fourth, alpha channel is ignored); not modified.
// For each luminance bin of bin_w levels holding at least min_px pixels of
// the central 85 % of the largest bright region, the median colour at the
// bin's median luminance; lightly smoothed when there are five or more.
// Starts with black at 0 and ends at 1. Raises UserError with the sentence
// for the user when there is no disc or too few levels; std::invalid_argument
// for an image that is not 8-bit with 3 or 4 channels, or bin_w < 1.
PalettePoints lut_points_from_reference(const cv::Mat& img_bgr, int bin_w = 5, int min_px = 150);

}  // namespace brennic::processing
