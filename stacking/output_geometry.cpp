#include "stacking/output_geometry.h"

#include "core/numeric.h"

#include <opencv2/imgproc.hpp>

#include <immintrin.h>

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

namespace brennic::stacking {

namespace {

// remap's cubic weight table, 32 x 32 fractions x 4 x 4 taps: products (row
// weight times column weight) of its one-dimensional Keys weights (a = -0.75)
// for each 1/32 fraction.
struct CubicWeights {
    std::vector<float> table;  // (row fraction * 32 + column fraction) * 16 + row * 4 + column

    CubicWeights() : table(std::size_t(kTabSize * kTabSize * 16))
    {
        float w1d[kTabSize][4];
        const float A = -0.75f;
        for (int i = 0; i < kTabSize; ++i) {
            const float x = float(i) * (1.0f / float(kTabSize));
            float* c = w1d[i];
            c[0] = ((A * (x + 1) - 5 * A) * (x + 1) + 8 * A) * (x + 1) - 4 * A;
            c[1] = ((A + 2) * x - (A + 3)) * x * x + 1;
            c[2] = ((A + 2) * (1 - x) - (A + 3)) * (1 - x) * (1 - x) + 1;
            c[3] = 1.f - c[0] - c[1] - c[2];
        }
        for (int i = 0; i < kTabSize; ++i)
            for (int j = 0; j < kTabSize; ++j)
                for (int k1 = 0; k1 < 4; ++k1)
                    for (int k2 = 0; k2 < 4; ++k2)
                        table[std::size_t(((i * kTabSize + j) * 4 + k1) * 4 + k2)] = w1d[i][k1] * w1d[j][k2];
    }
};

const CubicWeights& cubic_weights()
{
    static const CubicWeights w;
    return w;
}

// remap's short source position: the 1/32 position rounded as cvRound does,
// whole pixels saturated to 16 bits.
inline void fixed_position(float v, int& whole, int& frac)
{
    const int q = cvRound(v * float(kTabSize));
    whole = std::clamp(q >> kTabBits, -32768, 32767);
    frac = q & (kTabSize - 1);
}

// One output pixel (cn floats) sampled at (u, v).
template <int cn>
inline void remap_pixel(const cv::Mat& src, float u, float v, float* out, const float* tab)
{
    const int W = src.cols, H = src.rows;
    const unsigned width1 = unsigned(std::max(W - 3, 0)), height1 = unsigned(std::max(H - 3, 0));
    const std::size_t sstep = src.step / sizeof(float);
    const float* S0 = src.ptr<float>();
    int X, fx, Y, fy;
    fixed_position(u, X, fx);
    fixed_position(v, Y, fy);
    const int sx = X - 1, sy = Y - 1;
    const float* w = tab + (fy * kTabSize + fx) * 16;
    if (unsigned(sx) < width1 && unsigned(sy) < height1) {
        const float* S = S0 + std::size_t(sy) * sstep + std::size_t(sx) * cn;
        for (int k = 0; k < cn; ++k) {
            float sum = S[0] * w[0] + S[cn] * w[1] + S[cn * 2] * w[2] + S[cn * 3] * w[3];
            S += sstep;
            sum += S[0] * w[4] + S[cn] * w[5] + S[cn * 2] * w[6] + S[cn * 3] * w[7];
            S += sstep;
            sum += S[0] * w[8] + S[cn] * w[9] + S[cn * 2] * w[10] + S[cn * 3] * w[11];
            S += sstep;
            sum += S[0] * w[12] + S[cn] * w[13] + S[cn * 2] * w[14] + S[cn * 3] * w[15];
            S += 1 - std::ptrdiff_t(sstep) * 3;
            out[k] = sum;
        }
        return;
    }
    // Edges repeated; remap sums these from a zero border value.
    int xs[4], ys[4];
    for (int t = 0; t < 4; ++t) {
        xs[t] = std::clamp(sx + t, 0, W - 1) * cn;
        ys[t] = std::clamp(sy + t, 0, H - 1);
    }
    for (int k = 0; k < cn; ++k) {
        float sum = 0.0f;
        const float* wk = w;
        for (int t = 0; t < 4; ++t, wk += 4) {
            const float* S = S0 + std::size_t(ys[t]) * sstep + k;
            sum += (S[xs[0]] - 0.0f) * wk[0];
            sum += (S[xs[1]] - 0.0f) * wk[1];
            sum += (S[xs[2]] - 0.0f) * wk[2];
            sum += (S[xs[3]] - 0.0f) * wk[3];
        }
        out[k] = sum;
    }
}

// A colour pixel with the three channels side by side in one vector, so
// each tap is one load and the sums run lane by lane in remap_pixel's order.
// A neighbourhood reaching the last column or the edge goes to remap_pixel
// (the four-float loads stay inside the row).
inline void bgr_pixel(const cv::Mat& src, float u, float v, float* out, const float* tab)
{
    const unsigned width1 = unsigned(std::max(src.cols - 4, 0)), height1 = unsigned(std::max(src.rows - 3, 0));
    int X, fx, Y, fy;
    fixed_position(u, X, fx);
    fixed_position(v, Y, fy);
    const int sx = X - 1, sy = Y - 1;
    if (!(unsigned(sx) < width1 && unsigned(sy) < height1)) {
        remap_pixel<3>(src, u, v, out, tab);
        return;
    }
    const std::size_t sstep = src.step / sizeof(float);
    const float* w = tab + (fy * kTabSize + fx) * 16;
    const float* S = src.ptr<float>() + std::size_t(sy) * sstep + std::size_t(sx) * 3;
    __m128 sum = _mm_setzero_ps();
    for (int r = 0; r < 4; ++r, S += sstep) {
        __m128 h = _mm_mul_ps(_mm_loadu_ps(S), _mm_set1_ps(w[r * 4]));
        h = _mm_add_ps(h, _mm_mul_ps(_mm_loadu_ps(S + 3), _mm_set1_ps(w[r * 4 + 1])));
        h = _mm_add_ps(h, _mm_mul_ps(_mm_loadu_ps(S + 6), _mm_set1_ps(w[r * 4 + 2])));
        h = _mm_add_ps(h, _mm_mul_ps(_mm_loadu_ps(S + 9), _mm_set1_ps(w[r * 4 + 3])));
        sum = r == 0 ? h : _mm_add_ps(sum, h);
    }
    alignas(16) float o[4];
    _mm_store_ps(o, sum);
    out[0] = o[0];
    out[1] = o[1];
    out[2] = o[2];
}

void remap_row_bgr(const cv::Mat& src, const float* mx, const float* my, int n, float* out)
{
    const float* tab = cubic_weights().table.data();
    for (int i = 0; i < n; ++i)
        bgr_pixel(src, mx[i], my[i], out + i * 3, tab);
}

template <int cn>
void remap_row(const cv::Mat& src, const float* mx, const float* my, int n, float* out)
{
    const float* tab = cubic_weights().table.data();
    for (int i = 0; i < n; ++i)
        remap_pixel<cn>(src, mx[i], my[i], out + i * cn, tab);
}

// The Keys weights of CubicWeights for eight fractions, each by the same
// operations in the same order.
__attribute__((target("avx2")))
inline void keys_weights(__m256i frac, __m256* c)
{
    const __m256 x = _mm256_mul_ps(_mm256_cvtepi32_ps(frac), _mm256_set1_ps(1.0f / float(kTabSize)));
    const float A = -0.75f;
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 xp = _mm256_add_ps(x, one), xm = _mm256_sub_ps(one, x);
    __m256 t = _mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(A), xp), _mm256_set1_ps(5 * A));
    t = _mm256_add_ps(_mm256_mul_ps(t, xp), _mm256_set1_ps(8 * A));
    c[0] = _mm256_sub_ps(_mm256_mul_ps(t, xp), _mm256_set1_ps(4 * A));
    t = _mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(A + 2), x), _mm256_set1_ps(A + 3));
    c[1] = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(t, x), x), one);
    t = _mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(A + 2), xm), _mm256_set1_ps(A + 3));
    c[2] = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(t, xm), xm), one);
    c[3] = _mm256_sub_ps(_mm256_sub_ps(_mm256_sub_ps(one, c[0]), c[1]), c[2]);
}

