#include "stacking/output_geometry.h"

#include "core/numeric.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace brennic::stacking {

namespace {

// remap's fixed-point position: 1/32 cell, rounded half to even.
constexpr int kTabBits = 5;
constexpr int kTabSize = 1 << kTabBits;

std::vector<OutputGeometry::Tap> taps(const std::vector<float>& pos, int cells)
{
    std::vector<OutputGeometry::Tap> out(pos.size());
    for (std::size_t i = 0; i < pos.size(); ++i) {
        const int q = int(std::nearbyint(pos[i] * float(kTabSize)));
        const int i0 = q >> kTabBits;
        const float a = float(q & (kTabSize - 1)) * (1.0f / float(kTabSize));
        out[i].i0 = std::clamp(i0, 0, cells - 1);
        out[i].i1 = std::clamp(i0 + 1, 0, cells - 1);
        out[i].w0 = 1.0f - a;
        out[i].w1 = a;
    }
    return out;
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
    xs = output_coords(Wo, scale);
    ys = output_coords(Ho, scale);
    if (grid) {
        const auto [ny, nx] = grid->shape();
        fx = grid_coords(xs, grid->cx);
        fy = grid_coords(ys, grid->cy);
        tx = taps(fx, nx);
        ty = taps(fy, ny);
        for (std::size_t i = 0; i < tx.size(); ++i) {
            tx_w0.push_back(tx[i].w0);
            tx_w1.push_back(tx[i].w1);
            if (runs.empty() || runs.back().i0 != tx[i].i0 || runs.back().i1 != tx[i].i1)
                runs.push_back({int(i), int(i), tx[i].i0, tx[i].i1});
            runs.back().end = int(i) + 1;
        }
    }
}

namespace {

// Columns begin .. end - 1 of one row of the maps for one run of columns:
// the per-pixel operations of the loop they replace, in the same order.
__attribute__((target_clones("avx2", "default")))
void run_maps(int begin, int end, const float* xs, const float* sw0, const float* sw1, float tw0,
              float tw1, float x00, float x01, float x10, float x11, float y00, float y01, float y10,
              float y11, float yj, float dx, float dy, float* ox, float* oy)
{
    for (int i = begin; i < end; ++i) {
        // remap's weight table holds these products; its sum runs in this order.
        const float w0 = tw0 * sw0[i], w1 = tw0 * sw1[i], w2 = tw1 * sw0[i], w3 = tw1 * sw1[i];
        const float ux = x00 * w0 + x01 * w1 + x10 * w2 + x11 * w3;
        const float uy = y00 * w0 + y01 * w1 + y10 * w2 + y11 * w3;
        ox[i] = (xs[i] + ux) + dx;
        oy[i] = (yj + uy) + dy;
    }
}

}  // namespace

void OutputGeometry::sampling_maps(int y0, int rows, float dx, float dy, const cv::Mat& fdx,
                                   const cv::Mat& fdy, cv::Mat& mx, cv::Mat& my) const
{
    if (y0 < 0 || rows < 0 || y0 + rows > Ho)
        throw std::invalid_argument("sampling_maps: rows outside the output");
    mx.create(rows, Wo, CV_32F);
    my.create(rows, Wo, CV_32F);
    const bool local = !fdx.empty();
    if (local && (tx.empty() || fdx.type() != CV_32F || fdy.type() != CV_32F
                  || fdx.rows <= ty.back().i1 || fdx.cols <= tx.back().i1 || fdy.size() != fdx.size()))
        throw std::invalid_argument("sampling_maps: fields do not match the grid");
    for (int r = 0; r < rows; ++r) {
        const int j = y0 + r;
        float* ox = mx.ptr<float>(r);
        float* oy = my.ptr<float>(r);
        const float yj = ys[std::size_t(j)];
        if (!local) {
            for (int i = 0; i < Wo; ++i) {
                ox[i] = xs[std::size_t(i)] + dx;
                oy[i] = yj + dy;
            }
            continue;
        }
        const Tap& t = ty[std::size_t(j)];
        const float* ax0 = fdx.ptr<float>(t.i0);
        const float* ax1 = fdx.ptr<float>(t.i1);
        const float* ay0 = fdy.ptr<float>(t.i0);
        const float* ay1 = fdy.ptr<float>(t.i1);
        for (const Run& u : runs)
            run_maps(u.begin, u.end, xs.data(), tx_w0.data(), tx_w1.data(), t.w0, t.w1, ax0[u.i0],
                     ax0[u.i1], ax1[u.i0], ax1[u.i1], ay0[u.i0], ay0[u.i1], ay1[u.i0], ay1[u.i1], yj,
                     dx, dy, ox, oy);
    }
}

}  // namespace brennic::stacking
