#pragma once
// Soft round shallow dark motes cast by dust on the sensor, found on a
// reduced copy of the luminance. Anything deeper than `max_depth` (spots,
// filaments) and anything elongated is left alone; the limb is faded out.
// Stateless; safe from any thread.
#include "geometry/types.h"

#include <opencv2/core.hpp>

#include <optional>
#include <utility>

namespace brennic::processing {

// Gain of at least 1 at the reduced size (longest side at most 900 px) that
// lifts each mote to its surroundings, and the scale s from full-size
// pixels; none when the disc is under 20 px at that scale or no radial
// ratio can be formed. `size` is the mote diameter in full-size pixels,
// `max_depth` a fraction (0.05 = 5 %).
std::pair<std::optional<cv::Mat>, double> dust_gain_map(const cv::Mat& L, const geometry::Disc& disc,
                                                        double size, double max_depth);

}  // namespace brennic::processing