// Eight map positions in the remap's fixed point: the top-left neighbours
// (sx, sy), the fractions as table indices (fx, fy), and in each lane
// whether the whole 4 x 4 neighbourhood lies inside the image.
struct FixedEight {
    __m256i sx, sy, fx, fy, inside;
};

__attribute__((target("avx2")))
inline FixedEight fixed_eight(const float* mx, const float* my, __m256i w1, __m256i h1)
{
    const __m256 scale = _mm256_set1_ps(float(kTabSize));
    const __m256i lo16 = _mm256_set1_epi32(-32768), hi16 = _mm256_set1_epi32(32767);
    const __m256i mask = _mm256_set1_epi32(kTabSize - 1), one = _mm256_set1_epi32(1);
    const __m256i minus1 = _mm256_set1_epi32(-1);
    const __m256i qx = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(mx), scale));
    const __m256i qy = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(my), scale));
    FixedEight e;
    e.sx = _mm256_sub_epi32(_mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(qx, kTabBits), lo16), hi16), one);
    e.sy = _mm256_sub_epi32(_mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(qy, kTabBits), lo16), hi16), one);
    e.fx = _mm256_and_si256(qx, mask);
    e.fy = _mm256_and_si256(qy, mask);
    // Inside: 0 <= sx < width - 3 and 0 <= sy < height - 3.
    e.inside = _mm256_and_si256(
        _mm256_and_si256(_mm256_cmpgt_epi32(e.sx, minus1), _mm256_cmpgt_epi32(w1, e.sx)),
        _mm256_and_si256(_mm256_cmpgt_epi32(e.sy, minus1), _mm256_cmpgt_epi32(h1, e.sy)));
    return e;
}

