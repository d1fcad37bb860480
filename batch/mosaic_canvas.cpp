#include "batch/mosaic_canvas.h"

#include "batch/mosaic_pool.h"
#include "core/errors.h"
#include "sources/pixels.h"

#include <opencv2/imgproc.hpp>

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

}  // namespace

CanvasFrame canvas_frame(const std::vector<cv::Size>& sizes, const std::vector<cv::Matx33d>& T)
{
    double xmin = std::numeric_limits<double>::infinity(), ymin = xmin;
    double xmax = -xmin, ymax = -xmin;
    bool finite = true;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const double W = sizes[i].width, H = sizes[i].height;
        const double corners[4][2] = {{0, 0}, {W, 0}, {0, H}, {W, H}};
        for (const auto& c : corners) {
            const cv::Vec3d p = T[i] * cv::Vec3d(c[0], c[1], 1.0);
            finite = finite && std::isfinite(p[0]) && std::isfinite(p[1]);
            xmin = std::min(xmin, p[0]);
            ymin = std::min(ymin, p[1]);
            xmax = std::max(xmax, p[0]);
            ymax = std::max(ymax, p[1]);
        }
    }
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

WarpedPanel warp_panel(const cv::Mat& tile, const cv::Matx33d& T, const CanvasFrame& frame)
{
    const cv::Matx33d P = frame.off * T;
    cv::Mat A(2, 3, CV_32F);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c)
            A.at<float>(r, c) = float(P(r, c));
    const cv::Size canvas(frame.CW, frame.CH);

    WarpedPanel p;
    cv::warpAffine(tile, p.warped, A, canvas, cv::INTER_LANCZOS4, cv::BORDER_CONSTANT);
    // Ringing beside dark detail can go negative; overshoot is kept.
    cv::max(p.warped, 0.0, p.warped);

    cv::Mat cover(tile.rows, tile.cols, CV_8U, cv::Scalar(1));
    cover.row(0).setTo(0);
    cover.row(tile.rows - 1).setTo(0);
    cover.col(0).setTo(0);
    cover.col(tile.cols - 1).setTo(0);
    cv::Mat on;
    cv::warpAffine(cover, on, A, canvas, cv::INTER_NEAREST, cv::BORDER_CONSTANT);
    cv::Mat mask = on > 0;
    mask.setTo(1, mask);
    cv::erode(mask, p.mask, cv::Mat::ones(5, 5, CV_8U));
    cv::distanceTransform(p.mask, p.wts, cv::DIST_L2, 5);
    p.lum = sources::to_gray(p.warped);
    return p;
}

std::optional<Canvas> make_canvas(const std::vector<cv::Mat>& tiles, const std::vector<cv::Matx33d>& T,
                                  const std::vector<std::string>& names, const ProgressFn& progress,
                                  const CancelToken& cancel, int workers)
{
    std::vector<cv::Size> sizes;
    for (const cv::Mat& t : tiles)
        sizes.push_back(t.size());
    Canvas canvas;
    canvas.frame = canvas_frame(sizes, T);
    const CanvasFrame& frame = canvas.frame;
    std::optional<std::vector<WarpedPanel>> panels = run_in_order<WarpedPanel>(
        int(tiles.size()), [&](int i) { return warp_panel(tiles[std::size_t(i)], T[std::size_t(i)], frame); },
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
