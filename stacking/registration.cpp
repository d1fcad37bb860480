#include "stacking/registration.h"

#include "sources/pixels.h"
#include "stacking/worker_pool.h"

#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include <fftw3.h>
#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace brennic::stacking {

namespace {

cv::Mat gray_f32(const cv::Mat& frame)
{
    cv::Mat g = sources::to_gray(frame);
    if (g.type() == CV_32F)
        return g;
    cv::Mat f;
    g.convertTo(f, CV_32F);
    return f;
}

// o = w * a, a float product per entry, in the machine's widest lanes.
__attribute__((target_clones("avx512f", "avx2", "default")))
void multiply_row(const float* w, const float* a, float* o, int n)
{
    for (int x = 0; x < n; ++x)
        o[x] = w[x] * a[x];
}

// The normalisation of OpenCV's phase correlation, P / (|P| + eps) entry by
// entry of a packed (CCS) cross-power spectrum, rounding included:
// magnitudes in double rounded to float; the complex entries of the first
// (and, for even N, last) column divided in double, those of the rows with
// float products; the purely real entries by their absolute value.
void normalise_column(float* c, int rows)
{
    const float eps = FLT_EPSILON;
    c[0] = c[0] / (std::abs(c[0]) + eps);
    if (rows % 2 == 0) {
        float& v = c[rows - 1];
        v = v / (std::abs(v) + eps);
    }
    for (int j = 1; j <= rows - 2; j += 2) {
        float& re = c[j];
        float& im = c[j + 1];
        const float mre = float(std::sqrt(double(re) * re + double(im) * im));
        const float mim = 0.0f;
        const double denom = double(mre) * mre + double(mim) * mim + double(eps);
        const double r = double(re) * mre + double(im) * mim;
        const double i = double(im) * mre - double(re) * mim;
        re = float(r / denom);
        im = float(i / denom);
    }
}


// Eight entries a step in 256-bit lanes (four doubles); every operation is
// the correctly rounded IEEE one of the plain loop (no fused multiply-add),
// so the results are the same bits. Returns where the plain loop goes on.
__attribute__((target("avx2"))) int cross_power_avx2(const float* a, const float* b, float* d, int j, int j1)
{
    const __m256 zero = _mm256_setzero_ps(), eps = _mm256_set1_ps(FLT_EPSILON);
    for (; j + 16 <= j1; j += 16) {
        const __m256 a0 = _mm256_loadu_ps(a + j), a1 = _mm256_loadu_ps(a + j + 8);
        const __m256 b0 = _mm256_loadu_ps(b + j), b1 = _mm256_loadu_ps(b + j + 8);
        // Real and imaginary parts of entries 0 1 4 5 | 2 3 6 7.
        const __m256 ar = _mm256_shuffle_ps(a0, a1, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 ai = _mm256_shuffle_ps(a0, a1, _MM_SHUFFLE(3, 1, 3, 1));
        const __m256 br = _mm256_shuffle_ps(b0, b1, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 bi = _mm256_shuffle_ps(b0, b1, _MM_SHUFFLE(3, 1, 3, 1));
        __m128 re_h[2], im_h[2], m_h[2];
        for (int h = 0; h < 2; ++h) {
            const __m256d ard = _mm256_cvtps_pd(h ? _mm256_extractf128_ps(ar, 1) : _mm256_castps256_ps128(ar));
            const __m256d aid = _mm256_cvtps_pd(h ? _mm256_extractf128_ps(ai, 1) : _mm256_castps256_ps128(ai));
            const __m256d brd = _mm256_cvtps_pd(h ? _mm256_extractf128_ps(br, 1) : _mm256_castps256_ps128(br));
            const __m256d bid = _mm256_cvtps_pd(h ? _mm256_extractf128_ps(bi, 1) : _mm256_castps256_ps128(bi));
            re_h[h] = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(ard, brd), _mm256_mul_pd(aid, bid)));
            im_h[h] = _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_mul_pd(aid, brd), _mm256_mul_pd(ard, bid)));
            const __m256d rd = _mm256_cvtps_pd(re_h[h]), id = _mm256_cvtps_pd(im_h[h]);
            m_h[h] = _mm256_cvtpd_ps(_mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(rd, rd), _mm256_mul_pd(id, id))));
        }
        const __m256 re = _mm256_set_m128(re_h[1], re_h[0]);
        const __m256 im = _mm256_set_m128(im_h[1], im_h[0]);
        const __m256 m = _mm256_set_m128(m_h[1], m_h[0]);
        const __m256 denom = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(m, m), _mm256_mul_ps(zero, zero)), eps);
        const __m256 r = _mm256_div_ps(_mm256_add_ps(_mm256_mul_ps(re, m), _mm256_mul_ps(im, zero)), denom);
        const __m256 i = _mm256_div_ps(_mm256_sub_ps(_mm256_mul_ps(im, m), _mm256_mul_ps(re, zero)), denom);
        _mm256_storeu_ps(d + j, _mm256_unpacklo_ps(r, i));
        _mm256_storeu_ps(d + j + 8, _mm256_unpackhi_ps(r, i));
    }
    return j;
}

// GCC 12's 512-bit intrinsics warn about their own placeholder operands.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Lower (h = 0) or upper half of a 512-bit vector, and the two put together.
__attribute__((target("avx512f"))) inline __m256 half(__m512 v, int h)
{
    const __m512d p = _mm512_castps_pd(v);
    return _mm256_castpd_ps(h ? _mm512_extractf64x4_pd(p, 1) : _mm512_castpd512_pd256(p));
}

__attribute__((target("avx512f"))) inline __m512 join(__m256 lo, __m256 hi)
{
    return _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(lo)), _mm256_castps_pd(hi), 1));
}