// A grey row eight pixels at a time: lane by lane the products and sums of
// remap_pixel, the weights made from the one-dimensional ones (the table's
// products, the same bits). Eights with a neighbourhood over the edge go to
// remap_pixel.
__attribute__((target("avx2")))
void remap_row_avx2(const cv::Mat& src, const float* mx, const float* my, int n, float* out)
{
    const float* tab = cubic_weights().table.data();
    const float* S0 = src.ptr<float>();
    const int sstep = int(src.step / sizeof(float));
    // Offset of the last float of the image, for loads past a neighbourhood.
    const int last = (src.rows - 1) * sstep + src.cols - 1;
    const __m256i all = _mm256_set1_epi32(-1);
    const __m256i w1 = _mm256_set1_epi32(std::max(src.cols - 3, 0));
    const __m256i h1 = _mm256_set1_epi32(std::max(src.rows - 3, 0));
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const FixedEight e = fixed_eight(mx + i, my + i, w1, h1);
        if (!_mm256_testc_si256(e.inside, all)) {
            for (int k = i; k < i + 8; ++k)
                remap_pixel<1>(src, mx[k], my[k], out + k, tab);
            continue;
        }
        const __m256i fx = e.fx, fy = e.fy, sx = e.sx, sy = e.sy;
        // One weight set for all eight (the usual case at scale 1): the
        // table's entries themselves; else the products lane by lane.
        const __m256i f = _mm256_add_epi32(_mm256_slli_epi32(fy, kTabBits), fx);
        const int f0 = _mm256_cvtsi256_si32(f);
        const bool same = _mm256_testc_si256(_mm256_cmpeq_epi32(f, _mm256_set1_epi32(f0)), all);
        __m256 w[16];
        if (same) {
            const float* t = tab + f0 * 16;
            for (int k = 0; k < 16; ++k)
                w[k] = _mm256_broadcast_ss(t + k);
        } else {
            __m256 wx[4], wy[4];
            keys_weights(fx, wx);
            keys_weights(fy, wy);
            for (int r = 0; r < 4; ++r)
                for (int t = 0; t < 4; ++t)
                    w[r * 4 + t] = _mm256_mul_ps(wy[r], wx[t]);
        }
        const __m256i base = _mm256_add_epi32(_mm256_mullo_epi32(sy, _mm256_set1_epi32(sstep)), sx);
        const int b0 = _mm256_cvtsi256_si32(base);
        // Eight neighbouring columns of one row: plain loads instead of
        // gathers; columns within eight of the first: loads picked apart.
        const __m256i offs = _mm256_sub_epi32(base, _mm256_set1_epi32(b0));
        const bool straight = _mm256_testc_si256(_mm256_cmpeq_epi32(offs, lanes), all);
        const bool near = !straight
                          && _mm256_testc_si256(_mm256_and_si256(_mm256_cmpgt_epi32(offs, _mm256_set1_epi32(-1)),
                                                                 _mm256_cmpgt_epi32(_mm256_set1_epi32(8), offs)),
                                                all);
        __m256 sum = _mm256_setzero_ps();
        for (int r = 0; r < 4; ++r) {
            __m256 v[4];
            if (straight) {
                const float* row = S0 + std::ptrdiff_t(b0) + std::ptrdiff_t(r) * sstep;
                for (int t = 0; t < 4; ++t)
                    v[t] = _mm256_loadu_ps(row + t);
            } else if (near && b0 + 3 * sstep + 10 <= last) {
                const float* row = S0 + std::ptrdiff_t(b0) + std::ptrdiff_t(r) * sstep;
                for (int t = 0; t < 4; ++t)
                    v[t] = _mm256_permutevar8x32_ps(_mm256_loadu_ps(row + t), offs);
            } else {
                const __m256i rb = _mm256_add_epi32(base, _mm256_set1_epi32(r * sstep));
                for (int t = 0; t < 4; ++t)
                    v[t] = _mm256_i32gather_ps(S0, _mm256_add_epi32(rb, _mm256_set1_epi32(t)), 4);
            }
            __m256 h = _mm256_mul_ps(v[0], w[r * 4]);
            h = _mm256_add_ps(h, _mm256_mul_ps(v[1], w[r * 4 + 1]));
            h = _mm256_add_ps(h, _mm256_mul_ps(v[2], w[r * 4 + 2]));
            h = _mm256_add_ps(h, _mm256_mul_ps(v[3], w[r * 4 + 3]));
            sum = r == 0 ? h : _mm256_add_ps(sum, h);
        }
        _mm256_storeu_ps(out + i, sum);
    }
    for (; i < n; ++i)
        remap_pixel<1>(src, mx[i], my[i], out + i, tab);
}

