#pragma once
// The output grid of a stacking pass: for every output pixel the source
// position it samples and, with an alignment-point grid, its fractional cell
// position in that grid. All maps are float32 Ho x Wo, rows contiguous, ready
// for cv::remap.
//
// Output pixel i of a stack up-scaled by `scale` samples the source at
// (i + 0.5) / scale - 0.5; source pixel centres are at integer coordinates.
// Threading: never changed after construction; shared read-only by workers.
#include "stacking/ap_grid.h"

#include <opencv2/core.hpp>

namespace brennic::stacking {

class OutputGeometry {
public:
    // W, H: source size; scale > 0; grid: built on a W x H reference, or null.
    OutputGeometry(int W, int H, double scale, const APGrid* grid = nullptr);

    int Wo = 0;
    int Ho = 0;
    cv::Mat X;      // source x of each output pixel; all rows equal
    cv::Mat Y;      // source y of each output pixel; all columns equal
    cv::Mat fxmap;  // grid column position in [0, nx - 1]; empty without a grid
    cv::Mat fymap;  // grid row position in [0, ny - 1]; empty without a grid
};

// The source coordinate of each output pixel along one axis, in float32.
std::vector<float> output_coords(int n_out, double scale);

}  // namespace brennic::stacking
