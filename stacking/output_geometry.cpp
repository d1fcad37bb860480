#include "stacking/output_geometry.h"

#include "core/numeric.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace brennic::stacking {

namespace {

cv::Mat rows_of(const std::vector<float>& v, int rows)
{
    cv::Mat m(rows, int(v.size()), CV_32F);
    for (int y = 0; y < rows; ++y)
        std::copy(v.begin(), v.end(), m.ptr<float>(y));
    return m;
}

cv::Mat columns_of(const std::vector<float>& v, int cols)
{
    cv::Mat m(int(v.size()), cols, CV_32F);
    for (int y = 0; y < m.rows; ++y) {
        float* row = m.ptr<float>(y);
        std::fill(row, row + cols, v[std::size_t(y)]);
    }
    return m;
}

// Fractional grid index of each coordinate, the grid taken as uniform with
// the mean spacing of its centres. Centres that coincide (a side equal to the
// patch size) give index 0 everywhere, so the maps stay finite.
std::vector<float> grid_coords(const std::vector<float>& coords, const std::vector<double>& centres)
{
    const std::size_t n = centres.size();
    std::vector<float> out(coords.size(), 0.0f);
    const double spacing = n > 1 ? (centres[n - 1] - centres[0]) / double(n - 1) : 0.0;
    if (!(spacing > 0.0))
        return out;
    const double hi = double(n - 1);
    for (std::size_t i = 0; i < coords.size(); ++i) {
        double f = (double(coords[i]) - centres[0]) / spacing;
        out[i] = float(std::clamp(f, 0.0, hi));
    }
    return out;
}

}  // namespace

std::vector<float> output_coords(int n_out, double scale)
{
    const float s = float(scale);
    std::vector<float> v(std::size_t(std::max(0, n_out)));
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = (float(i) + 0.5f) / s - 0.5f;
    return v;
}

OutputGeometry::OutputGeometry(int W, int H, double scale, const APGrid* grid)
{
    if (!(scale > 0.0) || W < 1 || H < 1)
        throw std::invalid_argument("OutputGeometry: positive size and scale required");
    Wo = int(num::round_half_even(W * scale));
    Ho = int(num::round_half_even(H * scale));
    if (Wo < 1 || Ho < 1)
        throw std::invalid_argument("OutputGeometry: empty output");
    const std::vector<float> xs = output_coords(Wo, scale);
    const std::vector<float> ys = output_coords(Ho, scale);
    X = rows_of(xs, Ho);
    Y = columns_of(ys, Wo);
    if (grid) {
        fxmap = rows_of(grid_coords(xs, grid->cx), Ho);
        fymap = columns_of(grid_coords(ys, grid->cy), Wo);
    }
}

}  // namespace brennic::stacking
