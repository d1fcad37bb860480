#pragma once
// The box mean that the guided filters build on, the self-guided base layer
// of the HDR tone mapping and the robust pixel-noise measure.
// Stateless; inputs are only read; safe from any thread.
#include <opencv2/core.hpp>

namespace brennic::processing {

// Mean of the (2r + 1)^2 window around each pixel of a float32 plane, the
// border reflected including the edge pixel. A new array.
cv::Mat _box(const cv::Mat& a, int r);

// Edge-preserving base layer of I (float32, 2-D), I being its own guide: the
// coefficients are computed on a copy whose long side is at most max_side
// (INTER_AREA) with the radius r scaled alike (half to even, at least 1),
// brought back with INTER_LINEAR and applied to I at full size. eps is in
// the squared units of I. A new float32 array.
cv::Mat guided_base(const cv::Mat& I, double r, double eps, int max_side = 1400);

// Noise sigma of g (2-D) from its finest high-pass |g - blur_1(g)|: 1.6 /
// 0.6745 times the median of every third sample (every third masked pixel
// in row order, or every third whole row when there is no mask of more than
// 100 pixels). mask: CV_8U of g's size, non-zero marks a pixel; may be empty.
double noise_sigma(const cv::Mat& g, const cv::Mat& mask = cv::Mat());

}  // namespace brennic::processing