// One step of the 512-bit form, sixteen entries: the floats of a, b and d at j under
// the masks m0 (floats 0 .. 15) and m1 (16 .. 31).
__attribute__((target("avx512f"))) inline void cross_power_step(const float* a, const float* b, float* d, int j,
                                                                __mmask16 m0, __mmask16 m1)
{
    const __m512 zero = _mm512_setzero_ps(), eps = _mm512_set1_ps(FLT_EPSILON);
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    const __m512i first = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i second = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    const __m512 a0 = _mm512_maskz_loadu_ps(m0, a + j), a1 = _mm512_maskz_loadu_ps(m1, a + j + 16);
    const __m512 b0 = _mm512_maskz_loadu_ps(m0, b + j), b1 = _mm512_maskz_loadu_ps(m1, b + j + 16);
    const __m512 ar = _mm512_permutex2var_ps(a0, even, a1), ai = _mm512_permutex2var_ps(a0, odd, a1);
    const __m512 br = _mm512_permutex2var_ps(b0, even, b1), bi = _mm512_permutex2var_ps(b0, odd, b1);
    __m256 re_h[2], im_h[2], m_h[2];
    for (int h = 0; h < 2; ++h) {
        const __m512d ard = _mm512_cvtps_pd(half(ar, h)), aid = _mm512_cvtps_pd(half(ai, h));
        const __m512d brd = _mm512_cvtps_pd(half(br, h)), bid = _mm512_cvtps_pd(half(bi, h));
        re_h[h] = _mm512_cvtpd_ps(_mm512_add_pd(_mm512_mul_pd(ard, brd), _mm512_mul_pd(aid, bid)));
        im_h[h] = _mm512_cvtpd_ps(_mm512_sub_pd(_mm512_mul_pd(aid, brd), _mm512_mul_pd(ard, bid)));
        const __m512d rd = _mm512_cvtps_pd(re_h[h]), id = _mm512_cvtps_pd(im_h[h]);
        m_h[h] = _mm512_cvtpd_ps(_mm512_sqrt_pd(_mm512_add_pd(_mm512_mul_pd(rd, rd), _mm512_mul_pd(id, id))));
    }
    const __m512 re = join(re_h[0], re_h[1]), im = join(im_h[0], im_h[1]), m = join(m_h[0], m_h[1]);
    const __m512 denom = _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(m, m), _mm512_mul_ps(zero, zero)), eps);
    const __m512 r = _mm512_div_ps(_mm512_add_ps(_mm512_mul_ps(re, m), _mm512_mul_ps(im, zero)), denom);
    const __m512 i = _mm512_div_ps(_mm512_sub_ps(_mm512_mul_ps(im, m), _mm512_mul_ps(re, zero)), denom);
    _mm512_mask_storeu_ps(d + j, m0, _mm512_permutex2var_ps(r, first, i));
    _mm512_mask_storeu_ps(d + j + 16, m1, _mm512_permutex2var_ps(r, second, i));
}

// The same, sixteen entries a step in 512-bit lanes; the rest (fewer than
// sixteen entries) under a mask, its lanes past the end computed on zeros
// and not stored.
__attribute__((target("avx512f"))) int cross_power_avx512(const float* a, const float* b, float* d, int j, int j1)
{
    for (; j + 32 <= j1; j += 32)
        cross_power_step(a, b, d, j, 0xffff, 0xffff);
    const int rest = j1 - j;
    if (rest > 0) {
        const __mmask16 m0 = rest >= 16 ? __mmask16(0xffff) : __mmask16((1u << rest) - 1);
        const __mmask16 m1 = rest > 16 ? __mmask16((1u << (rest - 16)) - 1) : __mmask16(0);
        cross_power_step(a, b, d, j, m0, m1);
    }
    return j1;
}

// Four entries a step in 128-bit lanes, on every machine.
int cross_power_v128(const float* a, const float* b, float* d, int j, int j1)
{
#if CV_SIMD128_64F
    const float eps = FLT_EPSILON;
    const cv::v_float32x4 vzero = cv::v_setzero_f32(), veps = cv::v_setall_f32(eps);
    for (; j + 8 <= j1; j += 8) {
        cv::v_float32x4 ar, ai, br, bi;
        cv::v_load_deinterleave(a + j, ar, ai);
        cv::v_load_deinterleave(b + j, br, bi);
        const cv::v_float64x2 arl = cv::v_cvt_f64(ar), arh = cv::v_cvt_f64_high(ar);
        const cv::v_float64x2 ail = cv::v_cvt_f64(ai), aih = cv::v_cvt_f64_high(ai);
        const cv::v_float64x2 brl = cv::v_cvt_f64(br), brh = cv::v_cvt_f64_high(br);
        const cv::v_float64x2 bil = cv::v_cvt_f64(bi), bih = cv::v_cvt_f64_high(bi);
        const cv::v_float32x4 re = cv::v_cvt_f32(arl * brl + ail * bil, arh * brh + aih * bih);
        const cv::v_float32x4 im = cv::v_cvt_f32(ail * brl - arl * bil, aih * brh - arh * bih);
        const cv::v_float64x2 rl = cv::v_cvt_f64(re), rh = cv::v_cvt_f64_high(re);
        const cv::v_float64x2 il = cv::v_cvt_f64(im), ih = cv::v_cvt_f64_high(im);
        const cv::v_float32x4 mre = cv::v_cvt_f32(cv::v_sqrt(rl * rl + il * il), cv::v_sqrt(rh * rh + ih * ih));
        const cv::v_float32x4 denom = mre * mre + vzero * vzero + veps;
        const cv::v_float32x4 r = re * mre + im * vzero;
        const cv::v_float32x4 i = im * mre - re * vzero;
        cv::v_store_interleave(d + j, r / denom, i / denom);
    }
#else
    (void)a, (void)b, (void)d, (void)j1;
#endif
    return j;
}

// Largest value of a row, NaN left out (-inf when nothing else), in the
// lanes of the target: a maximum is exact, so every width gives the same
// value (up to the sign of a zero, which == does not see).
__attribute__((target("avx512f"))) float row_max_avx512(const float* p, int n)
{
    __m512 acc = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    int x = 0;
    for (; x + 16 <= n; x += 16)
        acc = _mm512_max_ps(_mm512_loadu_ps(p + x), acc);  // NaN in the first operand gives the second
    float best = _mm512_reduce_max_ps(acc);
    for (; x < n; ++x)
        if (p[x] > best)
            best = p[x];
    return best;
}

