/*
 * Fits one panel onto another from fine structure. A band-pass image stretched to 8 bits feeds a
 * keypoint detector; the descriptors of two panels are then matched, thinned by the ratio test and
 * passed to a RANSAC similarity fit. Whenever too little is left or the fit is implausible, the
 * pair comes back without a matrix.
 */
#include "batch/mosaic_register.h"

#include "batch/mosaic_match.h"

#include "core/numeric.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>
#include <cstdint>

namespace brennic::batch {

namespace {

// Applies to each panel's keypoints and again to the matches that survive the ratio test.
constexpr int kMinPoints = 8;

// Every second row and column, from the first.
std::vector<float> subsample(const cv::Mat& m)
{
    std::vector<float> v;
    // Rounded up because the first row and column count: 5 rows give rows 0, 2 and 4.
    v.reserve(std::size_t((m.rows + 1) / 2) * std::size_t((m.cols + 1) / 2));
    for (int y = 0; y < m.rows; y += 2) {
        const float* p = m.ptr<float>(y);
        for (int x = 0; x < m.cols; x += 2)
            v.push_back(p[x]);
    }
    return v;
}

cv::Ptr<cv::Feature2D> make_sift()
{
#if CV_VERSION_MAJOR > 4 || (CV_VERSION_MAJOR == 4 && CV_VERSION_MINOR >= 4)
    // An OpenCV that throws on creation yields an empty pointer, which makes mosaic_features take
    // ORB.
    try {
        return cv::SIFT::create(5000);
    } catch (const cv::Exception&) {
        return {};
    }
#else
    return {};
#endif
}

}  // namespace

cv::Mat mosaic_detail(const cv::Mat& g, double scale)
{
    cv::Mat src = g;
    if (scale < 1.0)
        cv::resize(g, src, cv::Size(), scale, scale, cv::INTER_AREA);
    cv::Mat L, wide;
    cv::GaussianBlur(src, L, cv::Size(0, 0), 1.0);
    // Subtracting this wide blur from the light one removes slow brightness changes, while the
    // light one has already damped pixel noise.
    cv::GaussianBlur(L, wide, cv::Size(0, 0), 8.0);
    cv::Mat hp = L - wide;

    const std::array<double, 2> qs{1.0, 99.0};
    const std::vector<double> p = num::percentiles(subsample(hp), qs);
    const float lo = float(p[0]);
    // The floor avoids dividing by zero on a flat panel, which then comes out black.
    const float span = float(std::max(p[1] - p[0], 1e-9));

    cv::Mat out(hp.size(), CV_8U);
    for (int y = 0; y < hp.rows; ++y) {
        const float* h = hp.ptr<float>(y);
        std::uint8_t* o = out.ptr<std::uint8_t>(y);
        for (int x = 0; x < hp.cols; ++x) {
            // With lo = -2 and span = 4, a value of 0 gives 127.5 and is stored as 127.
            const float v = (h[x] - lo) / span * 255.0f;
            // Clipped first (NaN to 0), then truncated toward zero.
            o[x] = static_cast<std::uint8_t>(v > 0.0f ? (v < 255.0f ? v : 255.0f) : 0.0f);
        }
    }
    return out;
}

PanelFeatures mosaic_features(const cv::Mat& det)
{
    PanelFeatures f;
    cv::Ptr<cv::Feature2D> detector = make_sift();
    if (detector) {
        // The norm travels with the descriptors, since ORB's are bit strings that L2 would compare
        // wrongly.
        f.norm = cv::NORM_L2;
    } else {
        detector = cv::ORB::create(8000);
        f.norm = cv::NORM_HAMMING;
    }
    detector->detectAndCompute(det, cv::noArray(), f.keypoints, f.descriptors);
    if (f.keypoints.empty())
        f.descriptors = cv::Mat();
    return f;
}

std::vector<cv::DMatch> ratio_test(const std::vector<std::vector<cv::DMatch>>& knn)
{
    std::vector<cv::DMatch> good;
    // A query with a single neighbour is dropped, having nothing to compare with. Against a second
    // at 90 the limit is 67.5, so 60 passes and 70 fails.
    for (const auto& m : knn)
        if (m.size() == 2 && double(m[0].distance) < 0.75 * double(m[1].distance))
            good.push_back(m[0]);
    return good;
}

bool scale_accepted(double sc) { return sc > 0.85 && sc < 1.18; }

PairResult mosaic_pair(const PanelFeatures& fa, const PanelFeatures& fb)
{
    if (fa.descriptors.empty() || fb.descriptors.empty() || fa.keypoints.size() < kMinPoints ||
        fb.keypoints.size() < kMinPoints)
        return {};
    // Panel b is the query and a the train set, so queryIdx indexes fb and trainIdx fa below; the
    // fit from pb to pa depends on it.
    const std::vector<cv::DMatch> good =
        ratio_test(knn_match(match_rows(fb.descriptors), match_rows(fa.descriptors), 2, fa.norm));
    if (good.size() < kMinPoints)
        return {};

    std::vector<cv::Point2f> pb, pa;
    pb.reserve(good.size());
    pa.reserve(good.size());
    for (const cv::DMatch& m : good) {
        pb.push_back(fb.keypoints[std::size_t(m.queryIdx)].pt);
        pa.push_back(fa.keypoints[std::size_t(m.trainIdx)].pt);
    }
    cv::Mat inliers;
    cv::Mat M = cv::estimateAffinePartial2D(pb, pa, inliers, cv::RANSAC, 2.5, 8000, 0.999);
    if (M.empty() || inliers.empty())
        return {};
    const int n = cv::countNonZero(inliers);
    cv::Matx23d m;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c)
            m(r, c) = M.at<double>(r, c);
    // The first column of a similarity is scale times (cos, sin), so its length is the scale:
    // (0.6, 0.8) gives 1.0.
    const double sc = std::hypot(m(0, 0), m(1, 0));
    if (!scale_accepted(sc))
        return {};
    return {m, n};
}

cv::Matx33d h3(const cv::Matx23d& M)
{
    return cv::Matx33d(M(0, 0), M(0, 1), M(0, 2), M(1, 0), M(1, 1), M(1, 2), 0.0, 0.0, 1.0);
}

}  // namespace brennic::batch
