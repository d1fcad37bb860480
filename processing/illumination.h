#pragma once
// The large-scale asymmetry of the disc's brightness (dew, vignetting, an
// optical train off centre), fitted on a reduced copy of the luminance as a
// smooth polynomial of its ratio to the mean radial profile, so that limb
// darkening stays and spots and faculae do not pull the fit.
// Stateless; inputs are only read; safe from any thread.
#include "geometry/types.h"

#include <opencv2/core.hpp>

#include <optional>
#include <utility>

namespace brennic::processing {

// Reduced contiguous float32 copy whose longer side is at most `target`
// (INTER_AREA), and its scale s = min(1, target / longer side). With s == 1
// the copy is L itself when L is already contiguous float32.
std::pair<cv::Mat, double> small_luma(const cv::Mat& L, double target);

struct RadialRatio {
    cv::Mat ratio;  // float32, Ls / its bin of the mean radial profile
    cv::Mat r;      // float32 distance map, shared with its cache: read only
};
// Centre and radius in pixels of Ls; none when fewer than 5 one-pixel bins
// inside 0.96 R hold pixels.
std::optional<RadialRatio> radial_ratio(const cv::Mat& Ls, double cx, double cy, double R);

// Monomials X^i Y^j, i + j <= order, i outer and j inner (order 2: 1, Y, Y^2,
// X, XY, X^2). X and Y are float32 of one shape (samples or a grid); the
// result has that shape with one channel per column, so reshape(1, count)
// gives the count x columns matrix, in the same column order either way.
cv::Mat poly_basis(const cv::Mat& X, const cv::Mat& Y, int order);

// Reduced gain (mean 1 within 0.9 R, limited to [0.5, 2]) and the scale s
// from full-size to reduced pixels; the gain is none when no fit is made.
std::pair<std::optional<cv::Mat>, double> illum_fit_small(const cv::Mat& L, const geometry::Disc& disc,
                                                          int order);

// Full-size gain by which the luminance is to be divided: the reduced gain
// to the power `strength`, brought up with INTER_LINEAR; none without a fit.
std::optional<cv::Mat> illumination_gain(const cv::Mat& L, const geometry::Disc& disc, int order,
                                         double strength);

}  // namespace brennic::processing
