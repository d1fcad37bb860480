#pragma once
// The prominence zone: the band just outside the limb where prominences live.
#include "geometry/types.h"

#include <opencv2/core.hpp>

#include <optional>

namespace brennic::processing {

// Made by prominence_weight and handed unchanged to boost_prominences.
// All arrays are float32 with the size of the luminance, image pixels.
struct ProminenceGeometry {
    cv::Mat weight;      // 0 on the disc and in the gap, up to 1 in the zone
    cv::Mat dist;        // px from the disc, 0 on and inside it
    double radius = 0;   // disc radius, px
    cv::Point2d centre;  // x = column, y = row
};

// L: float32 luminance. gap_pct: start of the zone beyond the limb in percent
// of the radius, clipped to [0, 6]. With a disc of R > 20 distances are
// measured from that circle; otherwise the disc is detected as the largest
// bright component with its holes filled (none when nothing is found).
// L is only read; on the circle path dist is a new array, never the shared
// distance map.
std::optional<ProminenceGeometry> prominence_weight(const cv::Mat& L, double gap_pct = 0.5,
                                                    const std::optional<geometry::Disc>& disc = std::nullopt);

}  // namespace brennic::processing
