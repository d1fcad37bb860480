#include "batch/mosaic_canvas.h"

#include "batch/mosaic_pool.h"
#include "core/errors.h"
#include "core/warp_inverse.h"
#include "sources/pixels.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace brennic::batch {

namespace {

// Whole-number bound as decimal digits; a bound that is not finite reads "∞".
std::string bound_text(double v)
{
    if (!std::isfinite(v))
        return "∞";
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
}

[[noreturn]] void too_large(double cw, double ch)
{
    throw SizeError("El mosaico saldría de " + bound_text(cw) + "×" + bound_text(ch) +
                    " píxeles: demasiado grande. Revisa que los paneles sean del mismo Sol y de la "
                    "misma sesión.");
}

// The bounds of tile corners mapped by homographies, grown one tile at a time.
struct CornerBounds {
    double xmin = std::numeric_limits<double>::infinity(), ymin = xmin;
    double xmax = -xmin, ymax = -xmin;

    // Adds the corners of a `tile` mapped by M; false when one is not finite.
    bool add(cv::Size tile, const cv::Matx33d& M)
    {
        bool finite = true;
        const double W = tile.width, H = tile.height;
        const double corners[4][2] = {{0, 0}, {W, 0}, {0, H}, {W, H}};
        for (const auto& c : corners) {
            const cv::Vec3d p = M * cv::Vec3d(c[0], c[1], 1.0);
            finite = finite && std::isfinite(p[0]) && std::isfinite(p[1]);
            xmin = std::min(xmin, p[0]);
            ymin = std::min(ymin, p[1]);
            xmax = std::max(xmax, p[0]);
            ymax = std::max(ymax, p[1]);
        }
        return finite;
    }
};

}  // namespace

CanvasFrame canvas_frame(const std::vector<cv::Size>& sizes, const std::vector<cv::Matx33d>& T)
{
    CornerBounds b;
    bool finite = true;
    for (std::size_t i = 0; i < sizes.size(); ++i)
        finite = b.add(sizes[i], T[i]) && finite;
    const double xmin = b.xmin, ymin = b.ymin, xmax = b.xmax, ymax = b.ymax;
    if (!finite)
        too_large(std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity());
    const double x0 = std::floor(xmin), y0 = std::floor(ymin);
    const double cw = std::ceil(xmax) - x0, ch = std::ceil(ymax) - y0;
    // Checked in double before any integer conversion: a side beyond the
    // pixel budget alone is already too large, the other side being >= 1.
    const double limit = double(MOSAIC_MAX_PIXELS);
    if (!(cw <= limit && ch <= limit))
        too_large(cw, ch);
    const std::int64_t CW = std::int64_t(cw), CH = std::int64_t(ch);
    if (CW * CH > MOSAIC_MAX_PIXELS)
        too_large(cw, ch);

    CanvasFrame f;
    f.CW = int(CW);
    f.CH = int(CH);
    f.x0 = x0;
    f.y0 = y0;
    f.off = cv::Matx33d(1.0, 0.0, -x0, 0.0, 1.0, -y0, 0.0, 0.0, 1.0);
    return f;
}

