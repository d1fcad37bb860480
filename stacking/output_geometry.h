#pragma once
// The output grid of a stacking pass: for every output column and row the
// source coordinate it samples and, with an alignment-point grid, its
// fractional cell position in that grid. The per-pixel maps are these
// per-axis vectors replicated (X[y][x] = xs[x], Y[y][x] = ys[y], likewise the
// grid maps), so only the vectors are kept; sampling_maps() builds the maps
// of a few output rows at a time.
//
// Output pixel i of a stack up-scaled by `scale` samples the source at
// (i + 0.5) / scale - 0.5; source pixel centres are at integer coordinates.
// Threading: never changed after construction; shared read-only by workers.
#include "stacking/ap_grid.h"

#include <opencv2/core.hpp>

#include <vector>

namespace brennic::stacking {

class OutputGeometry {
public:
    // W, H: source size; scale > 0; grid: built on a W x H reference, or null.
    OutputGeometry(int W, int H, double scale, const APGrid* grid = nullptr);

    int Wo = 0;
    int Ho = 0;
    std::vector<float> xs;  // source x of each output column, Wo values
    std::vector<float> ys;  // source y of each output row, Ho values
    std::vector<float> fx;  // grid column position in [0, nx - 1]; empty without a grid
    std::vector<float> fy;  // grid row position in [0, ny - 1]; empty without a grid

    // Bilinear taps into the grid of one output column (or row), exactly as
    // cv::remap with INTER_LINEAR and BORDER_REPLICATE takes them for the
    // position fx (fy): the position quantised to 1/32 cell, the two cells
    // (the second clamped to the grid) and their weights.
    struct Tap {
        int i0 = 0, i1 = 0;
        float w0 = 1.0f, w1 = 0.0f;
    };
    std::vector<Tap> tx, ty;  // empty without a grid
    // The columns' weights apart, and the runs of neighbouring columns that
    // read the same two grid columns, so a row's maps are a few vector loops.
    std::vector<float> tx_w0, tx_w1;
    struct Run {
        int begin = 0, end = 0, i0 = 0, i1 = 0;
    };
    std::vector<Run> runs;

    // The sampling maps of output rows y0 .. y0 + rows - 1 (rows x Wo, CV_32F)
    // for a frame with global shift (dx, dy) and, with a grid, its local shift
    // fields fdx, fdy (ny x nx): mx = (X + Dx) + dx and my = (Y + Dy) + dy,
    // where Dx, Dy are the fields up-sampled bilinearly to the output pixels,
    // bit for bit what cv::remap through the full grid maps gives. Without
    // fields (empty Mats) mx = X + dx and my = Y + dy.
    void sampling_maps(int y0, int rows, float dx, float dy, const cv::Mat& fdx,
                       const cv::Mat& fdy, cv::Mat& mx, cv::Mat& my) const;
};

// The source coordinate of each output pixel along one axis, in float32.
std::vector<float> output_coords(int n_out, double scale);

}  // namespace brennic::stacking

namespace brennic::stacking {

// cv::remap(src, out, mx, my, INTER_CUBIC, BORDER_REPLICATE), bit for bit,
// for float32 sources of one or three channels (others go to cv::remap): the
// same fixed-point positions, weight table and sums in the same order,
// without remap's intermediate maps. mx, my: CV_32F of one size.
void remap_cubic(const cv::Mat& src, const cv::Mat& mx, const cv::Mat& my, cv::Mat& out);

}  // namespace brennic::stacking
