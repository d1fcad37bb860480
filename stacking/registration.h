#pragma once
// Global registration: phase correlation, sub-pixel shift and the first
// reference image of a stack.
//
// Shift convention of all registration: for phase_corr(a, b) = (dx, dy), b
// sampled at x + (dx, dy) matches a at x, so shift_image(b, dx, dy) lines b up
// with a. When b(x, y) = a(x - tx, y - ty) the shift is (tx, ty).
#include "core/progress.h"
#include "sources/frame_source.h"

#include <opencv2/core.hpp>

#include <optional>
#include <vector>

namespace brennic::stacking {

struct PhaseCorrResult {
    cv::Point2d shift;      // (dx, dy) in pixels
    double response = 0.0;  // height of the correlation peak, 0..1
};

// Shift of b relative to a (both single-channel, one size). win is a Hanning
// window of that size (CV_32F) or empty. Never writes into a, b or win, so
// many threads may correlate against one shared reference and window.
PhaseCorrResult phase_corr(const cv::Mat& a, const cv::Mat& b, const cv::Mat& win);

// New image of img's size, channels and type with out(x, y) = img(x + dx, y + dy):
// bilinear, edges repeated.
cv::Mat shift_image(const cv::Mat& img, double dx, double dy);

// Mean of the first k frames of best_idx (best first, at least one), each grey
// and moved onto the grey best frame by its global shift. k is clamped to
// [1, best_idx.size()]. Empty when cancelled (tested before every frame after
// the best one). Grey float32 height x width, also for colour sources.
std::optional<cv::Mat> build_reference(const sources::FrameSource& ser,
                                       const std::vector<int>& best_idx, const cv::Mat& win,
                                       const CancelToken& cancel, int k = 20);

}  // namespace brennic::stacking
