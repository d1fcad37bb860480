/*
 * Turns a crop request into a pixel box and cuts that box out of an image that has already been
 * oriented. output_view, output_disc and output_shape each orient first and then ask crop_box with
 * the oriented shape and oriented disc, so picture, disc position and reported size agree. A
 * change to that order in one of them must be made in all three.
 */
#include "geometry/crop.h"

#include "geometry/orient.h"

#include "core/numeric.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace brennic::geometry {

namespace {

// Half-to-even rounding to an int; a value outside int has no box.
int round_int(double v)
{
    const double r = num::round_half_even(v);
    // Half the int range is the limit so that x0 + side in crop_box, a sum of two such values,
    // still fits an int.
    if (!std::isfinite(r) || std::fabs(r) > static_cast<double>(std::numeric_limits<int>::max() / 2))
        throw std::invalid_argument("crop: coordinate out of range");
    return static_cast<int>(r);
}

}  // namespace

std::optional<RegionRect> crop_box(ImageShape shape, const std::optional<CropSpec>& crop,
                                   const std::optional<Disc>& disc)
{
    if (!crop)
        return std::nullopt;
    const int h = shape.h, w = shape.w;
    if (crop->mode == "disc") {
        if (!disc)
            return std::nullopt;
        // The margin is a percentage of the radius: R = 100 with margin 15 gives half = 115. The
        // floor of 8 keeps a tiny disc's box 16 px wide.
        const double half = std::max(8.0, disc->R * (1.0 + crop->margin / 100.0));
        const int x0 = round_int(disc->cx - half);
        const int y0 = round_int(disc->cy - half);
        // One rounded side serves both directions. Rounding each edge by itself could break the
        // square: with half = 20.3, a centre at 100.0 spans 80 to 120, but one at 100.5 spans 80
        // to 121.
        const int side = round_int(2 * half);
        return RegionRect{x0, y0, x0 + side, y0 + side};
    }
    if (crop->mode == "manual" && crop->rect) {
        const auto& r = *crop->rect;
        const int ax = round_int(r[0] * w), bx = round_int(r[2] * w);
        const int ay = round_int(r[1] * h), by = round_int(r[3] * h);
        // The corners may come in either order; sorting precedes clamping to the image.
        const int x0 = std::max(0, std::min(ax, bx)), x1 = std::min(w, std::max(ax, bx));
        const int y0 = std::max(0, std::min(ay, by)), y1 = std::min(h, std::max(ay, by));
        // A rectangle wholly outside the image has a negative extent after clamping and ends here
        // too.
        if (x1 - x0 < 8 || y1 - y0 < 8)
            return std::nullopt;
        return RegionRect{x0, y0, x1, y1};
    }
    return std::nullopt;
}

cv::Mat apply_crop(const cv::Mat& img, const std::optional<RegionRect>& box)
{
    if (!box)
        return img;
    const int h = img.rows, w = img.cols;
    const auto [x0, y0, x1, y1] = *box;
    if (x1 <= x0 || y1 <= y0)
        return cv::Mat(std::max(0, y1 - y0), std::max(0, x1 - x0), img.type(), cv::Scalar::all(0));
    if (x0 >= 0 && y0 >= 0 && x1 <= w && y1 <= h) {
        // A box narrower than the image leaves gaps between rows, so it is cloned; callers get
        // continuous pixels.
        cv::Mat roi = img(cv::Rect(x0, y0, x1 - x0, y1 - y0));
        return roi.isContinuous() ? roi : roi.clone();
    }
    cv::Mat out(y1 - y0, x1 - x0, img.type(), cv::Scalar::all(0));
    // The overlap in image coordinates, shifted by the box corner when pasted. With x0 = -5, x1 =
    // 20 and a wide image, columns 0 to 19 land at 5 to 24.
    const int sx0 = std::max(0, x0), sy0 = std::max(0, y0);
    const int sx1 = std::min(w, x1), sy1 = std::min(h, y1);
    if (sx1 > sx0 && sy1 > sy0)
        img(cv::Rect(sx0, sy0, sx1 - sx0, sy1 - sy0))
            .copyTo(out(cv::Rect(sx0 - x0, sy0 - y0, sx1 - sx0, sy1 - sy0)));
    return out;
}

cv::Mat output_view(const cv::Mat& img, ImageShape stack_shape, const std::optional<OrientSpec>& orient,
                    const std::optional<CropSpec>& crop, const std::optional<Disc>& disc)
{
    cv::Mat oriented = apply_orient(img, orient);
    if (!crop)
        return oriented;
    const auto d = oriented_disc(disc, stack_shape, orient);
    return apply_crop(oriented, crop_box(shape_of(oriented), crop, d));
}

std::optional<Disc> output_disc(const std::optional<Disc>& disc, ImageShape stack_shape,
                                const std::optional<OrientSpec>& orient, const std::optional<CropSpec>& crop)
{
    std::optional<Disc> d = oriented_disc(disc, stack_shape, orient);
    if (!d || !crop)
        return d;
    // With no box apply_crop returns the whole image, so the disc must not move either.
    if (const auto box = crop_box(orient_shape(stack_shape, orient), crop, d)) {
        d->cx -= box->x0;
        d->cy -= box->y0;
    }
    return d;
}

ImageShape output_shape(ImageShape stack_shape, const std::optional<OrientSpec>& orient,
                        const std::optional<CropSpec>& crop, const std::optional<Disc>& disc)
{
    const ImageShape sh = orient_shape(stack_shape, orient);
    if (!crop)
        return sh;
    const auto box = crop_box(sh, crop, oriented_disc(disc, stack_shape, orient));
    if (!box)
        return sh;
    return {box->height(), box->width()};
}

}  // namespace brennic::geometry
