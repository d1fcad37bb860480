#include "processing/nlm.h"

#include "processing/strips.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace brennic::processing {

// OpenCV's fastNlMeansDenoising (16 bits, NORM_L1, 5 x 5 templates, 15 x 15
// search), the same integers in the same formula, but in another order:
// one search offset at a time over a tile of pixels, with each template
// distance serving the pixel pair it joins in both directions. Every sum is
// an integer, so the order changes no bit. The library keeps one running
// sum per offset and pixel column instead, which is slower.
namespace {

constexpr int kHalfT = 2;                  // template 5 x 5
constexpr int kHalfS = 7;                  // search window 15 x 15
constexpr int kBorder = kHalfS + kHalfT;   // the library's mirrored border
constexpr int kShift = 5;                  // distance sums over 25 averaged by a shift of 32
constexpr int kPad = 64;                   // columns of zeros after the border, for vector reads
constexpr int kStripRows = 32;           // one tile row per strip: a pass ends within one tile row
constexpr int kTileRows = 32, kTileCols = 128;

// The weight of a shifted distance sum, as the library tabulates it:
// index i stands for a mean distance of i * 32 / 25 levels, and its weight
// is round(INT_MAX * exp(-d^2 / h^2)), 0 below a thousandth of INT_MAX. The
// weights fall with the distance, so the table ends at its first 0 and
// larger indices read that entry.
struct Table {
    std::vector<std::int32_t> w;
    int cap = 0;  // the last index
};

Table weight_table(float h)
{
    const int fixed = std::numeric_limits<int>::max();
    const double mult = static_cast<double>(1 << kShift) / ((2 * kHalfT + 1) * (2 * kHalfT + 1));
    const int n = static_cast<int>(65535 / mult + 1);
    // The library squares h in float32.
    const float hh = h * h * 1;
    Table t;
    t.w.reserve(256);
    for (int i = 0; i < n; ++i) {
        const double d = i * mult;
        double w = std::exp(-d * d / hh);
        if (std::isnan(w))  // h = 0
            w = 1.0;
        int wt = cvRound(fixed * w);
        if (wt < 0.001 * fixed)
            wt = 0;
        t.w.push_back(wt);
        if (wt == 0)
            break;
    }
    t.cap = static_cast<int>(t.w.size()) - 1;
    return t;
}

// The image with the library's border (mirrored, edge not repeated), then
// kPad zero columns that only vector reads beyond the last column touch.
struct Ext {
    cv::Mat m;
    int H = 0, W = 0;
    // The library's mirrored border (reflect 101) and the zero columns, made
    // by strips of rows. As the library does, a view takes its border from
    // the image around it as far as that reaches.
    explicit Ext(const cv::Mat& src) : H(src.rows), W(src.cols)
    {
        cv::Size whole;
        cv::Point ofs;
        src.locateROI(whole, ofs);
        const int top = std::min(ofs.y, kBorder), left = std::min(ofs.x, kBorder);
        const int bottom = std::min(whole.height - ofs.y - H, kBorder), right = std::min(whole.width - ofs.x - W, kBorder);
        cv::Mat e = src;
        e.adjustROI(top, bottom, left, right);
        const int wb = W + 2 * kBorder;
        m.create(H + 2 * kBorder, wb + kPad, CV_16U);
        std::vector<int> from(static_cast<std::size_t>(wb));
        for (int x = 0; x < wb; ++x)
            from[static_cast<std::size_t>(x)] = cv::borderInterpolate(x - kBorder + left, e.cols, cv::BORDER_REFLECT_101);
        split_rows(m.rows, [&](int y0, int y1) {
            for (int y = y0; y < y1; ++y) {
                const auto* s =
                    e.ptr<std::uint16_t>(cv::borderInterpolate(y - kBorder + top, e.rows, cv::BORDER_REFLECT_101));
                std::uint16_t* d = m.ptr<std::uint16_t>(y);
                for (int x = 0; x < kBorder; ++x)
                    d[x] = s[from[static_cast<std::size_t>(x)]];
                std::copy(s + left, s + left + W, d + kBorder);
                for (int x = kBorder + W; x < wb; ++x)
                    d[x] = s[from[static_cast<std::size_t>(x)]];
                std::fill(d + wb, d + wb + kPad, std::uint16_t{0});
            }
        });
    }
    // Pixel (y, x) of the image; y and x may lie in the border.
    const std::uint16_t* at(int y, int x) const { return m.ptr<std::uint16_t>(y + kBorder) + x + kBorder; }
};

// Rows [y0, y1) and columns [x0, x0 + n) of the image; n a multiple of 8,
// so the last tile may reach past the last column (those results are
// dropped).
struct Tile {
    int y0, y1, x0, n;
};

int round8(int v) { return (v + 7) / 8 * 8; }

// The search offsets of one half: the other half are their negatives.
template <class Fn>
void each_half_offset(Fn&& fn)
{
    for (int dy = 0; dy <= kHalfS; ++dy)
        for (int dx = dy == 0 ? 1 : -kHalfS; dx <= kHalfS; ++dx)
            fn(dy, dx);
}

// Work buffers of one thread, kept over its tiles.
struct Work {
    std::vector<std::uint32_t> col, wts;
    std::vector<std::uint64_t> est, ws;
    // Four vectors of four per eight pixels, for the vector kernel.
    struct alignas(32) Quad {
        std::uint64_t v[4];
    };
    std::vector<Quad> acc;
    explicit Work(bool vector)
        : col(static_cast<std::size_t>(kTileCols) + 64),
          wts(static_cast<std::size_t>(kTileRows + kHalfS) * (kTileCols + 16))
    {
        const auto n = static_cast<std::size_t>(kTileRows) * kTileCols;
        if (vector) {
            acc.resize(n / 2);
            return;
        }
        est.resize(n);
        ws.resize(n);
    }
};

constexpr int kWtsStride = kTileCols + 16;

// The weighted mean, rounded as the library rounds it.
std::uint16_t mean_of(std::uint64_t est, std::uint64_t ws) { return static_cast<std::uint16_t>((est + ws / 2) / ws); }

// Portable kernel: the distance sums of offset (dy, dx) for the pixels p of
// rows [t.y0 - dy, t.y1) and columns [t.x0 - max(dx, 0), + n + |dx|), their
// weights, then the weighted pixels added to every pixel q of the tile:
// w(q) E(q + d) and w(q - d) E(q - d).
void tile_portable(const Ext& E, const Table& T, const Tile& t, Work& wk, cv::Mat& out)
{
    const int th = t.y1 - t.y0, n = t.n;
    const std::uint64_t w0 = static_cast<std::uint64_t>(T.w[0]);
    for (int y = 0; y < th; ++y) {
        const std::uint16_t* e = E.at(t.y0 + y, t.x0);
        for (int i = 0; i < n; ++i) {
            wk.est[static_cast<std::size_t>(y * n + i)] = w0 * e[i];
            wk.ws[static_cast<std::size_t>(y * n + i)] = w0;
        }
    }
    std::uint32_t* col = wk.col.data();
    const auto cap = static_cast<std::uint32_t>(T.cap);
    each_half_offset([&](int dy, int dx) {
        const int rx0 = t.x0 - std::max(dx, 0), rw = n + std::abs(dx), cw = rw + 2 * kHalfT;
        const int ra = t.y0 - dy;
        auto adiff = [&](int r, int j) {
            const int a = E.at(r, rx0 - kHalfT + j)[0], b = E.at(r + dy, rx0 - kHalfT + j + dx)[0];
            return static_cast<std::uint32_t>(std::abs(a - b));
        };
        for (int r = ra; r < t.y1; ++r) {
            if (r == ra) {
                for (int j = 0; j < cw; ++j) {
                    std::uint32_t s = 0;
                    for (int ty = -kHalfT; ty <= kHalfT; ++ty)
                        s += adiff(r + ty, j);
                    col[j] = s;
                }
            } else {
                for (int j = 0; j < cw; ++j)
                    col[j] = col[j] + adiff(r + kHalfT, j) - adiff(r - kHalfT - 1, j);
            }
            std::uint32_t* w = wk.wts.data() + static_cast<std::size_t>(r - ra) * kWtsStride;
            for (int i = 0; i < rw; ++i) {
                const std::uint32_t D = col[i] + col[i + 1] + col[i + 2] + col[i + 3] + col[i + 4];
                w[i] = static_cast<std::uint32_t>(T.w[std::min(D >> kShift, cap)]);
            }
        }
        for (int qy = t.y0; qy < t.y1; ++qy) {
            const std::uint32_t* w1 = wk.wts.data() + static_cast<std::size_t>(qy - ra) * kWtsStride + std::max(dx, 0);
            const std::uint32_t* w2 = wk.wts.data() + static_cast<std::size_t>(qy - t.y0) * kWtsStride + std::max(-dx, 0);
            const std::uint16_t* e1 = E.at(qy + dy, t.x0 + dx);
            const std::uint16_t* e2 = E.at(qy - dy, t.x0 - dx);
            std::uint64_t* est = wk.est.data() + static_cast<std::size_t>(qy - t.y0) * n;
            std::uint64_t* ws = wk.ws.data() + static_cast<std::size_t>(qy - t.y0) * n;
            for (int i = 0; i < n; ++i) {
                est[i] += std::uint64_t{w1[i]} * e1[i] + std::uint64_t{w2[i]} * e2[i];
                ws[i] += std::uint64_t{w1[i]} + w2[i];
            }
        }
    });
    const int last = std::min(n, E.W - t.x0);
    for (int y = 0; y < th; ++y) {
        std::uint16_t* o = out.ptr<std::uint16_t>(t.y0 + y) + t.x0;
        for (int i = 0; i < last; ++i)
            o[i] = mean_of(wk.est[static_cast<std::size_t>(y * n + i)], wk.ws[static_cast<std::size_t>(y * n + i)]);
    }
}

#if defined(__x86_64__)
// The same with eight pixels per vector. The sums of each row of eight are
// held as even and odd lanes, the way 32 x 32 -> 64-bit products come.
__attribute__((target("avx2"))) inline void add_abs_diff(std::uint32_t* col, const std::uint16_t* a,
                                                         const std::uint16_t* b, int cw)
{
    for (int j = 0; j < cw; j += 16) {
        const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j));
        const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + j));
        const __m256i d = _mm256_or_si256(_mm256_subs_epu16(va, vb), _mm256_subs_epu16(vb, va));
        __m256i* c = reinterpret_cast<__m256i*>(col + j);
        _mm256_storeu_si256(c, _mm256_add_epi32(_mm256_loadu_si256(c), _mm256_cvtepu16_epi32(_mm256_castsi256_si128(d))));
        _mm256_storeu_si256(c + 1, _mm256_add_epi32(_mm256_loadu_si256(c + 1),
                                                    _mm256_cvtepu16_epi32(_mm256_extracti128_si256(d, 1))));
    }
}

