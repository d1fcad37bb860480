#pragma once
// The tone controls of the processing page on a float luminance: exposure,
// black and white points, prominence and filament enhancement, shadows and
// highlights, the contrast curve, clarity and texture, in that order.
// Stateless; the input is only read; safe from any thread.
#include "processing/params.h"

#include <opencv2/core.hpp>

namespace brennic::processing {

// L: float32 H x W. Reads the eight tone keys (exposure, blacks, whites,
// shadows, highlights, contrast, clarity, texture) without a default
// (MissingParam), and prom_boost, prom_detail, prom_halo, prom_gap,
// fil_boost, fil_detail and the disc with their defaults. The result is not
// clipped; with every amount 0 it has L's values, outside [0, 1] too. An
// empty L comes back itself (after the keys are checked).
cv::Mat tone_luminance(const cv::Mat& L, const ProcParams& p);

}  // namespace brennic::processing
