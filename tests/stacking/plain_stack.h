#pragma once
// The straightforward stacking that the library's faster one must reproduce:
// a phase correlation on fresh copies for every correlation, a serial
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

// The correlation every step uses: cv::phaseCorrelate itself, or the
// library's phase_corr (the same steps on other transforms, so the faster
// build must then give the same stack).
enum class Correlator { OpenCv, Library };

PhaseCorrResult plain_phase_corr(const cv::Mat& a, const cv::Mat& b, const cv::Mat& win,
                                 Correlator corr = Correlator::OpenCv);

// The local fields of an aligned frame on the grid's stored patches; mask,
// when given, receives 1 (CV_8U, ny x nx) at the points whose measurement
// counted.
std::pair<cv::Mat, cv::Mat> plain_measure(const APGrid& grid, const cv::Mat& aligned,
                                          Correlator corr = Correlator::OpenCv,
                                          cv::Mat* mask = nullptr);

cv::Mat plain_reference(const sources::FrameSource& ser, const std::vector<int>& best_idx,
                        const cv::Mat& win, int k, Correlator corr = Correlator::OpenCv);

// Per frame of a pass, in job order: the clamped global shift, the fields
// and the accepted points (empty without a grid).
struct PlainFrame {
    cv::Point2d shift;
    cv::Mat fdx, fdy;
    cv::Mat accepted;
};

// The pass's weighted mean (not normalised); frames, when given, receives
// each frame's registration.
cv::Mat plain_stack_pass(const sources::FrameSource& ser, const std::vector<int>& order,
                         const std::vector<double>& q, const cv::Mat& ref, int ap, double max_shift,
                         double scale, bool normalize, bool weighted, const cv::Mat& win,
                         std::vector<PlainFrame>* frames = nullptr,
                         Correlator corr = Correlator::OpenCv);

cv::Mat plain_stack_frames(const sources::FrameSource& ser, const std::vector<int>& order,
                           const std::vector<double>& q, const StackParams& p,
                           Correlator corr = Correlator::OpenCv);

}  // namespace brennic::stacking::test