#pragma GCC diagnostic pop

__attribute__((target("avx2"))) float row_max_avx2(const float* p, int n)
{
    __m256 acc = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    int x = 0;
    for (; x + 8 <= n; x += 8)
        acc = _mm256_max_ps(_mm256_loadu_ps(p + x), acc);
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
    float best = _mm_cvtss_f32(m);
    for (; x < n; ++x)
        if (p[x] > best)
            best = p[x];
    return best;
}

float row_max_v128(const float* p, int n)
{
    const float ninf = -std::numeric_limits<float>::infinity();
    float best = ninf;
    int x = 0;
#if CV_SIMD128
    const cv::v_float32x4 vninf = cv::v_setall_f32(ninf);
    cv::v_float32x4 acc = vninf;
    for (; x + 4 <= n; x += 4) {
        const cv::v_float32x4 v = cv::v_load(p + x);
        acc = cv::v_max(acc, cv::v_select(v == v, v, vninf));
    }
    best = cv::v_reduce_max(acc);
#endif
    for (; x < n; ++x)
        if (p[x] > best)
            best = p[x];
    return best;
}

float row_max_plain(const float* p, int n)
{
    float best = -std::numeric_limits<float>::infinity();
    for (int x = 0; x < n; ++x)
        if (p[x] > best)
            best = p[x];
    return best;
}

// The widest lanes of this machine, found once.
detail::Lanes machine_lanes()
{
    static const detail::Lanes lanes = __builtin_cpu_supports("avx512f") ? detail::Lanes::v512
        : __builtin_cpu_supports("avx2")                                 ? detail::Lanes::v256
                                                                         : detail::Lanes::v128;
    return lanes;
}

}  // namespace

namespace detail {

bool lanes_supported(Lanes lanes)
{
    return int(lanes) <= int(machine_lanes());
}

// Entries 1 .. j1 - 1 of one row (complex pairs): d = a * conj(b) as
// cv::mulSpectrums forms it (products and sums in double, rounded to float),
// then normalised as above, while the row is in the cache.
void cross_power_row(Lanes lanes, const float* a, const float* b, float* d, int j1)
{
    const float eps = FLT_EPSILON;
    int j = 1;
    if (lanes == Lanes::v512)
        j = cross_power_avx512(a, b, d, j, j1);
    if (lanes == Lanes::v256)
        j = cross_power_avx2(a, b, d, j, j1);
    if (lanes >= Lanes::v128)
        j = cross_power_v128(a, b, d, j, j1);
    for (; j < j1; j += 2) {
        const float re = float(double(a[j]) * b[j] + double(a[j + 1]) * b[j + 1]);
        const float im = float(double(a[j + 1]) * b[j] - double(a[j]) * b[j + 1]);
        const float mre = float(std::sqrt(double(re) * re + double(im) * im));
        const float mim = 0.0f;
        const double denom = double(mre * mre + mim * mim + eps);
        const double r = double(re * mre + im * mim);
        const double i = double(im * mre - re * mim);
        d[j] = float(r / denom);
        d[j + 1] = float(i / denom);
    }
}

float row_max(Lanes lanes, const float* p, int n)
{
    switch (lanes) {
    case Lanes::v512: return row_max_avx512(p, n);
    case Lanes::v256: return row_max_avx2(p, n);
    case Lanes::v128: return row_max_v128(p, n);
    case Lanes::plain: break;
    }
    return row_max_plain(p, n);
}

}  // namespace detail

