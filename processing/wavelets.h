#pragma once
// B3-spline wavelet transform with holes (a trous) and the band-by-band
// sharpening built on it.
#include <opencv2/core.hpp>

#include <array>
#include <span>
#include <vector>

namespace brennic::processing {

// The B3-spline smoothing kernel (1, 4, 6, 4, 1) / 16.
inline constexpr std::array<float, 5> _B3{0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f};

// Standard deviation of white pixel noise in detail layer j (finest first) as
// a fraction of the pixel noise; layers beyond the fourth use the fourth.
inline constexpr std::array<double, 4> _WAVE_NOISE{0.889, 0.2, 0.086, 0.041};

// The kernel of level j: 4 step + 1 float32 taps with the _B3 values every
// step taps and zeros between (step = 2^j).
cv::Mat _b3_kernel(int step);

// img (CV_32F, any channel count) smoothed by the level kernel in x and y,
// with the mirrored border that repeats the edge pixel. A new array.
cv::Mat _b3_smooth(const cv::Mat& img, int step);

// Per-pixel float32 mean of the channels ((c0 + c1) + c2) / 3; a one-channel
// CV_32F image is returned as it is (shared, not copied).
cv::Mat _channel_mean(const cv::Mat& img);

// Median of values[0], values[3], values[6], ... taken in float32, as a
// double; the robust-sigma sample shared by the noise measurements.
double _median_every_third(const std::vector<float>& values);

// Soft threshold of layer j for a strength thr (in noise sigmas) and a
// finest-layer noise sigma sig1.
double _layer_threshold(double thr, double sig1, int j);

// img: grey or colour (B, G, R), any depth. amounts: percent gain per detail
// layer, finest first (layer j times 1 + amounts[j] / 100). thr: soft
// threshold in noise sigmas measured on the finest layer over the disc; 0
// or below switches it off. Returns a new unclipped CV_32F image of img's
// shape, or img itself (unconverted, shared) when thr <= 0 and every
// |amount| < 1e-6, or img is empty. covered: 8-bit, img's size, non-zero
// where the image holds the Sun (a mosaic's panels), empty for everywhere;
// each level then smooths over covered pixels alone and the uncovered
// ground is returned as it is. Pure; any thread may call it.
cv::Mat wavelet_sharpen(const cv::Mat& img, std::span<const double> amounts, double thr,
                        const cv::Mat& covered = cv::Mat());

}  // namespace brennic::processing
