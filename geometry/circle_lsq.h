#pragma once
// Internal: the algebraic circle solve shared by the limb fits.
#include <opencv2/core.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace brennic::geometry::detail {

struct CircleSolve {
    double a = 0.0;  // centre column
    double b = 0.0;  // centre row
    double c = 0.0;  // r^2 - a^2 - b^2
};

// Least squares for 2x a + 2y b + c = x^2 + y^2 over the points whose keep
// flag is set (all when keep is null): minimum-norm solution through a
// singular value decomposition that drops singular values below
// eps * max(rows, 3) times the largest. None for non-finite input or fewer
// than one row.
std::optional<CircleSolve> solve_circle(const std::vector<cv::Point2d>& pts,
                                        const std::vector<std::uint8_t>* keep = nullptr);

struct IteratedFit {
    double a = 0.0, b = 0.0, r = 0.0;
    std::vector<std::uint8_t> keep;  // flags after the last iteration
    std::vector<double> res;         // residuals of every point to the last circle
};

// Six solves; after each, every point is kept whose residual is below
// max(1.5, 2 sigma) of the residuals of the points just used. None when an
// iteration keeps fewer than min_keep points.
std::optional<IteratedFit> iterate_circle(const std::vector<cv::Point2d>& pts, std::size_t min_keep);

// The outer contour of largest area among the regions where img > threshold
// (compared in double), with that area; none when there is no region.
struct LargestRegion {
    std::vector<cv::Point> contour;
    double area = 0.0;
};
std::optional<LargestRegion> largest_region_above(const cv::Mat& img, double threshold, int approx);

// Boundary pixels of the largest outer region where blurred > threshold, as
// doubles; empty when the mask has no contour.
std::vector<cv::Point2d> limb_points(const cv::Mat& blurred, double threshold);

}  // namespace brennic::geometry::detail