namespace {

// One column (0, or cols / 2 for even cols) of the half spectra A and B,
// complex entries one after another: the entries that OpenCV's packed (CCS)
// layout keeps of it get what cv::mulSpectrums and the normalisation above
// give them there (the purely real ones a real product), and the rows past
// the middle the conjugates of their mirrors, so that the column is
// Hermitian as the inverse of a packed spectrum takes it. p may be b.
void cross_power_column(const float* a, const float* b, float* p, int rows)
{
    // Laid out as a packed column: real entries first and last, (re, im) pairs between.
    thread_local std::vector<float> col;
    col.resize(std::size_t(rows));
    const int half = rows / 2;
    col[0] = a[0] * b[0];
    if (rows % 2 == 0)
        col[std::size_t(rows - 1)] = a[2 * std::size_t(half)] * b[2 * std::size_t(half)];
    for (int u = 1; u <= (rows - 1) / 2; ++u) {
        const float ar = a[2 * std::size_t(u)], ai = a[2 * std::size_t(u) + 1];
        const float br = b[2 * std::size_t(u)], bi = b[2 * std::size_t(u) + 1];
        col[std::size_t(2 * u - 1)] = float(double(ar) * br + double(ai) * bi);
        col[std::size_t(2 * u)] = float(double(ai) * br - double(ar) * bi);
    }
    normalise_column(col.data(), rows);
    p[0] = col[0];
    p[1] = 0.0f;
    if (rows % 2 == 0) {
        p[2 * std::size_t(half)] = col[std::size_t(rows - 1)];
        p[2 * std::size_t(half) + 1] = 0.0f;
    }
    for (int u = 1; u <= (rows - 1) / 2; ++u) {
        const float re = col[std::size_t(2 * u - 1)], im = col[std::size_t(2 * u)];
        p[2 * std::size_t(u)] = re;
        p[2 * std::size_t(u) + 1] = im;
        p[2 * std::size_t(rows - u)] = re;
        p[2 * std::size_t(rows - u) + 1] = -im;
    }
}

// The correlation surface as OpenCV centres it (a circular shift by half
// the size, rounded down, along each axis), read in place: row(y) gives
// uncentred row y (valid until the next call), best[y] its largest value.
// The peak is the first maximum (NaN left out) in row-major order of the
// centred surface; only the first centred row whose maximum is the largest
// is searched. Then its 5 x 5 weighted centroid and the response.
template <class Row>
PhaseCorrResult centred_peak(int M, int N, const std::vector<float>& best_of_row, Row&& row)
{
    const int xm = N >> 1, ym = M >> 1;
    auto src_row = [M, ym](int r) { return (r + M - ym) % M; };
    auto src_col = [N, xm](int c) { return (c + N - xm) % N; };
    float best = -std::numeric_limits<float>::infinity();
    for (int y = 0; y < M; ++y)
        best = std::max(best, best_of_row[std::size_t(y)]);
    cv::Point peak(0, 0);
    if (best > -std::numeric_limits<float>::infinity()) {
        bool found = false;
        for (int r = 0; r < M && !found; ++r) {
            if (best_of_row[std::size_t(src_row(r))] != best)
                continue;
            const float* p = row(src_row(r));
            for (int c = N - xm; c < N && !found; ++c)  // centred columns 0 .. xm - 1
                if (p[c] == best) {
                    peak = {c + xm - N, r};
                    found = true;
                }
            for (int c = 0; c < N - xm && !found; ++c)
                if (p[c] == best) {
                    peak = {c + xm, r};
                    found = true;
                }
        }
    }
    const int minr = std::max(0, peak.y - 2), maxr = std::min(M - 1, peak.y + 2);
    const int minc = std::max(0, peak.x - 2), maxc = std::min(N - 1, peak.x + 2);
    double sx = 0.0, sy = 0.0, sum = 0.0;
    for (int y = minr; y <= maxr; ++y) {
        const float* p = row(src_row(y));
        for (int x = minc; x <= maxc; ++x) {
            const double v = p[src_col(x)];
            sx += double(x) * v;
            sy += double(y) * v;
            sum += v;
        }
    }
    PhaseCorrResult r;
    r.response = sum / double(N * M);
    sum += DBL_EPSILON;
    r.shift = cv::Point2d(N / 2.0 - sx / sum, M / 2.0 - sy / sum);
    return r;
}

struct Cached {
    cv::Size size;
    PhaseCorrelator::Workspace ws;
};

// The calling thread's work images for one DFT size; a pass correlates at two
// sizes (the whole frame and the alignment-point patches).
PhaseCorrelator::Workspace& thread_workspace(cv::Size dft)
{
    thread_local std::vector<Cached> cache;
    for (Cached& c : cache)
        if (c.size == dft)
            return c.ws;
    if (cache.size() >= 4)
        cache.erase(cache.begin());
    cache.push_back({dft, {}});
    return cache.back().ws;
}

// FFTW executes a plan on other arrays only when they are aligned as the
// ones it was made with (fftwf_malloc's); OpenCV's buffers are aligned more
// strictly still.
void check_fftw_buffer(const cv::Mat& m)
{
    if (!m.isContinuous() || fftwf_alignment_of(reinterpret_cast<float*>(m.data)) != 0)
        throw std::logic_error("phase correlation: unaligned transform buffer");
}

}  // namespace

struct PhaseCorrelator::Plans {
    // A half spectrum is kept column after column (cols / 2 + 1 rows of
    // `rows` entries, CV_32FC2), and its columns are transformed in blocks of
    // `width` (the last one may be narrower). The plans: two real rows at
    // once as one complex row (the first in the real parts, the second in
    // the imaginary ones), each way, out of place; the column transforms of
    // one block (kBlock columns), or of the last, narrower one, each way, in
    // place.
    bool large = false;  // frame-sized: the window is read from its factors
    fftwf_plan pair_forward = nullptr, pair_inverse = nullptr;
    fftwf_plan col_forward = nullptr, col_inverse = nullptr;
    fftwf_plan last_forward = nullptr, last_inverse = nullptr;
};

namespace {

// Complex columns per column block: a block of a 1080-row spectrum is
// 138 KB, so its forward columns, cross power and inverse columns stay in
// the core's own cache.
constexpr int kBlock = 16;

// Half spectra larger than this do not stay in the caches: their windows
// are formed from factors rather than read.
constexpr std::size_t kLargeBytes = std::size_t(1) << 18;

bool large(cv::Size dft)
{
    return std::size_t(dft.height) * std::size_t(dft.width / 2 + 1) * sizeof(fftwf_complex) > kLargeBytes;
}

struct FftwBuffer {
    void* p = nullptr;
    explicit FftwBuffer(std::size_t bytes) : p(fftwf_malloc(bytes))
    {
        if (!p)
            throw std::bad_alloc();
    }
    ~FftwBuffer() { fftwf_free(p); }
    FftwBuffer(const FftwBuffer&) = delete;
    FftwBuffer& operator=(const FftwBuffer&) = delete;
    fftwf_complex* complex() const { return static_cast<fftwf_complex*>(p); }
};

void plan(cv::Size dft, PhaseCorrelator::Plans& p)
{
    const int M = dft.height, N = dft.width, nh = N / 2 + 1;
    p.large = large(dft);
    const FftwBuffer z(sizeof(fftwf_complex) * std::size_t(N)), zt(sizeof(fftwf_complex) * std::size_t(N));
    const FftwBuffer block(sizeof(fftwf_complex) * std::size_t(M) * std::size_t(kBlock));  // columns of one block
    p.pair_forward = fftwf_plan_dft_1d(N, z.complex(), zt.complex(), FFTW_FORWARD, FFTW_ESTIMATE);
    p.pair_inverse = fftwf_plan_dft_1d(N, z.complex(), zt.complex(), FFTW_BACKWARD, FFTW_ESTIMATE);
    const int n[] = {M};
    auto columns = [&](int count, int sign) {
        return fftwf_plan_many_dft(1, n, count, block.complex(), nullptr, 1, M, block.complex(), nullptr, 1, M,
                                   sign, FFTW_ESTIMATE);
    };
    p.col_forward = columns(kBlock, FFTW_FORWARD);
    p.col_inverse = columns(kBlock, FFTW_BACKWARD);
    bool ok = p.pair_forward && p.pair_inverse && p.col_forward && p.col_inverse;
    if (nh % kBlock != 0) {
        p.last_forward = columns(nh % kBlock, FFTW_FORWARD);
        p.last_inverse = columns(nh % kBlock, FFTW_BACKWARD);
        ok = ok && p.last_forward && p.last_inverse;
    }
    if (!ok)
        throw std::runtime_error("phase correlation: no FFTW plan for this size");
}

// The plans of one DFT size, made on first use and kept for the process
// (never destroyed, so no thread can outlive the plan it executes). FFTW's
// planner is not thread-safe, so planning is serialised; executing a plan on
// new arrays is, so the plans are shared by every thread. Estimated plans:
// cheap to make, the same on every run, no wisdom stored.
const PhaseCorrelator::Plans* plans_for(cv::Size dft)
{
    static std::mutex mutex;
    static auto* cache = new std::map<std::pair<int, int>, std::unique_ptr<PhaseCorrelator::Plans>>;
    const std::lock_guard<std::mutex> lock(mutex);
    std::unique_ptr<PhaseCorrelator::Plans>& slot = (*cache)[{dft.height, dft.width}];
    if (!slot) {
        auto p = std::make_unique<PhaseCorrelator::Plans>();
        plan(dft, *p);
        slot = std::move(p);
    }
    return slot.get();
}

// GCC 12's 512-bit intrinsics warn about their own placeholder operands.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// o = sqrt(float(wy * wx)) * a: the window's entry formed from its factors as
// cv::createHanningWindow forms it, then its float product with the pixel.
// Cheaper than reading a frame-sized window from memory.
__attribute__((target("avx512f"))) int multiply_row_factors_avx512(double wy, const double* wx, const float* a,
                                                                  float* o, int n)
{
    const __m512d vy = _mm512_set1_pd(wy);
    int x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m256 lo = _mm512_cvtpd_ps(_mm512_mul_pd(vy, _mm512_loadu_pd(wx + x)));
        const __m256 hi = _mm512_cvtpd_ps(_mm512_mul_pd(vy, _mm512_loadu_pd(wx + x + 8)));
        const __m512 w = _mm512_sqrt_ps(join(lo, hi));
        _mm512_storeu_ps(o + x, _mm512_mul_ps(w, _mm512_loadu_ps(a + x)));
    }
    return x;
}