// Eight colour pixels whose neighbourhoods start at successive source
// pixels (scale 1), all inside the image, S their first neighbourhood's
// top-left sample: the 24 interleaved output floats as three vectors, each
// tap one plain load, the weights spread to the channels of their pixel;
// lane by lane the products and sums of remap_pixel.
__attribute__((target("avx2")))
inline void straight_bgr_eight(const float* S, int sstep, const FixedEight& e, const float* tab, float* out)
{
    const __m256i all = _mm256_set1_epi32(-1);
    const __m256i f = _mm256_add_epi32(_mm256_slli_epi32(e.fy, kTabBits), e.fx);
    const int f0 = _mm256_cvtsi256_si32(f);
    __m256 w[3][16];
    if (_mm256_testc_si256(_mm256_cmpeq_epi32(f, _mm256_set1_epi32(f0)), all)) {
        const float* t = tab + f0 * 16;
        for (int k = 0; k < 16; ++k)
            w[0][k] = w[1][k] = w[2][k] = _mm256_broadcast_ss(t + k);
    } else {
        // Output float j of the 24 belongs to pixel j / 3.
        const __m256i spread[3] = {_mm256_setr_epi32(0, 0, 0, 1, 1, 1, 2, 2), _mm256_setr_epi32(2, 3, 3, 3, 4, 4, 4, 5),
                                   _mm256_setr_epi32(5, 5, 6, 6, 6, 7, 7, 7)};
        __m256 wx[4], wy[4];
        keys_weights(e.fx, wx);
        keys_weights(e.fy, wy);
        for (int r = 0; r < 4; ++r)
            for (int t = 0; t < 4; ++t) {
                const __m256 p = _mm256_mul_ps(wy[r], wx[t]);
                for (int q = 0; q < 3; ++q)
                    w[q][r * 4 + t] = _mm256_permutevar8x32_ps(p, spread[q]);
            }
    }
    for (int q = 0; q < 3; ++q) {
        __m256 sum = _mm256_setzero_ps();
        for (int r = 0; r < 4; ++r) {
            const float* row = S + std::ptrdiff_t(r) * sstep + 8 * q;
            __m256 h = _mm256_mul_ps(_mm256_loadu_ps(row), w[q][r * 4]);
            h = _mm256_add_ps(h, _mm256_mul_ps(_mm256_loadu_ps(row + 3), w[q][r * 4 + 1]));
            h = _mm256_add_ps(h, _mm256_mul_ps(_mm256_loadu_ps(row + 6), w[q][r * 4 + 2]));
            h = _mm256_add_ps(h, _mm256_mul_ps(_mm256_loadu_ps(row + 9), w[q][r * 4 + 3]));
            sum = r == 0 ? h : _mm256_add_ps(sum, h);
        }
        _mm256_storeu_ps(out + 8 * q, sum);
    }
}

