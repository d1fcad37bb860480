#pragma once
// Per-frame sharpness and fine-noise scores, and the whole-source pass that
// computes them on the worker pool.
#include "core/progress.h"
#include "sources/frame_source.h"
#include "stacking/types.h"

#include <opencv2/core.hpp>

#include <optional>
#include <string>
#include <utility>

namespace brennic::stacking {

// Variance of the Laplacian ("laplacia") or, for any other method, the
// gradient energy, of the frame blurred with sigma 1.2, divided by the squared
// mean of the unblurred frame: independent of the frame's brightness.
// gray: float32 H x W; a view into a larger image is scored on its own pixels.
double quality_score(const cv::Mat& gray, const std::string& method = "laplacia");

// Laplacian energy of the frame over that of the frame blurred with sigma 1.2:
// steady through a recording, high on frames damaged by noise or bands.
double noise_ratio(const cv::Mat& gray);

// (quality_score(gray, method), noise_ratio(gray)), blurring a float32 frame
// only once for both.
std::pair<double, double> frame_scores(const cv::Mat& gray, const std::string& method = "laplacia");

// Scores every frame of ser, on the region when one is given (clamped to the
// frame; empty means the whole frame). Progress is reported on the calling
// thread every eighth frame ("Analizando calidad k/n"). Empty when cancelled.
// A frame that cannot be read raises its error.
std::optional<FrameScores> compute_qualities(const sources::FrameSource& ser,
                                             const std::optional<RegionRect>& roi,
                                             const std::string& method = "laplacia",
                                             const ProgressFn& progress = {},
                                             const CancelToken& cancel = {});

}  // namespace brennic::stacking
