#pragma once
// The stack driver: reference, optional double reference, the final pass at
// the output scale, optional crop to a zone, and normalisation so that the
// 99.99th percentile is 1 (values kept up to STACK_HEADROOM).
#include "core/progress.h"
#include "sources/frame_source.h"
#include "stacking/types.h"

#include <opencv2/core.hpp>

#include <optional>
#include <vector>

namespace brennic::stacking {

// Highest value a stack keeps above 1, for HDR tone mapping later.
inline constexpr double STACK_HEADROOM = 8.0;

struct StackParams {
    int ap = 0;              // alignment-point side in pixels; 0: global alignment only
    double max_shift = 0.0;  // largest accepted local shift, pixels
    double scale = 1.0;      // output pixels per source pixel, 1 or more
    bool normalize = false;  // brightness of every frame to the reference's
    bool weighted = false;   // quality weighting
    int ref_k = 20;          // best frames for the reference
    bool double_ref = false;  // a first pass over the best frames makes the reference
    std::optional<StackCrop> crop;  // zone to keep, source pixels before scaling
    bool operator==(const StackParams&) const = default;
};

// order: frames to stack, best first (at least one); q: score of every frame
// of ser, by frame index. Returns a new contiguous float32 image (x 3 for
// colour) in [0, STACK_HEADROOM], or empty when cancelled. OpenCV runs on one
// thread meanwhile and gets its thread count back however the call ends.
// Failures of the source or the passes are raised unchanged.
std::optional<cv::Mat> stack_frames(const sources::FrameSource& ser, const std::vector<int>& order,
                                    const std::vector<double>& q, const StackParams& params,
                                    const ProgressFn& progress = {},
                                    const CancelToken& cancel = {});

std::optional<cv::Mat> stack_frames(const sources::FrameSource& ser, const std::vector<int>& order,
                                    const std::vector<double>& q, int ap, double max_shift,
                                    double scale, bool normalize, bool weighted,
                                    const ProgressFn& progress, const CancelToken& cancel,
                                    int ref_k = 20, bool double_ref = false,
                                    const std::optional<StackCrop>& crop = std::nullopt);

// The stack's rows and columns kept for a crop at a scale (ends cut at the
// image's edge); may be empty when the crop lies outside.
cv::Rect crop_rect(const StackCrop& crop, double scale, cv::Size image);

// img / max(P99.99 of every second row and column, 1e-6), clipped to
// [0, STACK_HEADROOM], as a new image.
cv::Mat normalize_stack(const cv::Mat& img);

}  // namespace brennic::stacking