__attribute__((target("avx2"))) inline __m256i abs_diff16(const std::uint16_t* a, const std::uint16_t* b)
{
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
    return _mm256_or_si256(_mm256_subs_epu16(va, vb), _mm256_subs_epu16(vb, va));
}

// The weights of offset (dy, dx) over the region of the portable kernel.
__attribute__((target("avx2"))) void weights_avx2(const Ext& E, const Table& T, const Tile& t, Work& wk, int dy,
                                                  int dx)
{
    const int rx0 = t.x0 - std::max(dx, 0), rw = round8(t.n + std::abs(dx));
    const int cw = (rw + 2 * kHalfT + 15) / 16 * 16;
    const int ra = t.y0 - dy;
    std::uint32_t* col = wk.col.data();
    const __m256i cap = _mm256_set1_epi32(T.cap);
    for (int r = ra; r < t.y1; ++r) {
        if (r == ra) {
            std::fill(col, col + cw, 0u);
            for (int ty = -kHalfT; ty <= kHalfT; ++ty)
                add_abs_diff(col, E.at(r + ty, rx0 - kHalfT), E.at(r + ty + dy, rx0 - kHalfT + dx), cw);
        } else {
            const std::uint16_t* na = E.at(r + kHalfT, rx0 - kHalfT);
            const std::uint16_t* nb = E.at(r + kHalfT + dy, rx0 - kHalfT + dx);
            const std::uint16_t* oa = E.at(r - kHalfT - 1, rx0 - kHalfT);
            const std::uint16_t* ob = E.at(r - kHalfT - 1 + dy, rx0 - kHalfT + dx);
            for (int j = 0; j < cw; j += 16) {
                const __m256i dn = abs_diff16(na + j, nb + j), dold = abs_diff16(oa + j, ob + j);
                auto* c = reinterpret_cast<__m256i*>(col + j);
                const __m256i c0 = _mm256_sub_epi32(
                    _mm256_add_epi32(_mm256_loadu_si256(c), _mm256_cvtepu16_epi32(_mm256_castsi256_si128(dn))),
                    _mm256_cvtepu16_epi32(_mm256_castsi256_si128(dold)));
                const __m256i c1 = _mm256_sub_epi32(
                    _mm256_add_epi32(_mm256_loadu_si256(c + 1), _mm256_cvtepu16_epi32(_mm256_extracti128_si256(dn, 1))),
                    _mm256_cvtepu16_epi32(_mm256_extracti128_si256(dold, 1)));
                _mm256_storeu_si256(c, c0);
                _mm256_storeu_si256(c + 1, c1);
            }
        }
        std::uint32_t* w = wk.wts.data() + static_cast<std::size_t>(r - ra) * kWtsStride;
        for (int i = 0; i < rw; i += 8) {
            const std::uint32_t* c = col + i;
            __m256i D = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c));
            for (int k = 1; k <= 2 * kHalfT; ++k)
                D = _mm256_add_epi32(D, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + k)));
            const __m256i idx = _mm256_min_epu32(_mm256_srli_epi32(D, kShift), cap);
            alignas(32) std::uint32_t ix[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(ix), idx);
            const std::int32_t* tw = T.w.data();
            for (int k = 0; k < 8; ++k) w[i + k] = static_cast<std::uint32_t>(tw[ix[k]]);
        }
    }
}