#pragma GCC diagnostic pop

void multiply_row_factors(double wy, const double* wx, const float* a, float* o, int n)
{
    int x = machine_lanes() == detail::Lanes::v512 ? multiply_row_factors_avx512(wy, wx, a, o, n) : 0;
    for (; x < n; ++x)
        o[x] = std::sqrt(float(wy * wx[x])) * a[x];
}

fftwf_complex* spectrum_row(cv::Mat& spec, int y)
{
    return reinterpret_cast<fftwf_complex*>(spec.ptr<float>(y));
}

// The cross power of the columns k0 .. k1 - 1 of the half spectra A and B
// (kept column after column, M entries each) of a real M x N transform, into
// B: per entry what cv::mulSpectrums and the normalisation above give.
void cross_power_columns(const cv::Mat& A, cv::Mat& B, int k0, int k1, int N)
{
    const int M = A.cols;
    const detail::Lanes lanes = machine_lanes();
    for (int k = k0; k < k1; ++k) {
        // The first and, for even N, the last column are those of the packed layout.
        if (k == 0 || 2 * k == N)
            cross_power_column(A.ptr<float>(k), B.ptr<float>(k), B.ptr<float>(k), M);
        else
            detail::cross_power_row(lanes, A.ptr<float>(k) - 1, B.ptr<float>(k) - 1, B.ptr<float>(k) - 1, 2 * M + 1);
    }
}

// The column transforms of the half spectrum spec, block by block, each
// way in turn when inverse_too (then(k0, k1) the work done on the block of
// columns k0 .. k1 - 1 between).
template <class Between>
void column_blocks(const PhaseCorrelator::Plans& p, cv::Mat& spec, bool inverse_too, Between&& then)
{
    const int nh = spec.rows;
    for (int k0 = 0; k0 < nh; k0 += kBlock) {
        const bool full = nh - k0 >= kBlock;
        fftwf_complex* at = spectrum_row(spec, k0);
        fftwf_execute_dft(full ? p.col_forward : p.last_forward, at, at);
        if (!inverse_too)
            continue;
        then(k0, std::min(nh, k0 + kBlock));
        fftwf_execute_dft(full ? p.col_inverse : p.last_inverse, at, at);
    }
}

// Half spectra of the real rows y0 (real parts of z) and y0 + 1 (imaginary
// parts) from z's transform Z: A[k] = (Z[k] + conj Z[N - k]) / 2, B[k] =
// (Z[k] - conj Z[N - k]) / 2i, into entries y0 and y0 + 1 (when `both`) of
// every column k of dst, columns `step` floats apart.
void split_pair(const float* Z, int N, float* dst, std::size_t step, int y0, bool both)
{
    const int nh = N / 2 + 1;
    float* o = dst + 2 * std::size_t(y0);
    // Entry 0 is its own mirror.
    o[0] = 0.5f * (Z[0] + Z[0]);
    o[1] = 0.5f * (Z[1] - Z[1]);
    if (both) {
        o[2] = 0.5f * (Z[1] + Z[1]);
        o[3] = 0.5f * (Z[0] - Z[0]);
    }
    const float* m = Z + 2 * std::size_t(N);
    for (int k = 1; k < nh; ++k) {
        o += step;
        m -= 2;
        const float zr = Z[2 * k], zi = Z[2 * k + 1], mr = m[0], mi = m[1];
        o[0] = 0.5f * (zr + mr);
        o[1] = 0.5f * (zi - mi);
        if (both) {
            o[2] = 0.5f * (zi + mi);
            o[3] = 0.5f * (mr - zr);
        }
    }
}

// z = a + i b entry by entry, and back.
__attribute__((target_clones("avx512f", "avx2", "default")))
void interleave(const float* a, const float* b, float* z, int n)
{
    for (int x = 0; x < n; ++x) {
        z[2 * x] = a[x];
        z[2 * x + 1] = b[x];
    }
}

