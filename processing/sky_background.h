#pragma once
// Model of the diffuse sky halo in the band outside the limb, without the
// prominences: a radial profile per angular sector from cell medians.
#include <opencv2/core.hpp>

namespace brennic::processing {

struct SkyBackground {
    cv::Mat bg;          // float32, the size of L; empty when no model could be built
    float sigma = 0.0f;  // robust noise of the band around the model
};

enum class SkySigma { compute, skip };

// L: float32 luminance (one channel). dist: float32 px from the disc, 0 on it.
// cen: disc centre (x = column, y = row). The band holds the pixels with
// 0 < dist < reach x radius; bg is the model there and 0 elsewhere.
// With SkySigma::skip the noise is not measured and sigma stays 0.
SkyBackground sky_background(const cv::Mat& L, const cv::Mat& dist, double radius, cv::Point2d cen,
                             double reach = 0.34, int nsec = 24, int nbin = 64,
                             SkySigma sigma = SkySigma::compute);

}  // namespace brennic::processing