namespace {

// warpAffine's own fixed-point mapping of the canvas pixels in box (10
// fractional bits, taken to 1/32 of a pixel for interpolation), so that a
// part of the canvas gets the very pixels the whole one would.
void affine_maps(const cv::Matx23f& A, const cv::Rect& box, bool nearest, cv::Mat& xy, cv::Mat& frac)
{
    constexpr int kAbBits = 10, kAbScale = 1 << kAbBits, kInterBits = 5, kTab = 1 << kInterBits;
    const cv::Matx23d I = inverse_as_warp(cv::Matx23d(A));
    const double* M = I.val;

    const int round_delta = nearest ? kAbScale / 2 : kAbScale / kTab / 2;
    std::vector<int> adelta(std::size_t(box.width)), bdelta(std::size_t(box.width));
    for (int x = 0; x < box.width; ++x) {
        adelta[std::size_t(x)] = cv::saturate_cast<int>(M[0] * (box.x + x) * kAbScale);
        bdelta[std::size_t(x)] = cv::saturate_cast<int>(M[3] * (box.x + x) * kAbScale);
    }
    xy.create(box.size(), CV_16SC2);
    if (!nearest)
        frac.create(box.size(), CV_16UC1);
    for (int y = 0; y < box.height; ++y) {
        const int gy = box.y + y;
        const int X0 = cv::saturate_cast<int>((M[1] * gy + M[2]) * kAbScale) + round_delta;
        const int Y0 = cv::saturate_cast<int>((M[4] * gy + M[5]) * kAbScale) + round_delta;
        short* p = xy.ptr<short>(y);
        if (nearest) {
            for (int x = 0; x < box.width; ++x) {
                p[2 * x] = cv::saturate_cast<short>((X0 + adelta[std::size_t(x)]) >> kAbBits);
                p[2 * x + 1] = cv::saturate_cast<short>((Y0 + bdelta[std::size_t(x)]) >> kAbBits);
            }
            continue;
        }
        ushort* f = frac.ptr<ushort>(y);
        for (int x = 0; x < box.width; ++x) {
            const int X = (X0 + adelta[std::size_t(x)]) >> (kAbBits - kInterBits);
            const int Y = (Y0 + bdelta[std::size_t(x)]) >> (kAbBits - kInterBits);
            p[2 * x] = cv::saturate_cast<short>(X >> kInterBits);
            p[2 * x + 1] = cv::saturate_cast<short>(Y >> kInterBits);
            f[x] = ushort((Y & (kTab - 1)) * kTab + (X & (kTab - 1)));
        }
    }
}

cv::Matx23f canvas_affine(const cv::Matx33d& T, const CanvasFrame& frame)
{
    const cv::Matx33d P = frame.off * T;
    cv::Matx23f A;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c)
            A(r, c) = float(P(r, c));
    return A;
}

// The grey conversion runs each row in vectors from its first pixel and ends
// it outside them, which rounds differently. A colour part is therefore
// resampled into wider rows that start on a multiple of 64 of the canvas
// and end either where the canvas does or 64 or more beyond the part, so
// that every pixel of it is converted as on the whole canvas.
cv::Range grey_columns(const cv::Rect& box, int canvas_width)
{
    const int x0 = box.x / 64 * 64;
    int x1 = box.x + box.width + 64;
    x1 += ((canvas_width - x1) % 64 + 64) % 64;
    return {x0, std::min(x1, canvas_width)};
}

WarpedPanel warp_into(const cv::Mat& tile, const cv::Matx33d& T, const CanvasFrame& frame, const cv::Rect& box)
{
    const cv::Matx23f A = canvas_affine(T, frame);
    // The whole canvas goes through warpAffine itself; a part through the
    // same maps, restricted to it.
    const bool whole = box == cv::Rect(0, 0, frame.CW, frame.CH);
    WarpedPanel p;
    p.at = box.tl();
    cv::Mat xy, frac, wide;
    const cv::Range cols = grey_columns(box, frame.CW);
    const cv::Range own(box.x - cols.start, box.x - cols.start + box.width);
    if (whole) {
        cv::warpAffine(tile, p.warped, A, box.size(), cv::INTER_LANCZOS4, cv::BORDER_CONSTANT);
    } else {
        affine_maps(A, box, false, xy, frac);
        if (tile.channels() == 3) {
            wide = cv::Mat(box.height, cols.size(), tile.type(), cv::Scalar::all(0));
            p.warped = wide.colRange(own);
        }
        cv::remap(tile, p.warped, xy, frac, cv::INTER_LANCZOS4, cv::BORDER_CONSTANT);
    }
    // Ringing beside dark detail can go negative; overshoot is kept.
    cv::max(p.warped, 0.0, p.warped);

    cv::Mat cover(tile.rows, tile.cols, CV_8U, cv::Scalar(1));
    cover.row(0).setTo(0);
    cover.row(tile.rows - 1).setTo(0);
    cover.col(0).setTo(0);
    cover.col(tile.cols - 1).setTo(0);
    cv::Mat on;
    if (whole) {
        cv::warpAffine(cover, on, A, box.size(), cv::INTER_NEAREST, cv::BORDER_CONSTANT);
    } else {
        affine_maps(A, box, true, xy, frac);
        cv::remap(cover, on, xy, cv::noArray(), cv::INTER_NEAREST, cv::BORDER_CONSTANT);
    }
    xy.release();
    frac.release();
    cv::Mat mask = on > 0;
    mask.setTo(1, mask);
    // The reach leaves unmasked ground around the footprint wherever the
    // canvas goes on, so the erosion and the distances see what they would
    // on the whole canvas.
    cv::erode(mask, p.mask, cv::Mat::ones(5, 5, CV_8U));
    cv::distanceTransform(p.mask, p.wts, cv::DIST_L2, 5);
    p.lum = wide.empty() ? sources::to_gray(p.warped) : sources::to_gray(wide).colRange(own);
    return p;
}

}  // namespace

