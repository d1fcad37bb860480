#pragma once
// One stacking pass against a given reference: global shift by whole-frame
// phase correlation, optional local shifts at alignment points, one cubic
// resampling onto the output grid, optional brightness normalisation,
// quality weighting and a weighted sum.
//
// Threading: set-up, accumulation and progress run on the calling thread; the
// per-frame jobs run on the worker pool and only read the source, the
// reference, the window, the grid and the geometry. The sum is formed in
// job-list order on the calling thread, so it does not depend on timing.
#include "core/progress.h"
#include "sources/frame_source.h"

#include <opencv2/core.hpp>

#include <optional>
#include <vector>

namespace brennic::stacking {

// Largest global shift used, as a fraction of the smaller frame side; larger
// measured shifts are clamped.
inline constexpr double MAX_GLOBAL_SHIFT_FRAC = 0.25;
// Outputs of this many pixels or more run on 2 workers to bound memory.
inline constexpr long long LARGE_OUTPUT_PIXELS = 8'000'000;

// Weight of each entry of order: with weighting on and unequal scores,
// 0.5 for the lowest selected score up to 1.0 for the highest; else 1.0.
std::vector<double> frame_weights(const std::vector<int>& order, const std::vector<double>& q,
                                  bool weighted);

// Worker count of a pass with an output of this many pixels.
int pass_workers(long long output_pixels);

// The weighted mean of the frames of order at the output scale, not
// normalised; empty when cancelled (also after the last frame) or when no
// weight was added. ref: grey float32 height x width; win: Hanning window of
// that size. q is indexed by frame index. Job failures are raised unchanged.
std::optional<cv::Mat> _stack_pass(const sources::FrameSource& ser, const std::vector<int>& order,
                                   const std::vector<double>& q, const cv::Mat& ref, int ap,
                                   double max_shift, double scale, bool normalize, bool weighted,
                                   const ProgressFn& progress, const CancelToken& cancel,
                                   const cv::Mat& win);

}  // namespace brennic::stacking