// The weighted pixels of offset (dy, dx) added to the tile's sums.
__attribute__((target("avx2"))) void accumulate_avx2(const Ext& E, const Tile& t, Work& wk, int dy, int dx)
{
    const int ng = t.n / 8, ra = t.y0 - dy;
    const __m256i lo32 = _mm256_set1_epi64x(0xffffffffLL);
    for (int qy = t.y0; qy < t.y1; ++qy) {
        const std::uint32_t* w1 = wk.wts.data() + static_cast<std::size_t>(qy - ra) * kWtsStride + std::max(dx, 0);
        const std::uint32_t* w2 = wk.wts.data() + static_cast<std::size_t>(qy - t.y0) * kWtsStride + std::max(-dx, 0);
        const std::uint16_t* e1 = E.at(qy + dy, t.x0 + dx);
        const std::uint16_t* e2 = E.at(qy - dy, t.x0 - dx);
        auto* a = reinterpret_cast<__m256i*>(wk.acc.data()) + 4 * ((qy - t.y0) * ng);
        for (int g = 0; g < ng; ++g, a += 4) {
            const __m256i vw1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w1 + 8 * g));
            const __m256i vw2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w2 + 8 * g));
            const __m256i ve1 = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e1 + 8 * g)));
            const __m256i ve2 = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e2 + 8 * g)));
            const __m256i pe = _mm256_add_epi64(_mm256_mul_epu32(vw1, ve1), _mm256_mul_epu32(vw2, ve2));
            const __m256i po =
                _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(vw1, 32), _mm256_srli_epi64(ve1, 32)),
                                 _mm256_mul_epu32(_mm256_srli_epi64(vw2, 32), _mm256_srli_epi64(ve2, 32)));
            // Each weight is below 2^31, so a pair fits 32 bits.
            const __m256i s = _mm256_add_epi32(vw1, vw2);
            _mm256_store_si256(a, _mm256_add_epi64(_mm256_load_si256(a), pe));
            _mm256_store_si256(a + 1, _mm256_add_epi64(_mm256_load_si256(a + 1), po));
            _mm256_store_si256(a + 2, _mm256_add_epi64(_mm256_load_si256(a + 2), _mm256_and_si256(s, lo32)));
            _mm256_store_si256(a + 3, _mm256_add_epi64(_mm256_load_si256(a + 3), _mm256_srli_epi64(s, 32)));
        }
    }
}

