#pragma once
// Filament enhancement on the disc: limb darkening divided out, the clean
// chromosphere estimated, and coherent darkness above the disc's texture
// deepened, with compact dark spots shielded.
#include "geometry/types.h"

#include <opencv2/core.hpp>

#include <optional>

namespace brennic::processing {

// L: one-channel luminance of any depth (the tone stage passes float32).
// amount, detail: slider percent (0..100), each off at or below 0.0001.
// Returns L itself for no disc, both strengths off or R < 20; otherwise a
// float32 plane (L converted, unscaled, when the disc is too small to measure).
// covered: 8-bit, L's size, non-zero where the image holds the Sun (a
// mosaic's panels); empty for everywhere. Only covered pixels are measured
// and changed: the empty ground of a partial disc is no dark chromosphere.
// Reads L and the shared distance map, writes neither.
cv::Mat boost_filaments(const cv::Mat& L, const std::optional<geometry::Disc>& disc, double amount,
                        double detail, const cv::Mat& covered = cv::Mat());

}  // namespace brennic::processing
