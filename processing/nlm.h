#pragma once
// Non-local means on one 16-bit channel, the one filter setting every
// denoising stage of the program shares.
#include <opencv2/core.hpp>

namespace brennic::processing {

// img_u16: a single-channel CV_16U image, not modified. h: the filter
// strength in 16-bit levels. Patch 5 x 5, search window 15 x 15, L1 patch
// distance (the only norm OpenCV accepts for 16-bit data). Returns a new
// CV_16U image of the same size. Pure; any thread may call it.
cv::Mat nlm_u16(const cv::Mat& img_u16, float h);

}  // namespace brennic::processing
