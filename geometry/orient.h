#pragma once
// Output orientation: mirrors, quarter turns and a fine rotation applied to
// the finished image, with companions that give the same geometry for
// shapes, points and the disc without touching pixels. Only the output is
// oriented; everything upstream works in unoriented stack pixels.
// Pure functions, safe on any thread.
#include "geometry/types.h"

#include <opencv2/core.hpp>

#include <optional>
#include <utility>

namespace brennic::geometry {

// k reduced to 0..3 (non-negative remainder).
int quarter_turns(const OrientSpec& o);

// The oriented image: H x W for even k, W x H for odd k; the fine rotation
// keeps the size (bicubic, black corners, no clipping). With no orientation the
// input itself is returned; callers never write into the result.
cv::Mat apply_orient(const cv::Mat& img, const std::optional<OrientSpec>& o);

// The matrix of the fine rotation of an image of `shape` (source to
// destination, as warpAffine takes it), about (w / 2, h / 2).
cv::Matx23d fine_rotation(double angle_deg, ImageShape shape);

// Size of the oriented image.
ImageShape orient_shape(ImageShape shape, const std::optional<OrientSpec>& o);

// Where the point (x, y) of an unoriented image of `shape` lands.
cv::Point2d orient_point(double x, double y, ImageShape shape, const std::optional<OrientSpec>& o);

// The disc's centre through orient_point, R unchanged; none stays none.
std::optional<Disc> oriented_disc(const std::optional<Disc>& disc, ImageShape shape,
                                  const std::optional<OrientSpec>& o);

}  // namespace brennic::geometry
