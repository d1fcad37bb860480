#pragma once
// Registration of overlapping panels on their small-scale detail: a detail
// image independent of brightness, its keypoints, and a similarity fit of one
// panel onto another. Free functions without state; safe to call from
// several threads at once.
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <optional>
#include <vector>

namespace brennic::batch {

// Keypoints, descriptors and the norm they are compared with. descriptors is
// empty when the detector found nothing.
struct PanelFeatures {
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    int norm = cv::NORM_L2;
};

// M maps positions of panel b's detail image onto panel a's (2 x 3 doubles,
// partial-affine form); n is the inlier count. M empty: not registered.
struct PairResult {
    std::optional<cv::Matx23d> M;
    int n = 0;
};

// 8-bit high-pass detail of a grey float panel at scale (reduced only when
// scale < 1), stretched between its 1st and 99th percentiles.
cv::Mat mosaic_detail(const cv::Mat& g, double scale);

// SIFT (5000 features, L2) when the OpenCV in use offers it, else ORB
// (8000 features, Hamming).
PanelFeatures mosaic_features(const cv::Mat& det);

// Nearest matches of each query that pass the ratio test (nearest strictly
// below 0.75 times the second), in the matcher's order.
std::vector<cv::DMatch> ratio_test(const std::vector<std::vector<cv::DMatch>>& knn);

// True for a similarity scale strictly between 0.85 and 1.18.
bool scale_accepted(double sc);

// Registers panel b onto panel a; any inlier count is reported, the caller
// decides what is enough.
PairResult mosaic_pair(const PanelFeatures& fa, const PanelFeatures& fb);

// The 3 x 3 homogeneous form of a 2 x 3 transform.
cv::Matx33d h3(const cv::Matx23d& M);

}  // namespace brennic::batch
