#pragma once
// The mosaic canvas: its size in the reference panel's frame, and every
// placed panel resampled onto it with its coverage mask, feathering weights
// and luminance.
#include "core/progress.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brennic::batch {

// Largest canvas area accepted, in pixels.
constexpr std::int64_t MOSAIC_MAX_PIXELS = 80000000;

// off maps reference coordinates to canvas pixels: canvas (u, v) is the
// reference point (u + x0, v + y0).
struct CanvasFrame {
    int CW = 0, CH = 0;
    double x0 = 0.0, y0 = 0.0;
    cv::Matx33d off = cv::Matx33d::eye();
};

// One panel on the canvas, or on the part of it it can reach: all four
// images have one size, and their pixel (0, 0) is canvas pixel at; beyond
// them the panel is 0 everywhere. warped: float32 (x 3), never negative.
// mask: 8-bit 0/1, where the panel counts as covering. wts: float32 distance
// to the nearest unmasked pixel, 0 outside. lum: grey of warped; for a grey
// panel the same pixels as warped.
struct WarpedPanel {
    cv::Mat warped, mask, wts, lum;
    cv::Point at{0, 0};
};

struct Canvas {
    CanvasFrame frame;
    std::vector<WarpedPanel> panels;
};

// Bounds of all panel corners (panel sizes as W x H) mapped by T. Fails
// with a SizeError when the canvas would exceed MOSAIC_MAX_PIXELS, also when
// a wild transform makes the bounds huge or not finite.
CanvasFrame canvas_frame(const std::vector<cv::Size>& sizes, const std::vector<cv::Matx33d>& T);

// Resamples one panel (placed by T into the reference frame) onto the whole
// canvas.
WarpedPanel warp_panel(const cv::Mat& tile, const cv::Matx33d& T, const CanvasFrame& frame);

// Canvas pixels the panel can reach (its footprint and the resampling's
// reach beyond it), within the canvas.
cv::Rect panel_reach(cv::Size tile, const cv::Matx33d& T, const CanvasFrame& frame);

// The same pixels as warp_panel, kept only within panel_reach.
WarpedPanel warp_panel_part(const cv::Mat& tile, const cv::Matx33d& T, const CanvasFrame& frame);

// Every panel in index order, "Colocando <name>" before each; empty when
// cancelled before a panel. workers > 1 warps on a pool; the result is the
// same whatever the worker count. parts: each panel within its reach
// (warp_panel_part) instead of canvas-sized, which is what the blend needs
// and a fraction of the memory.
std::optional<Canvas> make_canvas(const std::vector<cv::Mat>& tiles, const std::vector<cv::Matx33d>& T,
                                  const std::vector<std::string>& names, const ProgressFn& progress,
                                  const CancelToken& cancel, int workers, bool parts = false);

}  // namespace brennic::batch
