#pragma once
// Non-local means on one 16-bit channel, the one filter setting every
// denoising stage of the program shares.
#include <opencv2/core.hpp>

namespace brennic::processing {

// img_u16: a single-channel CV_16U image, not modified. h: the filter
// strength in 16-bit levels. Patch 5 x 5, search window 15 x 15, L1 patch
// distance (the only norm OpenCV accepts for 16-bit data): the pixels of
// cv::fastNlMeansDenoising with those settings. Returns a new CV_16U image
// of the same size. Pure; any thread may call it; inside a pipeline call it
// splits over that call's strips.
// need: empty, or CV_8U of img's size; then only the pixels where it is
// non-zero are sure to be filtered: the rest are filtered or 0, by tiles
// fixed by the image size, for a caller that will not read them.
cv::Mat nlm_u16(const cv::Mat& img_u16, float h, const cv::Mat& need = cv::Mat());

// The same without vector instructions, as machines without AVX2 run it;
// exposed for tests.
cv::Mat _nlm_u16_portable(const cv::Mat& img_u16, float h, const cv::Mat& need = cv::Mat());

}  // namespace brennic::processing