__attribute__((target("avx2"))) void tile_avx2(const Ext& E, const Table& T, const Tile& t, Work& wk, cv::Mat& out)
{
    const int th = t.y1 - t.y0, ng = t.n / 8;
    // Per row of eight pixels: estimate even and odd lanes, then weight sums.
    auto* acc = reinterpret_cast<__m256i*>(wk.acc.data());
    const __m256i w0 = _mm256_set1_epi32(T.w[0]);
    const __m256i w0_64 = _mm256_set1_epi64x(T.w[0]);
    for (int y = 0; y < th; ++y)
        for (int g = 0; g < ng; ++g) {
            const __m256i e =
                _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(E.at(t.y0 + y, t.x0 + 8 * g))));
            __m256i* a = acc + 4 * (y * ng + g);
            _mm256_store_si256(a, _mm256_mul_epu32(e, w0));
            _mm256_store_si256(a + 1, _mm256_mul_epu32(_mm256_srli_epi64(e, 32), w0));
            _mm256_store_si256(a + 2, w0_64);
            _mm256_store_si256(a + 3, w0_64);
        }
    for (int dy = 0; dy <= kHalfS; ++dy)
        for (int dx = dy == 0 ? 1 : -kHalfS; dx <= kHalfS; ++dx) {
            weights_avx2(E, T, t, wk, dy, dx);
            accumulate_avx2(E, t, wk, dy, dx);
        }
    const int last = std::min(t.n, E.W - t.x0);
    for (int y = 0; y < th; ++y) {
        std::uint16_t* o = out.ptr<std::uint16_t>(t.y0 + y) + t.x0;
        for (int g = 0; g < ng && 8 * g < last; ++g) {
            const auto* v = reinterpret_cast<const std::uint64_t*>(wk.acc.data() + 4 * (y * ng + g));
            for (int k = 0; k < 8 && 8 * g + k < last; ++k)
                o[8 * g + k] = mean_of(v[4 * (k & 1) + (k >> 1)], v[8 + 4 * (k & 1) + (k >> 1)]);
        }
    }
}

