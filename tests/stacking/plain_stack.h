#pragma once
// The straightforward stacking that the library's faster one must reproduce:
// cv::phaseCorrelate on fresh copies for every correlation, a serial
// reference, full-size coordinate maps up-sampled with cv::remap, whole
// resampled frames summed one after another. Test oracle only.
#include "stacking/ap_grid.h"
#include "stacking/registration.h"
#include "stacking/stack.h"

#include <opencv2/core.hpp>

#include <optional>
#include <utility>
#include <vector>

namespace brennic::stacking::test {

PhaseCorrResult plain_phase_corr(const cv::Mat& a, const cv::Mat& b, const cv::Mat& win);

// The local fields of an aligned frame on the grid's stored patches.
std::pair<cv::Mat, cv::Mat> plain_measure(const APGrid& grid, const cv::Mat& aligned);

cv::Mat plain_reference(const sources::FrameSource& ser, const std::vector<int>& best_idx,
                        const cv::Mat& win, int k);

// Per frame of a pass, in job order: the clamped global shift and the fields.
struct PlainFrame {
    cv::Point2d shift;
    cv::Mat fdx, fdy;
};

// The pass's weighted mean (not normalised); frames, when given, receives
// each frame's registration.
cv::Mat plain_stack_pass(const sources::FrameSource& ser, const std::vector<int>& order,
                         const std::vector<double>& q, const cv::Mat& ref, int ap, double max_shift,
                         double scale, bool normalize, bool weighted, const cv::Mat& win,
                         std::vector<PlainFrame>* frames = nullptr);

cv::Mat plain_stack_frames(const sources::FrameSource& ser, const std::vector<int>& order,
                           const std::vector<double>& q, const StackParams& p);

}  // namespace brennic::stacking::test
