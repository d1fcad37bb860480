#pragma once
// Alignment points: a regular grid of square patches over the reference,
// keeping those with enough structure, and the local residual shifts of a
// globally aligned frame measured at them.
//
// Coordinates are reference pixels: x the column, y the row, centre of the
// top-left pixel at (0, 0). A shift field is float32 ny x nx, one value per
// grid cell, in reference pixels, with the sign of phase_corr.
//
// Threading: never changed after construction; measure() only reads the grid
// and may run on many threads at once.
#include "stacking/registration.h"

#include <opencv2/core.hpp>

#include <utility>
#include <vector>

namespace brennic::stacking {

// Fraction of the reference's 99.5th percentile that a patch's standard
// deviation must exceed to be kept.
inline constexpr double AP_MIN_CONTRAST = 0.01;
// Smallest phase-correlation response that counts as a measurement.
inline constexpr double AP_MIN_RESPONSE = 0.02;

class APGrid {
public:
    struct Point {
        int iy = 0, ix = 0, y0 = 0, x0 = 0;
        bool operator==(const Point&) const = default;
    };

    // ref: grey (single-channel) reference; anything else is refused with
    // std::invalid_argument. ap: patch side (at least 1). A reference smaller
    // than ap on either side keeps no points, so no patch leaves the image.
    APGrid(const cv::Mat& ref, int ap, double max_shift);

    int ap;
    double max_shift;
    std::vector<int> x0s, y0s;
    std::vector<double> cx, cy;  // patch centres: x0s + (ap - 1) / 2
    cv::Mat hann;                // ap x ap, CV_32F
    std::vector<Point> pos;      // kept points, row-major
    std::vector<cv::Mat> patches;  // contiguous float32 reference patches, parallel to pos
    // The windowed spectra of the patches, parallel to pos: computed once per
    // grid, not once per measured frame.
    std::vector<PhaseCorrelator> correlators;

    // (ny, nx)
    std::pair<int, int> shape() const { return {int(y0s.size()), int(x0s.size())}; }

    // The smallest rectangle holding every kept patch (empty without points):
    // all that measure() reads of a frame.
    cv::Rect extent;

    // aligned: grey frame already aligned globally, whose pixel (0, 0) is
    // reference pixel `origin`; it must cover every kept patch (at least
    // `extent`). Returns (dx field, dy field); both zero with fewer than 3
    // accepted points.
    std::pair<cv::Mat, cv::Mat> measure(const cv::Mat& aligned, cv::Point origin = {}) const;

    // The same for frame (grey, the reference's size) moved by the global
    // shift (dx, dy): only `extent` of shift_image(frame, dx, dy) is made, bit
    // for bit, in a buffer the calling thread keeps from frame to frame.
    std::pair<cv::Mat, cv::Mat> measure_shifted(const cv::Mat& frame, double dx, double dy) const;

    // d: measured values (0 where unmeasured), m: 1.0 where measured. Fills the
    // gaps with a Gaussian average of the measured cells, then replaces any
    // cell more than one pixel from its 3 x 3 median by that median.
    static cv::Mat _regularize(const cv::Mat& d, const cv::Mat& m);

private:
    // measure(), making each point's rows of aligned (when rows is given)
    // just before the point reads them.
    std::pair<cv::Mat, cv::Mat> measure_rows(const cv::Mat& aligned, cv::Point origin, ShiftedPart* rows) const;
};

// n positions spaced evenly from 0 to last, both included, halves to even.
std::vector<int> grid_positions(int n, int last);

}  // namespace brennic::stacking