// A colour row eight pixels at a time where their neighbourhoods lie within
// a few source pixels of each other (up-scaled stacks): each channel and tap
// one load picked apart, the weights shared by the channels; lane by lane
// the products and sums of remap_pixel. Other eights go pixel by pixel.
__attribute__((target("avx2")))
void remap_row_bgr_avx2(const cv::Mat& src, const float* mx, const float* my, int n, float* out)
{
    const float* tab = cubic_weights().table.data();
    const float* S0 = src.ptr<float>();
    const int sstep = int(src.step / sizeof(float));
    const int last = (src.rows - 1) * sstep + src.cols * 3 - 1;
    const __m256i all = _mm256_set1_epi32(-1), minus1 = _mm256_set1_epi32(-1);
    const __m256i w1 = _mm256_set1_epi32(std::max(src.cols - 3, 0));
    const __m256i h1 = _mm256_set1_epi32(std::max(src.rows - 3, 0));
    const __m256i lanes3 = _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const FixedEight e = fixed_eight(mx + i, my + i, w1, h1);
        const __m256i base = _mm256_add_epi32(_mm256_mullo_epi32(e.sy, _mm256_set1_epi32(sstep)),
                                              _mm256_mullo_epi32(e.sx, _mm256_set1_epi32(3)));
        const int b0 = _mm256_cvtsi256_si32(base);
        const __m256i offs = _mm256_sub_epi32(base, _mm256_set1_epi32(b0));
        const __m256i near = _mm256_and_si256(_mm256_cmpgt_epi32(offs, minus1),
                                              _mm256_cmpgt_epi32(_mm256_set1_epi32(8), offs));
        const bool inside = _mm256_testc_si256(e.inside, all);
        if (inside && _mm256_testc_si256(_mm256_cmpeq_epi32(offs, lanes3), all)) {
            straight_bgr_eight(S0 + b0, sstep, e, tab, out + i * 3);
            continue;
        }
        if (!(inside && _mm256_testc_si256(near, all)) || b0 + 3 * sstep + 18 > last) {
            for (int k = i; k < i + 8; ++k)
                bgr_pixel(src, mx[k], my[k], out + k * 3, tab);
            continue;
        }
        __m256 wx[4], wy[4], w[16];
        keys_weights(e.fx, wx);
        keys_weights(e.fy, wy);
        for (int r = 0; r < 4; ++r)
            for (int t = 0; t < 4; ++t)
                w[r * 4 + t] = _mm256_mul_ps(wy[r], wx[t]);
        alignas(32) float res[3][8];
        for (int k = 0; k < 3; ++k) {
            __m256 sum = _mm256_setzero_ps();
            for (int r = 0; r < 4; ++r) {
                const float* row = S0 + std::ptrdiff_t(b0) + std::ptrdiff_t(r) * sstep + k;
                __m256 h = _mm256_mul_ps(_mm256_permutevar8x32_ps(_mm256_loadu_ps(row), offs), w[r * 4]);
                h = _mm256_add_ps(h, _mm256_mul_ps(_mm256_permutevar8x32_ps(_mm256_loadu_ps(row + 3), offs), w[r * 4 + 1]));
                h = _mm256_add_ps(h, _mm256_mul_ps(_mm256_permutevar8x32_ps(_mm256_loadu_ps(row + 6), offs), w[r * 4 + 2]));
                h = _mm256_add_ps(h, _mm256_mul_ps(_mm256_permutevar8x32_ps(_mm256_loadu_ps(row + 9), offs), w[r * 4 + 3]));
                sum = r == 0 ? h : _mm256_add_ps(sum, h);
            }
            _mm256_store_ps(res[k], sum);
        }
        float* o = out + i * 3;
        for (int p = 0; p < 8; ++p) {
            o[p * 3] = res[0][p];
            o[p * 3 + 1] = res[1][p];
            o[p * 3 + 2] = res[2][p];
        }
    }
    for (; i < n; ++i)
        bgr_pixel(src, mx[i], my[i], out + i * 3, tab);
}

}  // namespace

void remap_cubic(const cv::Mat& src, const cv::Mat& mx, const cv::Mat& my, cv::Mat& out)
{
    const int cn = src.channels();
    if (src.depth() != CV_32F || (cn != 1 && cn != 3) || mx.type() != CV_32FC1
        || my.type() != CV_32FC1 || mx.size() != my.size() || src.empty()) {
        cv::remap(src, out, mx, my, cv::INTER_CUBIC, cv::BORDER_REPLICATE);
        return;
    }
    out.create(mx.size(), src.type());
    static const bool avx2 = __builtin_cpu_supports("avx2");
    for (int y = 0; y < mx.rows; ++y) {
        const float* u = mx.ptr<float>(y);
        const float* v = my.ptr<float>(y);
        float* o = out.ptr<float>(y);
        if (cn == 3 && avx2)
            remap_row_bgr_avx2(src, u, v, mx.cols, o);
        else if (cn == 3)
            remap_row_bgr(src, u, v, mx.cols, o);
        else if (avx2)
            remap_row_avx2(src, u, v, mx.cols, o);
        else
            remap_row<1>(src, u, v, mx.cols, o);
    }
}

}  // namespace brennic::stacking