WarpedPanel warp_panel(const cv::Mat& tile, const cv::Matx33d& T, const CanvasFrame& frame)
{
    return warp_into(tile, T, frame, cv::Rect(0, 0, frame.CW, frame.CH));
}

cv::Rect panel_reach(cv::Size tile, const cv::Matx33d& T, const CanvasFrame& frame)
{
    // Lanczos reaches 4 source pixels beyond the footprint; at the largest
    // accepted scale that is under 5 canvas pixels.
    constexpr double kMargin = 8.0;
    CornerBounds b;
    b.add(tile, frame.off * T);
    const double xmin = b.xmin, ymin = b.ymin, xmax = b.xmax, ymax = b.ymax;
    const cv::Rect canvas(0, 0, frame.CW, frame.CH);
    if (!(xmin <= xmax && ymin <= ymax))
        return canvas;
    const double x0 = std::max(0.0, std::floor(xmin - kMargin)), y0 = std::max(0.0, std::floor(ymin - kMargin));
    const double x1 = std::min(double(frame.CW), std::ceil(xmax + kMargin));
    const double y1 = std::min(double(frame.CH), std::ceil(ymax + kMargin));
    if (!(x1 > x0 && y1 > y0))
        return {0, 0, 1, 1};
    return cv::Rect(int(x0), int(y0), int(x1 - x0), int(y1 - y0)) & canvas;
}

WarpedPanel warp_panel_part(const cv::Mat& tile, const cv::Matx33d& T, const CanvasFrame& frame)
{
    return warp_into(tile, T, frame, panel_reach(tile.size(), T, frame));
}

std::optional<Canvas> make_canvas(const std::vector<cv::Mat>& tiles, const std::vector<cv::Matx33d>& T,
                                  const std::vector<std::string>& names, const ProgressFn& progress,
                                  const CancelToken& cancel, int workers, bool parts)
{
    std::vector<cv::Size> sizes;
    for (const cv::Mat& t : tiles)
        sizes.push_back(t.size());
    Canvas canvas;
    canvas.frame = canvas_frame(sizes, T);
    const CanvasFrame& frame = canvas.frame;
    std::optional<std::vector<WarpedPanel>> panels = run_in_order<WarpedPanel>(
        int(tiles.size()), [&](int i) {
            const cv::Mat& t = tiles[std::size_t(i)];
            return parts ? warp_panel_part(t, T[std::size_t(i)], frame) : warp_panel(t, T[std::size_t(i)], frame);
        },
        [&](int i) {
            report(progress, 0.62 + 0.18 * double(i) / double(tiles.size()),
                   "Colocando " + names[std::size_t(i)]);
        },
        cancel, workers);
    if (!panels)
        return std::nullopt;
    canvas.panels = std::move(*panels);
    return canvas;
}

}  // namespace brennic::batch
