#pragma once
// Non-local-means denoising of the luminance around the disc, with the
// strength in percent of the disc level so that dim and bright stacks are
// treated alike. Stateless; safe from any thread.
#include "geometry/types.h"

#include <opencv2/core.hpp>

#include <optional>

namespace brennic::processing {

// img: float32 grey or BGR, levels may exceed 1. Returns img itself when
// h_pct < 0.02; otherwise a new float32 image, the change put back on a
// colour image as a gain on all three channels (hue kept).
cv::Mat nlm_denoise(const cv::Mat& img, double h_pct, const std::optional<geometry::Disc>& disc = std::nullopt);

}  // namespace brennic::processing
