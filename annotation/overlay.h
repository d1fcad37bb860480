#pragma once
// Compositing of the rendered annotation layer over the processed image.
// Pure function of its inputs; safe on any thread as long as nothing paints
// on the overlay meanwhile.
#include <QImage>
#include <opencv2/core.hpp>

namespace brennic::annotation {

// base: CV_32F (grey) or CV_32FC3 (B, G, R), nominally in [0, 1];
// ov: premultiplied ARGB32 of the same size, read in place as B, G, R, A.
// Returns a new CV_32FC3 base * (1 - a) + colour, clipped to [0, 1].
// Throws std::invalid_argument when the overlay's bytes are not h * w * 4.
cv::Mat blend_overlay(const cv::Mat& base, const QImage& ov);

// The same over rows [y0, y1) only, into `out` (already allocated); the
// parallel strips of blend_overlay are made of this.
void blend_rows(const cv::Mat& base, const QImage& ov, cv::Mat& out, int y0, int y1);

}  // namespace brennic::annotation
