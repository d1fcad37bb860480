#pragma once
// Pixel conversions between the image forms of the program. Images are
// float32 H x W (grey) or H x W x 3 (B, G, R), nominally in [0, 1].
// All functions are pure and thread-safe.
#include <opencv2/core.hpp>

namespace brennic::sources {

// BGR to grey (Y = 0.299 R + 0.587 G + 0.114 B) as a new array; a grey input
// is returned itself (the same pixels, not a copy).
cv::Mat to_gray(const cv::Mat& img);

// v * 255 + 0.5, clipped to [0, 255], fraction dropped; NaN gives 0.
cv::Mat to_u8(const cv::Mat& img);
// v * 65535 + 0.5, clipped to [0, 65535], fraction dropped; NaN gives 0.
cv::Mat to_u16(const cv::Mat& img);

// Display stretch: img / max(P, 1e-6) clipped to [0, 1], P the pct-th
// percentile of every fourth row and column (all channels pooled).
cv::Mat autostretch(const cv::Mat& img, double pct = 99.8);

}  // namespace brennic::sources
