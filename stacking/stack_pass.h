#pragma once
// One stacking pass against a given reference: global shift by whole-frame
// phase correlation, optional local shifts at alignment points, one cubic
// resampling onto the output grid, optional brightness normalisation,
// quality weighting and a weighted sum.
//
// Threading: set-up and progress run on the calling thread. The registration
// of each frame (shifts and local fields) runs on the worker pool and only
// reads the source, the reference spectrum, the grid and the geometry; the
// calling thread takes the registered frames in job-list order and has each
// one resampled and added into the sum in row strips on all workers, so
// every output pixel sums the frames in job order whatever the timing.
// Memory: a batch of registered frames (source size, at most two per
// registering worker), one aligned frame part per worker and the sum; no
// other output-size image. Large outputs register on two workers only (see
// pass_workers), so their batch stays small; the resampling still uses all.
#include "core/progress.h"
#include "sources/frame_source.h"

#include <opencv2/core.hpp>

#include <optional>
#include <vector>

namespace brennic::stacking {

// Largest global shift used, as a fraction of the smaller frame side; larger
// measured shifts are clamped.
inline constexpr double MAX_GLOBAL_SHIFT_FRAC = 0.25;

// Weight of each entry of order: with weighting on and unequal scores,
// 0.5 for the lowest selected score up to 1.0 for the highest; else 1.0.
// Outputs of this many pixels or more are registered on two workers.
inline constexpr long long LARGE_OUTPUT_PIXELS = 8000000;
// Registering workers of a pass whose output has `output_pixels` pixels:
// default_workers() below LARGE_OUTPUT_PIXELS, else exactly 2 (also where
// default_workers() is 1), so at most 4 registered frames wait beside the
// sum however many cores the machine has.
int pass_workers(long long output_pixels);

std::vector<double> frame_weights(const std::vector<int>& order, const std::vector<double>& q,
                                  bool weighted);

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
