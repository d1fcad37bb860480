#pragma once
// Second half of the filament enhancement: darkness above the texture
// threshold deepened, compact dark spots shielded, detail near filaments.
// Internal to boost_filaments.
#include <opencv2/core.hpp>

#include <vector>

namespace brennic::processing::detail {

// What the flattening hands over; every array float32 at full size and read only.
struct FlattenedDisc {
    cv::Mat L;      // the luminance as float32
    double R = 0;   // disc radius, px, at least 20
    cv::Mat r;      // distance from the disc centre (the shared cached map)
    cv::Mat w;      // fade weight toward the limb, 1 inside 0.86 R, 0 beyond 0.93 R
    cv::Mat Pfull;  // radial profile at every pixel, > 0
    cv::Mat bgn;    // clean-chromosphere level in flattened units, about 1
};

// Returns the enhanced plane, or f.L itself when the disc's texture cannot be
// measured in at least 3 zones.
cv::Mat deepen_filaments(const FlattenedDisc& f, double amount, double detail);

}  // namespace brennic::processing::detail

namespace brennic::processing::detail {

// float32 of post x interp(pre x x) at every pixel of a float32 map, where
// pre x x is taken in float and the interpolation over the increasing xp in
// double, the end values held beyond both ends (as num::interp).
cv::Mat interp_map(const cv::Mat& x, float pre, double post, const std::vector<double>& xp,
                   const std::vector<double>& fp);

}  // namespace brennic::processing::detail