__attribute__((target_clones("avx512f", "avx2", "default")))
void deinterleave(const float* z, float* a, float* b, int n)
{
    for (int x = 0; x < n; ++x) {
        a[x] = z[2 * x];
        b[x] = z[2 * x + 1];
    }
}

// Eight rows of a tile (eight entries of each of nh columns, 64 bytes)
// written to entries y0 .. y0 + 7 of the columns of spec, whole lines
// straight to memory: the spectrum is far larger than the caches, and its
// lines need not be read before they are written.
__attribute__((target("avx512f"))) void stream_tile(const float* tile, int nh, float* spec, std::size_t step, int y0)
{
    for (int k = 0; k < nh; ++k)
        _mm512_stream_ps(spec + std::size_t(k) * step + 2 * std::size_t(y0), _mm512_loadu_ps(tile + 16 * std::size_t(k)));
}

// The other way: z = a + i b over all N entries from entries y0 and y0 + 1
// (zero when not `both`) of the columns of spec, the half spectra of two
// real rows; the missing half their conjugates, the imaginary parts of the
// purely real entries (0, and N / 2 for even N) taken as zero as a
// complex-to-real transform takes them.
void join_pair(const cv::Mat& spec, int y0, bool both, int N, float* z)
{
    const std::size_t step = spec.step / sizeof(float);
    const float* h = spec.ptr<float>() + 2 * std::size_t(y0);
    auto real_entry = [&](int k) {
        const float* e = h + std::size_t(k) * step;
        const float ar = e[0], br = both ? e[2] : 0.0f;
        z[2 * k] = ar;
        z[2 * k + 1] = br;
    };
    real_entry(0);
    if (N % 2 == 0)
        real_entry(N / 2);
    float* m = z + 2 * std::size_t(N);
    const float* e = h;
    for (int k = 1; 2 * k < N; ++k) {
        e += step;
        m -= 2;
        const float ar = e[0], ai = e[1];
        const float br = both ? e[2] : 0.0f, bi = both ? e[3] : 0.0f;
        z[2 * k] = ar - bi;
        z[2 * k + 1] = ai + br;
        // Entry N - k: conj(A) + i conj(B).
        m[0] = ar + bi;
        m[1] = br - ai;
    }
}

}  // namespace

namespace detail {

bool hanning_factors(const cv::Mat& win, std::vector<double>& rows, std::vector<double>& cols)
{
    rows.clear();
    cols.clear();
    if (win.type() != CV_32F || win.rows < 2 || win.cols < 2)
        return false;
    std::vector<double> wr(std::size_t(win.rows)), wc(std::size_t(win.cols));
    const double cr = 2.0 * CV_PI / double(win.rows - 1), cc = 2.0 * CV_PI / double(win.cols - 1);
    for (int y = 0; y < win.rows; ++y)
        wr[std::size_t(y)] = 0.5 * (1.0 - std::cos(cr * double(y)));
    for (int x = 0; x < win.cols; ++x)
        wc[std::size_t(x)] = 0.5 * (1.0 - std::cos(cc * double(x)));
    const std::vector<float> ones(std::size_t(win.cols), 1.0f);
    std::vector<float> product(std::size_t(win.cols));
    for (int y = 0; y < win.rows; ++y) {
        multiply_row_factors(wr[std::size_t(y)], wc.data(), ones.data(), product.data(), win.cols);
        if (std::memcmp(product.data(), win.ptr<float>(y), sizeof(float) * std::size_t(win.cols)) != 0)
            return false;
    }
    rows = std::move(wr);
    cols = std::move(wc);
    return true;
}

}  // namespace detail

PhaseCorrelator::PhaseCorrelator(const cv::Mat& a, const cv::Mat& win) : size_(a.size())
{
    if (a.channels() != 1 || a.dims != 2 || a.rows < 2 || a.cols < 2)
        throw std::invalid_argument("phase correlation: a single-channel image of at least 2 x 2 expected");
    if (!win.empty() && (win.type() != CV_32F || win.size() != a.size()))
        throw std::invalid_argument("phase correlation: the window must be CV_32F of the image's size");
    dft_ = cv::Size(cv::getOptimalDFTSize(a.cols), cv::getOptimalDFTSize(a.rows));
    plans_ = plans_for(dft_);
    if (!win.empty())
        keep_window(win);
    Workspace s;
    forward_rows(a, s, spectrum_);
    column_blocks(*plans_, spectrum_, false, [](int, int) {});
}

// Hanning's window of a large size is read from its factors, not from
// memory; a small one is shared by every correlator of its size (the many
// alignment points), so that one copy stays in the caches. Any other window
// is copied.
void PhaseCorrelator::keep_window(const cv::Mat& win)
{
    std::vector<double> rows, cols;
    if (plans_->large) {
        if (detail::hanning_factors(win, rows, cols)) {
            win_rows_ = std::move(rows);
            win_cols_ = std::move(cols);
        } else {
            win_ = win.clone();
        }
        return;
    }
    // The shared copy is a Hanning window: a window equal to it is one too,
    // and the many points of a grid need not each check theirs.
    static std::mutex mutex;
    static auto* shared = new std::map<std::pair<int, int>, cv::Mat>;
    const std::lock_guard<std::mutex> lock(mutex);
    cv::Mat& w = (*shared)[{win.rows, win.cols}];
    auto same = [&] {
        for (int y = 0; y < win.rows; ++y)
            if (std::memcmp(w.ptr(y), win.ptr(y), sizeof(float) * std::size_t(win.cols)) != 0)
                return false;
        return true;
    };
    if (!w.empty() && same()) {
        win_ = w;
    } else if (w.empty() && detail::hanning_factors(win, rows, cols)) {
        w = win.clone();  // never written again: shared read-only
        win_ = w;
    } else {
        win_ = win.clone();
    }
}

