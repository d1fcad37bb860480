#pragma once
// Lifts the dark ring that strong sharpening leaves just outside the limb.
#include "geometry/types.h"

#include <opencv2/core.hpp>

namespace brennic::processing {

// sharp: the sharpened CV_32F image (grey or colour); src: the image before
// sharpening, same shape; disc in these images' pixels. Outside the limb
// each pixel is raised to the local minimum of src (k x k erosion, 1.5 px
// blur) faded out over max(8, 0.02 R) px; elsewhere the floor is 0, so
// only negative values change. Returns a new CV_32F image, or sharp itself
// (shared) when R <= 20 or the fade zone misses the image. Inputs are not
// modified. Pure apart from the shared distance-map cache.
cv::Mat suppress_limb_ringing(const cv::Mat& sharp, const cv::Mat& src, const geometry::Disc& disc);

// Pieces, exposed for tests: the fade width, the erosion side and the fade
// weight at a signed distance d from the limb (positive outside).
double _ringing_band(double R);
int _ringing_kernel(double R);
float _ringing_fade(float d, double band);

}  // namespace brennic::processing