bool have_avx2()
{
    static const bool yes = cv::checkHardwareSupport(CV_CPU_AVX2);
    return yes;
}
#endif

// Whether any pixel of the tile is wanted; an empty `need` wants all.
bool wanted(const cv::Mat& need, const Tile& t, int W)
{
    if (need.empty())
        return true;
    const int x1 = std::min(W, t.x0 + t.n);
    for (int y = t.y0; y < t.y1; ++y) {
        const std::uint8_t* m = need.ptr<std::uint8_t>(y);
        if (std::any_of(m + t.x0, m + x1, [](std::uint8_t v) { return v != 0; }))
            return true;
    }
    return false;
}

void denoise_rows(const Ext& E, const Table& T, const cv::Mat& need, cv::Mat& out, int y0, int y1, bool vector)
{
    Work wk(vector);
    for (int ty = y0; ty < y1; ty += kTileRows)
        for (int tx = 0; tx < E.W; tx += kTileCols) {
            const Tile t{ty, std::min(y1, ty + kTileRows), tx, round8(std::min(kTileCols, E.W - tx))};
            if (!wanted(need, t, E.W)) {
                out(cv::Range(t.y0, t.y1), cv::Range(tx, std::min(E.W, tx + t.n))).setTo(0);
                continue;
            }
#if defined(__x86_64__)
            if (vector) {
                tile_avx2(E, T, t, wk, out);
                continue;
            }
#endif
            tile_portable(E, T, t, wk, out);
        }
}

cv::Mat run(const cv::Mat& img_u16, float h, const cv::Mat& need, bool vector)
{
    if (img_u16.type() != CV_16UC1)
        throw std::invalid_argument("nlm_u16: expected a single-channel 16-bit image");
    if (!need.empty() && (need.type() != CV_8UC1 || need.size() != img_u16.size()))
        throw std::invalid_argument("nlm_u16: the wanted pixels need an 8-bit mask of the image's size");
    cv::Mat out(img_u16.size(), CV_16UC1);
    if (img_u16.empty())
        return out;
    const Ext E(img_u16);
    const Table T = weight_table(h);
    Strips* st = current_strips();
    if (!st || st->busy() || st->threads() < 2 || img_u16.rows < 2 * kStripRows)
        denoise_rows(E, T, need, out, 0, img_u16.rows, vector);
    else
        st->rows(img_u16.rows, [&](int y0, int y1) { denoise_rows(E, T, need, out, y0, y1, vector); }, kStripRows);
    return out;
}

}  // namespace

cv::Mat nlm_u16(const cv::Mat& img_u16, float h, const cv::Mat& need)
{
#if defined(__x86_64__)
    return run(img_u16, h, need, have_avx2());
#else
    return run(img_u16, h, need, false);
#endif
}

cv::Mat _nlm_u16_portable(const cv::Mat& img_u16, float h, const cv::Mat& need)
{
    return run(img_u16, h, need, false);
}

}  // namespace brennic::processing
