#pragma once
// Internal stages of boost_filaments, exposed for their tests: the
// flattening of the limb darkening with the clean-chromosphere level, and
// the deepening of the darkness above the disc's texture.
#include "geometry/types.h"

#include <opencv2/core.hpp>

#include <optional>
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
    cv::Mat m;      // 8-bit, non-zero where covered; empty for everywhere
};

// Reduction of the working copy: the longer side brought near 900 px.
int reduction_factor(int rows, int cols);

// Lf: the float32 luminance; disc.R at least 20; covered as for
// boost_filaments. None when the covered disc is too small or too dark to
// measure its profile; the caller then returns Lf.
std::optional<FlattenedDisc> flatten_disc(const cv::Mat& Lf, const geometry::Disc& disc,
                                          const cv::Mat& covered = cv::Mat());

// Robust spread of the smoothed darkness ds in the 40 rings out to 0.95 R,
// from every 4th row and column that is covered (all with an empty
// covered); NaN for a ring of fewer than 30 samples.
std::vector<float> zone_spreads(const cv::Mat& r, const cv::Mat& ds, double R, const cv::Mat& covered = cv::Mat());

// Marks as unmeasured (NaN) every zone whose spread exceeds 1.25 times the
// median of the measured zones beyond it that were kept, from the limb
// inward: the excess comes from dark structure, not from the texture. When
// that would drop more than half the measured zones, none is dropped.
void drop_dark_zones(std::vector<float>& nz);

// Returns the enhanced plane, or f.L itself when the disc's texture cannot be
// measured in at least 3 zones.
cv::Mat deepen_filaments(const FlattenedDisc& f, double amount, double detail);

// float32 of post x interp(pre x x) at every pixel of a float32 map, where
// pre x x is taken in float and the interpolation over the increasing xp in
// double, the end values held beyond both ends (as num::interp).
cv::Mat interp_map(const cv::Mat& x, float pre, double post, const std::vector<double>& xp,
                   const std::vector<double>& fp);

}  // namespace brennic::processing::detail