// spec = the padded, windowed src transformed along its rows, two rows at a
// time, kept column after column (see Plans); the window applied while each
// row is copied into the transform's input.
void PhaseCorrelator::forward_rows(const cv::Mat& src, Workspace& s, cv::Mat& spec) const
{
    const Plans& p = *plans_;
    const int M = dft_.height, N = dft_.width, nh = N / 2 + 1;
    spec.create(nh, M, CV_32FC2);
    s.a.create(2, N, CV_32F);
    // Rows of whole 64-byte lines: Z (row 1) is then aligned as the plans'
    // buffers were, also for odd N.
    s.c.create(2, (N + 7) / 8 * 8, CV_32FC2);
    check_fftw_buffer(spec);
    check_fftw_buffer(s.c);
    cv::Mat f = src;
    if (src.depth() != CV_32F)
        src.convertTo(f, CV_32F);
    float* z = s.c.ptr<float>(0);
    float* Z = s.c.ptr<float>(1);
    // Large spectra with whole 64-byte lines of eight rows in each column
    // are written eight rows at a time through a tile.
    const std::size_t step = 2 * std::size_t(M);
    const bool tiled = p.large && M % 8 == 0 && machine_lanes() == detail::Lanes::v512
                       && reinterpret_cast<std::uintptr_t>(spec.data) % 64 == 0;
    if (tiled)
        s.tile.create(nh, 8, CV_32FC2);
    for (int y0 = 0; y0 < M; y0 += 2) {
        for (int i = 0; i < 2; ++i) {
            const int y = y0 + i;
            float* in = s.a.ptr<float>(i);
            if (y >= f.rows) {
                std::fill(in, in + N, 0.0f);
                continue;
            }
            const float* a = f.ptr<float>(y);
            if (!win_rows_.empty())
                multiply_row_factors(win_rows_[std::size_t(y)], win_cols_.data(), a, in, f.cols);
            else if (!win_.empty())
                multiply_row(win_.ptr<float>(y), a, in, f.cols);
            else
                std::copy(a, a + f.cols, in);
            std::fill(in + f.cols, in + N, 0.0f);
        }
        interleave(s.a.ptr<float>(0), s.a.ptr<float>(1), z, N);
        fftwf_execute_dft(p.pair_forward, reinterpret_cast<fftwf_complex*>(z), reinterpret_cast<fftwf_complex*>(Z));
        if (!tiled) {
            split_pair(Z, N, spec.ptr<float>(), step, y0, y0 + 1 < M);
            continue;
        }
        split_pair(Z, N, s.tile.ptr<float>(), 16, y0 % 8, true);
        if (y0 % 8 == 6)
            stream_tile(s.tile.ptr<float>(), nh, spec.ptr<float>(), step, y0 - 6);
    }
    if (tiled)
        _mm_sfence();  // the streamed lines are seen before the columns are read
}

// The steps of cv::phaseCorrelate with the two-dimensional transforms split:
// rows of the frame forward, then per block of columns the forward column
// transforms, the cross power and the inverse column transforms while the
// block is in cache, then the rows back with their largest values. The
// surface is never stored: the few rows the peak search needs again are
// transformed again, to the same bits.
PhaseCorrResult PhaseCorrelator::correlate(const cv::Mat& b, Workspace& s) const
{
    if (spectrum_.empty())
        throw std::logic_error("phase correlation: no reference");
    if (b.channels() != 1 || b.size() != size_)
        throw std::invalid_argument("phase_corr: two single-channel images of one size expected");
    const Plans& p = *plans_;
    const int M = dft_.height, N = dft_.width;
    forward_rows(b, s, s.b);
    column_blocks(p, s.b, true, [&](int k0, int k1) { cross_power_columns(spectrum_, s.b, k0, k1, N); });
    float* z = s.c.ptr<float>(0);
    float* Z = s.c.ptr<float>(1);
    int pair = -1;  // the pair of rows now in s.a
    auto row = [&](int y) -> const float* {
        if (y / 2 != pair) {
            pair = y / 2;
            join_pair(s.b, 2 * pair, 2 * pair + 1 < M, N, z);
            fftwf_execute_dft(p.pair_inverse, reinterpret_cast<fftwf_complex*>(z), reinterpret_cast<fftwf_complex*>(Z));
            deinterleave(Z, s.a.ptr<float>(0), s.a.ptr<float>(1), N);
        }
        return s.a.ptr<float>(y % 2);
    };
    const detail::Lanes lanes = machine_lanes();
    s.best.resize(std::size_t(M));
    for (int y = 0; y < M; ++y)
        s.best[std::size_t(y)] = detail::row_max(lanes, row(y), N);
    return centred_peak(M, N, s.best, row);
}

PhaseCorrResult PhaseCorrelator::correlate(const cv::Mat& b) const
{
    return correlate(b, thread_workspace(dft_));
}

PhaseCorrResult phase_corr(const cv::Mat& a, const cv::Mat& b, const cv::Mat& win)
{
    if (a.channels() != 1 || b.channels() != 1 || a.size() != b.size())
        throw std::invalid_argument("phase_corr: two single-channel images of one size expected");
    PhaseCorrelator::Workspace ws;
    return PhaseCorrelator(a, win).correlate(b, ws);
}

cv::Mat shift_image(const cv::Mat& img, double dx, double dy)
{
    cv::Matx23f m(1.f, 0.f, float(dx), 0.f, 1.f, float(dy));
    cv::Mat out;
    cv::warpAffine(img, out, m, img.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_REPLICATE);
    return out;
}

cv::Mat shift_image(const cv::Mat& img, double dx, double dy, const cv::Rect& part)
{
    if ((part & cv::Rect(0, 0, img.cols, img.rows)) != part || part.empty())
        throw std::invalid_argument("shift_image: the part must lie inside the image");
    // warpAffine turns each output pixel into a source position in 1/1024
    // pixel from the matrix. Moving the origin by whole pixels adds multiples
    // of 1024, which its rounding (half to even) passes through unchanged, so
    // every pixel is that of the whole image. The float matrix of the whole
    // image is kept: its translation in double, plus the whole-pixel offset.
    const cv::Matx23d m(1.0, 0.0, double(float(dx)) + part.x, 0.0, 1.0, double(float(dy)) + part.y);
    cv::Mat out;
    cv::warpAffine(img, out, m, part.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_REPLICATE);
    return out;
}

