/*
 * Applies mirrors, quarter turns and a fine rotation to an image, and computes where its points,
 * its size and its disc end up. apply_orient and orient_point must run the same steps in the same
 * order with the same matrix, or overlays would drift from the pixels.
 */
#include "geometry/orient.h"

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace brennic::geometry {

namespace {

constexpr double kMinAngle = 1e-6;

// The rotation of OpenCV's getRotationMatrix2D about (W/2, H/2), built in
// double precision so that points and pixels share one matrix.
struct Affine {
    double m00, m01, m02, m10, m11, m12;
};

Affine rotation(double angle_deg, int h, int w)
{
    const double theta = angle_deg * (CV_PI / 180.0);
    const double a = std::cos(theta), b = std::sin(theta);
    const double cx = w / 2.0, cy = h / 2.0;
    return {a, b, (1 - a) * cx - b * cy, -b, a, b * cx + (1 - a) * cy};
}

}  // namespace

// The remainder of a negative number is not positive in C++, so 4 is added: k = -1 becomes 3.
int quarter_turns(const OrientSpec& o) { return ((o.k % 4) + 4) % 4; }

cv::Matx23d fine_rotation(double angle_deg, ImageShape shape)
{
    const Affine a = rotation(angle_deg, shape.h, shape.w);
    return cv::Matx23d(a.m00, a.m01, a.m02, a.m10, a.m11, a.m12);
}

cv::Mat apply_orient(const cv::Mat& img, const std::optional<OrientSpec>& o)
{
    if (!o)
        return img;
    cv::Mat cur = img;
    if (o->fx) {
        cv::Mat t;
        cv::flip(cur, t, 1);
        cur = t;
    }
    if (o->fy) {
        cv::Mat t;
        cv::flip(cur, t, 0);
        cur = t;
    }
    // Indexed by the number of counter-clockwise turns, so three of them are one clockwise turn;
    // entry 0 is not used.
    static constexpr int codes[4] = {-1, cv::ROTATE_90_COUNTERCLOCKWISE, cv::ROTATE_180, cv::ROTATE_90_CLOCKWISE};
    if (const int k = quarter_turns(*o); k != 0) {
        cv::Mat t;
        cv::rotate(cur, t, codes[k]);
        cur = t;
    }
    if (std::fabs(o->angle) > kMinAngle) {
        // Built from the size after the quarter turns, as in orient_point. warpAffine takes this
        // source-to-destination matrix and inverts it itself.
        const Affine a = rotation(o->angle, cur.rows, cur.cols);
        const cv::Matx23d M(a.m00, a.m01, a.m02, a.m10, a.m11, a.m12);
        const cv::Mat src = cur.isContinuous() ? cur : cur.clone();
        cv::Mat t;
        cv::warpAffine(src, t, M, src.size(), cv::INTER_CUBIC, cv::BORDER_CONSTANT, cv::Scalar::all(0));
        cur = t;
    }
    // A spec that changes nothing leaves cur sharing the pixels of a continuous input.
    return cur.isContinuous() ? cur : cur.clone();
}

ImageShape orient_shape(ImageShape shape, const std::optional<OrientSpec>& o)
{
    if (o && (quarter_turns(*o) % 2) == 1)
        return {shape.w, shape.h};
    return shape;
}

cv::Point2d orient_point(double x, double y, ImageShape shape, const std::optional<OrientSpec>& o)
{
    if (!o)
        return {x, y};
    int h = shape.h, w = shape.w;
    if (o->fx)
        x = w - 1 - x;
    if (o->fy)
        y = h - 1 - y;
    for (int i = quarter_turns(*o); i > 0; --i) {
        // One counter-clockwise turn: in an image 4 wide, the top right pixel (3, 0) goes to (0,
        // 0). The swap below gives the next turn and the fine rotation the new width.
        const double nx = y, ny = w - 1 - x;
        x = nx;
        y = ny;
        std::swap(h, w);
    }
    if (std::fabs(o->angle) > kMinAngle) {
        const Affine a = rotation(o->angle, h, w);
        const double nx = a.m00 * x + a.m01 * y + a.m02;
        const double ny = a.m10 * x + a.m11 * y + a.m12;
        x = nx;
        y = ny;
    }
    return {x, y};
}

std::optional<Disc> oriented_disc(const std::optional<Disc>& disc, ImageShape shape,
                                  const std::optional<OrientSpec>& o)
{
    if (!disc)
        return std::nullopt;
    // Mirrors and rotations preserve distances, so only the centre has to move.
    const cv::Point2d p = orient_point(disc->cx, disc->cy, shape, o);
    return Disc{p.x, p.y, disc->R};
}

}  // namespace brennic::geometry