namespace {

// warpAffine's source position along one axis for a translation d: d * 1024
// rounded half to even, plus half a 1/32 step, cut to 1/32 pixel; the whole
// pixels (floored) and the 1/32 fraction.
void axis_offset(double d, int& whole, int& frac)
{
    const int q = (int(std::nearbyint(d * 1024.0)) + 16) >> 5;
    whole = q >> 5;
    frac = q & 31;
}

// One output row: warpAffine's bilinear sum, in its order, of the source rows
// r0 and r1 at columns sx (= x + ox) and sx + 1, edges repeated.
__attribute__((target_clones("avx2", "default")))
void shift_row(const float* r0, const float* r1, int W, int x_begin, int width, int ox, float w0,
               float w1, float w2, float w3, float* out)
{
    auto clip = [W](int v) { return v < 0 ? 0 : (v >= W ? W - 1 : v); };
    // Output columns whose two source columns are both inside.
    const int lo = std::clamp(-ox - x_begin, 0, width);
    const int hi = std::clamp(W - 1 - ox - x_begin, lo, width);
    for (int x = 0; x < lo; ++x) {
        const int s0 = clip(x_begin + x + ox), s1 = clip(x_begin + x + ox + 1);
        out[x] = r0[s0] * w0 + r0[s1] * w1 + r1[s0] * w2 + r1[s1] * w3;
    }
    const float* a = r0 + x_begin + ox;
    const float* c = r1 + x_begin + ox;
    for (int x = lo; x < hi; ++x)
        out[x] = a[x] * w0 + a[x + 1] * w1 + c[x] * w2 + c[x + 1] * w3;
    for (int x = hi; x < width; ++x) {
        const int s0 = clip(x_begin + x + ox), s1 = clip(x_begin + x + ox + 1);
        out[x] = r0[s0] * w0 + r0[s1] * w1 + r1[s0] * w2 + r1[s1] * w3;
    }
}

}  // namespace

void shift_image_into(const cv::Mat& img, double dx, double dy, const cv::Rect& part, cv::Mat& out)
{
    ShiftedPart(img, dx, dy, part, out).rows_until(part.height);
}

ShiftedPart::ShiftedPart(const cv::Mat& img, double dx, double dy, const cv::Rect& part, cv::Mat& out)
    : img_(img), out_(out), part_(part)
{
    if ((part & cv::Rect(0, 0, img.cols, img.rows)) != part || part.empty())
        throw std::invalid_argument("shift_image: the part must lie inside the image");
    const double fdx = double(float(dx)), fdy = double(float(dy));
    // warpAffine keeps positions in 16 bits; far shifts and huge images go to it.
    const double far = 8192.0;
    if (img.type() != CV_32FC1 || !(std::abs(fdx) < far) || !(std::abs(fdy) < far)
        || img.cols > 16384 || img.rows > 16384) {
        const cv::Matx23d m(1.0, 0.0, fdx + part.x, 0.0, 1.0, fdy + part.y);
        cv::warpAffine(img, out, m, part.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                       cv::BORDER_REPLICATE);
        done_ = part.height;
        return;
    }
    int ax = 0, ay = 0;
    axis_offset(fdx, ox_, ax);
    axis_offset(fdy, oy_, ay);
    // remap's float weight table: products of the 1-D linear weights.
    const float step = 1.0f / 32.0f;
    const float vx1 = float(ax) * step, vx0 = 1.0f - vx1;
    const float vy1 = float(ay) * step, vy0 = 1.0f - vy1;
    w0_ = vy0 * vx0;
    w1_ = vy0 * vx1;
    w2_ = vy1 * vx0;
    w3_ = vy1 * vx1;
    out.create(part.size(), CV_32FC1);
}

void ShiftedPart::rows_until(int y_end)
{
    const int H = img_.rows;
    for (; done_ < std::min(y_end, part_.height); ++done_) {
        const int sy = part_.y + done_ + oy_;
        const int y0 = std::clamp(sy, 0, H - 1), y1 = std::clamp(sy + 1, 0, H - 1);
        shift_row(img_.ptr<float>(y0), img_.ptr<float>(y1), img_.cols, part_.x, part_.width, ox_, w0_, w1_,
                  w2_, w3_, out_.ptr<float>(done_));
    }
}

std::optional<cv::Mat> build_reference(const sources::FrameSource& ser,
                                       const std::vector<int>& best_idx, const cv::Mat& win,
                                       const CancelToken& cancel, int k)
{
    if (best_idx.empty())
        throw std::invalid_argument("build_reference: no frame given");
    k = std::max(1, std::min(int(best_idx.size()), k));

    const cv::Mat anchor = gray_f32(ser.get_gray(best_idx[0]));
    cv::Mat acc = anchor.clone();
    if (k > 1) {
        // Registered on the pool, added in the order of best_idx.
        const PhaseCorrelator pc(anchor, win);
        auto one = [&ser, &pc](const int& i) {
            const cv::Mat g = gray_f32(ser.get_gray(i));
            const cv::Point2d s = pc.correlate(g).shift;
            cv::Mat out;
            shift_image_into(g, s.x, s.y, cv::Rect(0, 0, g.cols, g.rows), out);
            return out;
        };
        std::vector<int> rest(best_idx.begin() + 1, best_idx.begin() + k);
        auto results = iter_parallel(one, std::move(rest), default_workers(), cancel);
        int added = 0;
        while (auto r = results.next()) {
            if (cancel.is_set())
                return std::nullopt;
            acc += *r;
            ++added;
        }
        if (cancel.is_set() || added < k - 1)
            return std::nullopt;
    }
    // Float division like the sums, not a multiplication by 1/k.
    const float fk = float(k);
    for (int y = 0; y < acc.rows; ++y) {
        float* row = acc.ptr<float>(y);
        for (int x = 0; x < acc.cols; ++x)
            row[x] /= fk;
    }
    return acc;
}

}  // namespace brennic::stacking
