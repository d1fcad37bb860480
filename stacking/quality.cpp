#include "stacking/quality.h"

#include "core/cv_threads.h"
#include "stacking/worker_pool.h"

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <memory>
#include <mutex>
#include <numeric>
#include <utility>
#include <vector>

namespace brennic::stacking {

namespace {

// A region is a view into the frame: filters must not reach past its edges.
constexpr int kBorder = cv::BORDER_REFLECT_101 | cv::BORDER_ISOLATED;
constexpr double kBlurSigma = 1.2;

void blur_into(const cv::Mat& gray, cv::Mat& out)
{
    cv::GaussianBlur(gray, out, cv::Size(0, 0), kBlurSigma, kBlurSigma, kBorder);
}

// Mean of the squares minus the square of the mean (what cv::meanStdDev
// squares back to), summed in double. Four running sums per moment, so that
// the additions need not wait on one another; cv::meanStdDev sums float data
// one value after the other, which made it the costliest step of grading.
double population_variance(const cv::Mat& m)
{
    CV_Assert(m.type() == CV_32F);
    double s[4] = {0, 0, 0, 0}, q[4] = {0, 0, 0, 0};
    for (int y = 0; y < m.rows; ++y) {
        const float* p = m.ptr<float>(y);
        int x = 0;
        for (; x + 4 <= m.cols; x += 4)
            for (int k = 0; k < 4; ++k) {
                const double v = p[x + k];
                s[k] += v;
                q[k] += v * v;
            }
        for (; x < m.cols; ++x) {
            const double v = p[x];
            s[0] += v;
            q[0] += v * v;
        }
    }
    const double n = double(m.total());
    if (n == 0)
        return 0.0;
    const double mean = ((s[0] + s[1]) + (s[2] + s[3])) / n;
    const double var = ((q[0] + q[1]) + (q[2] + q[3])) / n - mean * mean;
    return var < 0.0 ? 0.0 : var;  // NaN passes: a damaged frame stays non-finite
}

double mean_of_squares_sum(const cv::Mat& gx, const cv::Mat& gy)
{
    double total = 0.0;
    for (int y = 0; y < gx.rows; ++y) {
        const float* a = gx.ptr<float>(y);
        const float* b = gy.ptr<float>(y);
        double row = 0.0;
        for (int x = 0; x < gx.cols; ++x)
            row += double(a[x]) * a[x] + double(b[x]) * b[x];
        total += row;
    }
    return total / double(gx.total());
}

// Work images of one scoring, reused from frame to frame by the pass: a
// frame's filters would otherwise map and fault in several fresh frame-size
// blocks each time.
struct Buffers {
    cv::Mat blurred, a, b;
};

// Buffers lent to the jobs of one pass, one set per job running at a time.
class BufferPool {
public:
    std::unique_ptr<Buffers> take()
    {
        std::lock_guard lock(mutex_);
        if (free_.empty())
            return std::make_unique<Buffers>();
        std::unique_ptr<Buffers> b = std::move(free_.back());
        free_.pop_back();
        return b;
    }
    void give(std::unique_ptr<Buffers> b)
    {
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(b));
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Buffers>> free_;
};

std::pair<double, double> scores_with(const cv::Mat& gray, const std::string& method, Buffers& t);

// The sharpness score of gray given its blurred version.
double score_blurred(const cv::Mat& gray, const cv::Mat& blurred, const std::string& method,
                     Buffers& t)
{
    double raw;
    if (method == "laplacia") {
        cv::Laplacian(blurred, t.a, CV_32F, 3, 1.0, 0.0, kBorder);
        raw = population_variance(t.a);
    } else {
        cv::Sobel(blurred, t.a, CV_32F, 1, 0, 3, 1.0, 0.0, kBorder);
        cv::Sobel(blurred, t.b, CV_32F, 0, 1, 3, 1.0, 0.0, kBorder);
        raw = mean_of_squares_sum(t.a, t.b);
    }
    const double m = cv::mean(gray)[0];
    return raw / (m * m + 1e-12);
}

// The noise ratio of the float32 frame f given its blurred version.
double ratio_blurred(const cv::Mat& f, const cv::Mat& blurred, Buffers& t)
{
    cv::Laplacian(f, t.a, CV_32F, 1, 1.0, 0.0, kBorder);
    const double fine = population_variance(t.a);
    cv::Laplacian(blurred, t.a, CV_32F, 1, 1.0, 0.0, kBorder);
    return fine / (population_variance(t.a) + 1e-12);
}

cv::Mat as_f32(const cv::Mat& gray)
{
    if (gray.depth() == CV_32F)
        return gray;
    cv::Mat f;
    gray.convertTo(f, CV_32F);
    return f;
}

// Running sums of population_variance(), fed row by row in the same order
// and lanes, so the result is the same bits as over the whole image.
struct Moments {
    double s[4] = {0, 0, 0, 0}, q[4] = {0, 0, 0, 0};
    double n = 0;

    // The values of p[x .. cols - 1] after the lanes' part of a row.
    void add_tail(const float* p, int x, int cols)
    {
        for (; x < cols; ++x) {
            const double v = p[x];
            s[0] += v;
            q[0] += v * v;
        }
        n += cols;
    }

    double variance() const
    {
        if (n == 0)
            return 0.0;
        const double mean = ((s[0] + s[1]) + (s[2] + s[3])) / n;
        const double var = ((q[0] + q[1]) + (q[2] + q[3])) / n - mean * mean;
        return var < 0.0 ? 0.0 : var;
    }
};

// One row of each of three images into their moments, in the lanes and
// order of population_variance(), so the same bits; the six running sums
// are independent of one another, so they do not wait on one chain.
#if defined(__x86_64__)
// The four lanes are one 256-bit vector of doubles where the processor has
// AVX2 (no fused multiply-add: the same operations as below).
__attribute__((target("avx2"))) int add_rows_avx2(Moments& a, const float* pa, Moments& b,
                                                  const float* pb, Moments& c, const float* pc,
                                                  int cols)
{
    __m256d as = _mm256_loadu_pd(a.s), aq = _mm256_loadu_pd(a.q);
    __m256d bs = _mm256_loadu_pd(b.s), bq = _mm256_loadu_pd(b.q);
    __m256d cs = _mm256_loadu_pd(c.s), cq = _mm256_loadu_pd(c.q);
    int x = 0;
    for (; x + 4 <= cols; x += 4) {
        const __m256d va = _mm256_cvtps_pd(_mm_loadu_ps(pa + x));
        const __m256d vb = _mm256_cvtps_pd(_mm_loadu_ps(pb + x));
        const __m256d vc = _mm256_cvtps_pd(_mm_loadu_ps(pc + x));
        as = _mm256_add_pd(as, va);
        aq = _mm256_add_pd(aq, _mm256_mul_pd(va, va));
        bs = _mm256_add_pd(bs, vb);
        bq = _mm256_add_pd(bq, _mm256_mul_pd(vb, vb));
        cs = _mm256_add_pd(cs, vc);
        cq = _mm256_add_pd(cq, _mm256_mul_pd(vc, vc));
    }
    _mm256_storeu_pd(a.s, as);
    _mm256_storeu_pd(a.q, aq);
    _mm256_storeu_pd(b.s, bs);
    _mm256_storeu_pd(b.q, bq);
    _mm256_storeu_pd(c.s, cs);
    _mm256_storeu_pd(c.q, cq);
    return x;
}

bool have_avx2()
{
    static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
    return yes;
}

bool have_avx512()
{
    static const bool yes =
        (__builtin_cpu_init(), __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl"));
    return yes;
}
#endif

void add_rows(Moments& a, const float* pa, Moments& b, const float* pb, Moments& c,
              const float* pc, int cols)
{
    int x = 0;
#if defined(__x86_64__)
    if (have_avx2()) {
        x = add_rows_avx2(a, pa, b, pb, c, pc, cols);
        a.add_tail(pa, x, cols);
        b.add_tail(pb, x, cols);
        c.add_tail(pc, x, cols);
        return;
    }
#endif
#if CV_SIMD128_64F
    cv::v_float64x2 as0 = cv::v_load(a.s), as1 = cv::v_load(a.s + 2);
    cv::v_float64x2 aq0 = cv::v_load(a.q), aq1 = cv::v_load(a.q + 2);
    cv::v_float64x2 bs0 = cv::v_load(b.s), bs1 = cv::v_load(b.s + 2);
    cv::v_float64x2 bq0 = cv::v_load(b.q), bq1 = cv::v_load(b.q + 2);
    cv::v_float64x2 cs0 = cv::v_load(c.s), cs1 = cv::v_load(c.s + 2);
    cv::v_float64x2 cq0 = cv::v_load(c.q), cq1 = cv::v_load(c.q + 2);
    for (; x + 4 <= cols; x += 4) {
        const cv::v_float32x4 va = cv::v_load(pa + x), vb = cv::v_load(pb + x), vc = cv::v_load(pc + x);
        const cv::v_float64x2 a0 = cv::v_cvt_f64(va), a1 = cv::v_cvt_f64_high(va);
        const cv::v_float64x2 b0 = cv::v_cvt_f64(vb), b1 = cv::v_cvt_f64_high(vb);
        const cv::v_float64x2 c0 = cv::v_cvt_f64(vc), c1 = cv::v_cvt_f64_high(vc);
        as0 = as0 + a0;
        as1 = as1 + a1;
        aq0 = aq0 + a0 * a0;
        aq1 = aq1 + a1 * a1;
        bs0 = bs0 + b0;
        bs1 = bs1 + b1;
        bq0 = bq0 + b0 * b0;
        bq1 = bq1 + b1 * b1;
        cs0 = cs0 + c0;
        cs1 = cs1 + c1;
        cq0 = cq0 + c0 * c0;
        cq1 = cq1 + c1 * c1;
    }
    cv::v_store(a.s, as0);
    cv::v_store(a.s + 2, as1);
    cv::v_store(a.q, aq0);
    cv::v_store(a.q + 2, aq1);
    cv::v_store(b.s, bs0);
    cv::v_store(b.s + 2, bs1);
    cv::v_store(b.q, bq0);
    cv::v_store(b.q + 2, bq1);
    cv::v_store(c.s, cs0);
    cv::v_store(c.s + 2, cs1);
    cv::v_store(c.q, cq0);
    cv::v_store(c.q + 2, cq1);
#else
    for (; x + 4 <= cols; x += 4)
        for (int k = 0; k < 4; ++k) {
            const double va = pa[x + k], vb = pb[x + k], vc = pc[x + k];
            a.s[k] += va;
            a.q[k] += va * va;
            b.s[k] += vb;
            b.q[k] += vb * vb;
            c.s[k] += vc;
            c.q[k] += vc * vc;
        }
#endif
    a.add_tail(pa, x, cols);
    b.add_tail(pb, x, cols);
    c.add_tail(pc, x, cols);
}

// One output row of cv::Laplacian (float, reflect-101 borders) from the rows
// above, at and below: aperture 3 is filter2D with 2 0 2 / 0 -8 0 / 2 0 2,
// aperture 1 with 0 1 0 / 1 -4 1 / 0 1 0. filter2D adds the products of the
// non-zero taps in row-major order starting from 0; every product here is
// exact (a power of two), so these sums are its bits, with or without FMA.
__attribute__((target_clones("avx2", "default")))
void laplacian3_row(const float* u, const float* c, const float* d, int cols, float* out)
{
    if (cols == 1) {
        out[0] = (((2.0f * u[0] + 2.0f * u[0]) + -8.0f * c[0]) + 2.0f * d[0]) + 2.0f * d[0];
        return;
    }
    out[0] = (((2.0f * u[1] + 2.0f * u[1]) + -8.0f * c[0]) + 2.0f * d[1]) + 2.0f * d[1];
    for (int x = 1; x + 1 < cols; ++x)
        out[x] = (((2.0f * u[x - 1] + 2.0f * u[x + 1]) + -8.0f * c[x]) + 2.0f * d[x - 1]) + 2.0f * d[x + 1];
    const int e = cols - 1;
    out[e] = (((2.0f * u[e - 1] + 2.0f * u[e - 1]) + -8.0f * c[e]) + 2.0f * d[e - 1]) + 2.0f * d[e - 1];
}

__attribute__((target_clones("avx2", "default")))
void laplacian1_row(const float* u, const float* c, const float* d, int cols, float* out)
{
    if (cols == 1) {
        out[0] = (((u[0] + c[0]) + -4.0f * c[0]) + c[0]) + d[0];
        return;
    }
    out[0] = (((u[0] + c[1]) + -4.0f * c[0]) + c[1]) + d[0];
    for (int x = 1; x + 1 < cols; ++x)
        out[x] = (((u[x] + c[x - 1]) + -4.0f * c[x]) + c[x + 1]) + d[x];
    const int e = cols - 1;
    out[e] = (((u[e] + c[e - 1]) + -4.0f * c[e]) + c[e - 1]) + d[e];
}

#if defined(__x86_64__)
// The moments' four lanes of three images in registers.
struct MomentLanes {
    __m256d ss, sq, fs, fq, ms, mq;

    __attribute__((target("avx2"))) void load(const Moments& a, const Moments& b, const Moments& c)
    {
        ss = _mm256_loadu_pd(a.s);
        sq = _mm256_loadu_pd(a.q);
        fs = _mm256_loadu_pd(b.s);
        fq = _mm256_loadu_pd(b.q);
        ms = _mm256_loadu_pd(c.s);
        mq = _mm256_loadu_pd(c.q);
    }
    __attribute__((target("avx2"))) void store(Moments& a, Moments& b, Moments& c) const
    {
        _mm256_storeu_pd(a.s, ss);
        _mm256_storeu_pd(a.q, sq);
        _mm256_storeu_pd(b.s, fs);
        _mm256_storeu_pd(b.q, fq);
        _mm256_storeu_pd(c.s, ms);
        _mm256_storeu_pd(c.q, mq);
    }
    // Four values of each image, in lane order.
    __attribute__((target("avx2"))) void add(__m128 a, __m128 b, __m128 c)
    {
        const __m256d va = _mm256_cvtps_pd(a), vb = _mm256_cvtps_pd(b), vc = _mm256_cvtps_pd(c);
        ss = _mm256_add_pd(ss, va);
        sq = _mm256_add_pd(sq, _mm256_mul_pd(va, va));
        fs = _mm256_add_pd(fs, vb);
        fq = _mm256_add_pd(fq, _mm256_mul_pd(vb, vb));
        ms = _mm256_add_pd(ms, vc);
        mq = _mm256_add_pd(mq, _mm256_mul_pd(vc, vc));
    }
};

// Eight values of laplacian1_row() inside the row.
__attribute__((target("avx2"))) inline __m256 lap1_8(const float* u, const float* c, const float* d, int x)
{
    __m256 v = _mm256_add_ps(_mm256_loadu_ps(u + x), _mm256_loadu_ps(c + x - 1));
    v = _mm256_add_ps(v, _mm256_mul_ps(_mm256_set1_ps(-4.0f), _mm256_loadu_ps(c + x)));
    v = _mm256_add_ps(v, _mm256_loadu_ps(c + x + 1));
    return _mm256_add_ps(v, _mm256_loadu_ps(d + x));
}
#endif

#if defined(__x86_64__)
// GCC 12's AVX-512 headers start many results from an undefined register and
// then warn that it is uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// An image's four sum lanes and four square lanes side by side in one
// register, so that one addition serves both.
__attribute__((target("avx512f"))) inline __m512d join_lanes(__m256d s, __m256d q)
{
    return _mm512_insertf64x4(_mm512_castpd256_pd512(s), q, 1);
}

__attribute__((target("avx512f"))) inline void split_lanes(__m512d v, __m256d& s, __m256d& q)
{
    s = _mm512_castpd512_pd256(v);
    q = _mm512_extractf64x4_pd(v, 1);
}

// Sixteen values in order: four groups of four, each into the lanes.
__attribute__((target("avx512f"))) inline void feed_lanes(__m512d& acc, __m512 v)
{
    const __m256 halves[2] = {_mm512_castps512_ps256(v),
                              _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1))};
    for (const __m256 h : halves) {
        const __m512d d = _mm512_cvtps_pd(h);
        const __m512d sq = _mm512_mul_pd(d, d);
        acc = _mm512_add_pd(acc, _mm512_shuffle_f64x2(d, sq, 0x44));
        acc = _mm512_add_pd(acc, _mm512_shuffle_f64x2(d, sq, 0xEE));
    }
}

// Blocks of 16 values of laplacian_moments() inside the row, from x while the
// block ends before the last column; returns where it stopped.
// The additions of the float values are issued as multiply-adds by 1 (v * 1
// is v, so the same roundings), which leaves the adders to the moments.
__attribute__((target("avx512f,avx512vl,avx2,fma"), optimize("fp-contract=off"))) int
laplacian_moments_16(const float* bu, const float* bc, const float* bd, const float* fu, const float* fc,
                     const float* fd, int W, int x, MomentLanes& lanes)
{
    // Copies whose address is never taken stay in registers (the caller's
    // could alias the rows).
    __m512d sharp = join_lanes(lanes.ss, lanes.sq), fine = join_lanes(lanes.fs, lanes.fq),
            smooth = join_lanes(lanes.ms, lanes.mq);
    const __m512 one = _mm512_set1_ps(1.0f), m8 = _mm512_set1_ps(-8.0f), m4 = _mm512_set1_ps(-4.0f);
    auto plus = [one](__m512 p, __m512 q) __attribute__((target("avx512f,fma"))) {
        return _mm512_fmadd_ps(p, one, q);
    };
    auto at = [&x](const float* p, int dx) __attribute__((target("avx512f"))) {
        return _mm512_loadu_ps(p + x + dx);
    };
    auto lap1 = [&](const float* u, const float* c, const float* d) __attribute__((target("avx512f,fma"))) {
        __m512 v = plus(at(u, 0), at(c, -1));
        v = plus(v, _mm512_mul_ps(m4, at(c, 0)));
        v = plus(v, at(c, 1));
        return plus(v, at(d, 0));
    };
    for (; x + 17 <= W; x += 16) {
        const __m512 ul = at(bu, -1), ur = at(bu, 1), dl = at(bd, -1), dr = at(bd, 1);
        __m512 a = plus(plus(ul, ul), plus(ur, ur));
        a = plus(a, _mm512_mul_ps(m8, at(bc, 0)));
        a = plus(a, plus(dl, dl));
        a = plus(a, plus(dr, dr));
        const __m512 b = lap1(fu, fc, fd);
        const __m512 c = lap1(bu, bc, bd);
        feed_lanes(sharp, a);
        feed_lanes(fine, b);
        feed_lanes(smooth, c);
    }
    split_lanes(sharp, lanes.ss, lanes.sq);
    split_lanes(fine, lanes.fs, lanes.fq);
    split_lanes(smooth, lanes.ms, lanes.mq);
    return x;
}

// One output row of the three Laplacians (blurred aperture 3, frame and
// blurred aperture 1) straight into their moments, the values never stored:
// the same sums as laplacian3_row() and laplacian1_row() (products by powers
// of two are exact, so each value is those functions' bits) fed to the lanes
// as add_rows() feeds them. No fused multiply-add here: the moments' squares
// and sums must round apart, as there.
__attribute__((target("avx2"))) void laplacian_moments(const float* bu, const float* bc, const float* bd,
                                                       const float* fu, const float* fc, const float* fd, int W,
                                                       Moments& sharp, Moments& fine, Moments& smooth)
{
    const int e = W - 1;
    auto left = [](int x) { return x == 0 ? 1 : x - 1; };
    auto right = [e](int x) { return x == e ? e - 1 : x + 1; };
    auto value3 = [&](int x) {
        const int l = left(x), r = right(x);
        return (((2.0f * bu[l] + 2.0f * bu[r]) + -8.0f * bc[x]) + 2.0f * bd[l]) + 2.0f * bd[r];
    };
    auto value1 = [&](const float* u, const float* c, const float* d, int x) {
        return (((u[x] + c[left(x)]) + -4.0f * c[x]) + c[right(x)]) + d[x];
    };
    MomentLanes m;
    m.load(sharp, fine, smooth);
    const __m256 two = _mm256_set1_ps(2.0f), m8 = _mm256_set1_ps(-8.0f);
    const bool wide = have_avx512();
    int x = 0;
    while (x + 4 <= W) {
        if (wide && x >= 1 && x + 17 <= W) {
            x = laplacian_moments_16(bu, bc, bd, fu, fc, fd, W, x, m);
        } else if (x >= 1 && x + 9 <= W) {
            __m256 a = _mm256_add_ps(_mm256_mul_ps(two, _mm256_loadu_ps(bu + x - 1)),
                                     _mm256_mul_ps(two, _mm256_loadu_ps(bu + x + 1)));
            a = _mm256_add_ps(a, _mm256_mul_ps(m8, _mm256_loadu_ps(bc + x)));
            a = _mm256_add_ps(a, _mm256_mul_ps(two, _mm256_loadu_ps(bd + x - 1)));
            a = _mm256_add_ps(a, _mm256_mul_ps(two, _mm256_loadu_ps(bd + x + 1)));
            const __m256 b = lap1_8(fu, fc, fd, x);
            const __m256 c = lap1_8(bu, bc, bd, x);
            m.add(_mm256_castps256_ps128(a), _mm256_castps256_ps128(b), _mm256_castps256_ps128(c));
            m.add(_mm256_extractf128_ps(a, 1), _mm256_extractf128_ps(b, 1), _mm256_extractf128_ps(c, 1));
            x += 8;
        } else {
            alignas(16) float a[4], b[4], c[4];
            for (int k = 0; k < 4; ++k) {
                a[k] = value3(x + k);
                b[k] = value1(fu, fc, fd, x + k);
                c[k] = value1(bu, bc, bd, x + k);
            }
            m.add(_mm_load_ps(a), _mm_load_ps(b), _mm_load_ps(c));
            x += 4;
        }
    }
    m.store(sharp, fine, smooth);
    for (; x < W; ++x) {
        const double a = value3(x), b = value1(fu, fc, fd, x), c = value1(bu, bc, bd, x);
        sharp.s[0] += a;
        sharp.q[0] += a * a;
        fine.s[0] += b;
        fine.q[0] += b * b;
        smooth.s[0] += c;
        smooth.q[0] += c * c;
    }
    sharp.n += W;
    fine.n += W;
    smooth.n += W;
}
#endif

// Rows per strip: a strip of the frame and of its blur stay in the cache
// between the blur and the three Laplacians.
constexpr int kStripRows = 32;

// Both scores with the Laplacian method, in one sweep of row strips: the blur
// of each strip (cv::GaussianBlur on a view of the frame, which reads the
// rows around it, so every blurred pixel is that of the whole frame) and the
// three Laplacians and their moments, without any frame-size work image.
// Same bits as score_blurred() and ratio_blurred().
std::pair<double, double> scores_in_strips(const cv::Mat& gray, Buffers& t)
{
    // A region is a view: copied, so that the blur's edges are the region's.
    cv::Mat f = gray;
    if (gray.isSubmatrix()) {
        gray.copyTo(t.a);
        f = t.a;
    }
    const int H = f.rows, W = f.cols;
    const double m = cv::mean(gray)[0];
    t.blurred.create(std::min(H, kStripRows + 2), W, CV_32F);
    t.b.create(3, W, CV_32F);
    float* l3 = t.b.ptr<float>(0);
    float* l1 = t.b.ptr<float>(1);
    float* lb = t.b.ptr<float>(2);
    Moments sharp, fine, smooth;
    auto up = [H](int y) { return H == 1 ? 0 : (y == 0 ? 1 : y - 1); };
    auto down = [H](int y) { return H == 1 ? 0 : (y == H - 1 ? H - 2 : y + 1); };
    for (int y0 = 0; y0 < H; y0 += kStripRows) {
        const int y1 = std::min(H, y0 + kStripRows);
        const int b0 = std::max(0, y0 - 1), b1 = std::min(H, y1 + 1);
        cv::Mat blurred = t.blurred.rowRange(0, b1 - b0);
        cv::GaussianBlur(f.rowRange(b0, b1), blurred, cv::Size(0, 0), kBlurSigma, kBlurSigma,
                         cv::BORDER_REFLECT_101);
        for (int y = y0; y < y1; ++y) {
            const float* bu = blurred.ptr<float>(up(y) - b0);
            const float* bc = blurred.ptr<float>(y - b0);
            const float* bd = blurred.ptr<float>(down(y) - b0);
            laplacian3_row(bu, bc, bd, W, l3);
            laplacian1_row(f.ptr<float>(up(y)), f.ptr<float>(y), f.ptr<float>(down(y)), W, l1);
            laplacian1_row(bu, bc, bd, W, lb);
            add_rows(sharp, l3, fine, l1, smooth, lb, W);
        }
    }
    return {sharp.variance() / (m * m + 1e-12), fine.variance() / (smooth.variance() + 1e-12)};
}


// The Gaussian of sigma 1.2 (11 taps) as cv::GaussianBlur computes float32
// images with reflect-101 borders where OpenCV runs its AVX2 code: rows
// first, each output one fused multiply-add chain over the taps from 0,
// then columns, the centre tap times the centre row and then the sum of each
// symmetric pair of rows times its tap, again fused. Used only after a check
// against cv::GaussianBlur itself (own_blur_matches_opencv()).
constexpr int kTaps = 11, kHalf = 5;

const float* blur_taps()
{
    static const std::vector<float> k = [] {
        const cv::Mat m = cv::getGaussianKernel(kTaps, kBlurSigma, CV_32F);
        return std::vector<float>(m.ptr<float>(), m.ptr<float>() + kTaps);
    }();
    return k.data();
}

// Reflect-101 index into [0, n), n >= 2, folding as often as needed.
inline int reflect101(int p, int n)
{
    while (p < 0 || p >= n)
        p = p < 0 ? -p : 2 * n - 2 - p;
    return p;
}

#if defined(__x86_64__)
// Outputs x0 .. x1 - 1 of the row pass, all of whose taps lie inside the row.
__attribute__((target("avx2,fma"))) void row_inside_avx2(const float* s, const float* k, float* d, int x0, int x1)
{
    __m256 kv[kTaps];
    for (int j = 0; j < kTaps; ++j)
        kv[j] = _mm256_set1_ps(k[j]);
    int x = x0;
    for (; x + 8 <= x1; x += 8) {
        const float* p = s + x - kHalf;
        __m256 acc = _mm256_setzero_ps();
        for (int j = 0; j < kTaps; ++j)
            acc = _mm256_fmadd_ps(_mm256_loadu_ps(p + j), kv[j], acc);
        _mm256_storeu_ps(d + x, acc);
    }
    for (; x < x1; ++x) {
        const float* p = s + x - kHalf;
        float acc = 0.0f;
        for (int j = 0; j < kTaps; ++j)
            acc = std::fmaf(p[j], k[j], acc);
        d[x] = acc;
    }
}

// Floats j .. j + 15 of the 32 in lo, hi.
template <int J>
__attribute__((target("avx512f"))) inline __m512 shifted(__m512 lo, __m512 hi)
{
    return _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(hi), _mm512_castps_si512(lo), J));
}

__attribute__((target("avx512f,avx512vl,avx2,fma"))) void row_inside_avx512(const float* s, const float* k,
                                                                            float* d, int x0, int x1)
{
    __m512 kv[kTaps];
    for (int j = 0; j < kTaps; ++j)
        kv[j] = _mm512_set1_ps(k[j]);
    int x = x0;
    // The 11 shifted inputs of 16 outputs from two loads (this one's next
    // is the following one's first), while the second stays inside the row.
    if (x + 16 <= x1 && x - kHalf + 32 <= x1 + kHalf) {
        __m512 lo = _mm512_loadu_ps(s + x - kHalf);
        for (; x + 16 <= x1 && x - kHalf + 32 <= x1 + kHalf; x += 16) {
            const __m512 hi = _mm512_loadu_ps(s + x - kHalf + 16);
            __m512 acc = _mm512_fmadd_ps(lo, kv[0], _mm512_setzero_ps());
            acc = _mm512_fmadd_ps(shifted<1>(lo, hi), kv[1], acc);
            acc = _mm512_fmadd_ps(shifted<2>(lo, hi), kv[2], acc);
            acc = _mm512_fmadd_ps(shifted<3>(lo, hi), kv[3], acc);
            acc = _mm512_fmadd_ps(shifted<4>(lo, hi), kv[4], acc);
            acc = _mm512_fmadd_ps(shifted<5>(lo, hi), kv[5], acc);
            acc = _mm512_fmadd_ps(shifted<6>(lo, hi), kv[6], acc);
            acc = _mm512_fmadd_ps(shifted<7>(lo, hi), kv[7], acc);
            acc = _mm512_fmadd_ps(shifted<8>(lo, hi), kv[8], acc);
            acc = _mm512_fmadd_ps(shifted<9>(lo, hi), kv[9], acc);
            acc = _mm512_fmadd_ps(shifted<10>(lo, hi), kv[10], acc);
            _mm512_storeu_ps(d + x, acc);
            lo = hi;
        }
    }
    for (; x + 16 <= x1; x += 16) {
        const float* p = s + x - kHalf;
        __m512 acc = _mm512_setzero_ps();
        for (int j = 0; j < kTaps; ++j)
            acc = _mm512_fmadd_ps(_mm512_loadu_ps(p + j), kv[j], acc);
        _mm512_storeu_ps(d + x, acc);
    }
    row_inside_avx2(s, k, d, x, x1);
}

// Output rows j = 0 .. n - 1 (n <= 4) of the column pass, output j from the
// row-pass rows rows[j] (kHalf above it) .. rows[j + kTaps - 1] (kHalf below):
// a few at once, so that each row is read from the nearest cache.
__attribute__((target("avx2,fma"))) void columns_avx2(const float* const* rows, int n, const float* k,
                                                      float* const* out, int x0, int x1)
{
    __m256 kv[kHalf + 1];
    for (int j = 0; j <= kHalf; ++j)
        kv[j] = _mm256_set1_ps(k[kHalf + j]);
    int x = x0;
    for (; x + 8 <= x1; x += 8)
        for (int o = 0; o < n; ++o) {
            const float* const* r = rows + o + kHalf;
            __m256 acc = _mm256_fmadd_ps(_mm256_loadu_ps(r[0] + x), kv[0], _mm256_setzero_ps());
            for (int j = 1; j <= kHalf; ++j)
                acc = _mm256_fmadd_ps(_mm256_add_ps(_mm256_loadu_ps(r[j] + x), _mm256_loadu_ps(r[-j] + x)), kv[j],
                                      acc);
            _mm256_storeu_ps(out[o] + x, acc);
        }
    for (; x < x1; ++x)
        for (int o = 0; o < n; ++o) {
            const float* const* r = rows + o + kHalf;
            float acc = std::fmaf(r[0][x], k[kHalf], 0.0f);
            for (int j = 1; j <= kHalf; ++j)
                acc = std::fmaf(r[j][x] + r[-j][x], k[kHalf + j], acc);
            out[o][x] = acc;
        }
}

__attribute__((target("avx512f,avx512vl,avx2,fma"))) void columns_avx512(const float* const* rows, int n,
                                                                         const float* k, float* const* out, int x0,
                                                                         int x1)
{
    __m512 kv[kHalf + 1];
    for (int j = 0; j <= kHalf; ++j)
        kv[j] = _mm512_set1_ps(k[kHalf + j]);
    int x = x0;
    if (n == 4) {
        // Each of the 14 rows loaded once for the four outputs.
        constexpr int kRows = kTaps + 3;
        for (; x + 16 <= x1; x += 16) {
            __m512 v[kRows];
            for (int i = 0; i < kRows; ++i)
                v[i] = _mm512_loadu_ps(rows[i] + x);
            for (int o = 0; o < 4; ++o) {
                const __m512* r = v + o + kHalf;
                __m512 acc = _mm512_fmadd_ps(r[0], kv[0], _mm512_setzero_ps());
                for (int j = 1; j <= kHalf; ++j)
                    acc = _mm512_fmadd_ps(_mm512_add_ps(r[j], r[-j]), kv[j], acc);
                _mm512_storeu_ps(out[o] + x, acc);
            }
        }
    }
    for (; x + 16 <= x1; x += 16)
        for (int o = 0; o < n; ++o) {
            const float* const* r = rows + o + kHalf;
            __m512 acc = _mm512_fmadd_ps(_mm512_loadu_ps(r[0] + x), kv[0], _mm512_setzero_ps());
            for (int j = 1; j <= kHalf; ++j)
                acc = _mm512_fmadd_ps(_mm512_add_ps(_mm512_loadu_ps(r[j] + x), _mm512_loadu_ps(r[-j] + x)), kv[j],
                                      acc);
            _mm512_storeu_ps(out[o] + x, acc);
        }
    columns_avx2(rows, n, k, out, x, x1);
}

// The outputs x0 .. x1 - 1 (at most 8) whose taps reach past an end of the
// row, from a copy of their inputs with the reflections filled in.
__attribute__((target("avx2,fma"))) void row_edges(const float* s, int W, const float* k, float* d, int x0, int x1)
{
    if (x1 <= x0)
        return;
    float in[8 + kTaps - 1], res[8];
    for (int i = 0; i < 8 + kTaps - 1; ++i)
        in[i] = s[reflect101(x0 - kHalf + i, W)];
    __m256 acc = _mm256_setzero_ps();
    for (int j = 0; j < kTaps; ++j)
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(in + j), _mm256_set1_ps(k[j]), acc);
    _mm256_storeu_ps(res, acc);
    std::copy(res, res + (x1 - x0), d + x0);
}

void blur_row_pass(const float* s, int W, const float* k, float* d)
{
    const int lo = std::min(kHalf, W), hi = std::max(lo, W - kHalf);
    row_edges(s, W, k, d, 0, lo);
    if (have_avx512())
        row_inside_avx512(s, k, d, lo, hi);
    else
        row_inside_avx2(s, k, d, lo, hi);
    row_edges(s, W, k, d, hi, W);
}

void blur_columns(const float* const* rows, int n, int W, const float* k, float* const* out)
{
    // Column tiles keep the rows' pieces in the first-level cache across the n outputs.
    constexpr int kTile = 512;
    for (int x0 = 0; x0 < W; x0 += kTile) {
        const int x1 = std::min(W, x0 + kTile);
        if (have_avx512())
            columns_avx512(rows, n, k, out, x0, x1);
        else
            columns_avx2(rows, n, k, out, x0, x1);
    }
}
#pragma GCC diagnostic pop
#endif

#if defined(__x86_64__)
// OpenCvMean's groups of 16 values with the lanes in registers (the same operations).
__attribute__((target("avx2"))) void add_groups_avx2(const float* p, int groups, double* s0, double* s1)
{
    __m256d a = _mm256_loadu_pd(s0), b = _mm256_loadu_pd(s1);
    for (int g = 0; g < groups; ++g, p += 16) {
        a = _mm256_add_pd(a, _mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(p)), _mm256_cvtps_pd(_mm_loadu_ps(p + 8))));
        b = _mm256_add_pd(b,
                          _mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(p + 4)), _mm256_cvtps_pd(_mm_loadu_ps(p + 12))));
    }
    _mm256_storeu_pd(s0, a);
    _mm256_storeu_pd(s1, b);
}
#endif

// cv::mean of float32 data as OpenCV 4 sums it: each call over contiguous
// data (the whole image when it is continuous, else one row) adds groups of
// 16 values into two sets of four double lanes, then the lanes one after the
// other into the total, then the rest four at a time summed in float, then
// one by one. The data may come in pieces; a call ends with end_call().
class OpenCvMean {
public:
    void add(const float* p, int n)
    {
        int x = 0;
        if (pending_ > 0) {
            while (pending_ < 16 && x < n)
                tail_[pending_++] = p[x++];
            if (pending_ < 16)
                return;
            add_group(tail_);
            pending_ = 0;
        }
#if defined(__x86_64__)
        if (have_avx2()) {
            const int groups = (n - x) / 16;
            add_groups_avx2(p + x, groups, s0_, s1_);
            x += 16 * groups;
        }
#endif
        for (; x + 16 <= n; x += 16)
            add_group(p + x);
        while (x < n)
            tail_[pending_++] = p[x++];
    }

    void end_call()
    {
        for (int k = 0; k < 4; ++k)
            total_ += s0_[k] + s1_[k];
        double s = total_;
        int x = 0;
        for (; x + 4 <= pending_; x += 4)
            s += tail_[x] + tail_[x + 1] + tail_[x + 2] + tail_[x + 3];
        for (; x < pending_; ++x)
            s += tail_[x];
        total_ = s;
        std::fill(s0_, s0_ + 4, 0.0);
        std::fill(s1_, s1_ + 4, 0.0);
        pending_ = 0;
    }

    // After the last end_call(), over n values.
    double mean(double n) const { return total_ * (n != 0 ? 1. / n : 0.0); }

private:
    void add_group(const float* a)
    {
        for (int k = 0; k < 4; ++k) {
            s0_[k] += double(a[k]) + double(a[8 + k]);
            s1_[k] += double(a[4 + k]) + double(a[12 + k]);
        }
    }

    double s0_[4] = {0, 0, 0, 0}, s1_[4] = {0, 0, 0, 0};
    float tail_[16] = {};
    int pending_ = 0;
    double total_ = 0.0;
};

bool have_avx2_fma()
{
#if defined(__x86_64__)
    static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
    return yes;
#else
    return false;
#endif
}

cv::Mat check_image(int W, int H, unsigned seed)
{
    cv::Mat m(H, W, CV_32F);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0.0, 1.0);
    return m;
}

void blur_whole(const cv::Mat& f, cv::Mat& out);

// Both reproductions are of OpenCV's internals: checked once against
// OpenCV itself, on sizes that reach every vector and tail case.
bool own_blur_matches_opencv()
{
    static const bool ok = [] {
        if (!have_avx2_fma())
            return false;
        for (const cv::Size s : {cv::Size(45, 13), cv::Size(2, 2), cv::Size(7, 3), cv::Size(16, 11),
                                 cv::Size(131, 29)}) {
            const cv::Mat f = check_image(s.width, s.height, unsigned(s.area()));
            cv::Mat want, got;
            cv::GaussianBlur(f, want, cv::Size(0, 0), kBlurSigma, kBlurSigma, kBorder);
            blur_whole(f, got);
            if (std::memcmp(want.data, got.data, want.total() * sizeof(float)) != 0)
                return false;
        }
        return true;
    }();
    return ok;
}

double opencv_mean(const cv::Mat& m)
{
    OpenCvMean acc;
    if (m.isContinuous()) {
        acc.add(m.ptr<float>(), int(m.total()));
        acc.end_call();
    } else {
        for (int y = 0; y < m.rows; ++y) {
            acc.add(m.ptr<float>(y), m.cols);
            acc.end_call();
        }
    }
    return acc.mean(double(m.total()));
}

bool own_mean_matches_opencv()
{
    static const bool ok = [] {
        const cv::Mat f = check_image(203, 9, 3);
        for (const cv::Mat& m : {f, cv::Mat(f(cv::Rect(3, 1, 190, 7))), cv::Mat(f(cv::Rect(0, 2, 203, 5)))}) {
            const double want = cv::mean(m)[0];
            const double got = opencv_mean(m);
            if (std::memcmp(&want, &got, sizeof want) != 0)
                return false;
        }
        return true;
    }();
    return ok;
}

// Rows of the frame being scored: either a float image's own rows, or rows
// converted from the stored samples (or made by the source) into a ring as
// the sweep first reaches them (which also feeds the mean, in order).
struct RowFeed {
    const cv::Mat* image = nullptr;
    const sources::StoredGray* stored = nullptr;
    sources::GrayRows* made = nullptr;
    int x0 = 0, y0 = 0, W = 0;
    float* ring = nullptr;  // 16 rows of `stride` floats
    std::size_t stride = 0;
    int next = 0, rows = 0;
    bool continuous = true;
    static constexpr int kAhead = 4;
    OpenCvMean* mean = nullptr;

    const float* row(int r)
    {
        if (image)
            return image->ptr<float>(r);
        while (next <= r) {
            float* d = ring + std::size_t(next & 15) * stride;
            if (made) {
                made->row(y0 + next, x0, W, d);
                mean->add(d, W);
                if (!continuous)
                    mean->end_call();
                ++next;
                continue;
            }
            // The recording's bytes come from memory: ask for a later row's early.
            if (next + kAhead < rows) {
                const std::uint8_t* a = stored->data + std::size_t(y0 + next + kAhead) * stored->row_bytes
                                        + std::size_t(x0) * stored->bytes_per_sample;
                const std::size_t n = std::size_t(W) * stored->bytes_per_sample;
                for (std::size_t o = 0; o < n; o += 64)
                    __builtin_prefetch(a + o);
            }
            stored->convert_row(y0 + next, x0, W, d);
            mean->add(d, W);
            if (!continuous)
                mean->end_call();
            ++next;
        }
        return ring + std::size_t(r & 15) * stride;
    }
};

// The three Laplacian moments of a frame (at least 2 x 2) in one sweep of
// rows, each source row read or converted once and its blur computed once;
// the rows live in small rings, so nothing of frame size is made.
#if defined(__x86_64__)
void sweep(RowFeed& feed, int H, Buffers& t, Moments& sharp, Moments& fine, Moments& smooth)
{
    const int W = feed.W;
    const std::size_t stride = (std::size_t(W) + 15) / 16 * 16;
    // 16 converted rows, 16 row-pass rows, 8 blurred rows.
    t.a.create(1, int(stride * 40), CV_32F);
    float* base = t.a.ptr<float>();
    if (!feed.image) {
        feed.ring = base;
        feed.stride = stride;
    }
    float* hring = base + 16 * stride;
    float* bring = base + 32 * stride;
    auto hrow = [&](int r) { return hring + std::size_t(r & 15) * stride; };
    auto brow = [&](int r) { return bring + std::size_t(r & 7) * stride; };
    const float* k = blur_taps();
    int hnext = 0, bnext = 0;
    const float* rows[kTaps + 3];
    float* outs[4];
    for (int y = 0; y < H; ++y) {
        if (bnext <= std::min(H - 1, y + 1)) {
            // Four blurred rows at a time: 14 row-pass rows read for four outputs.
            const int n = std::min(4, H - bnext);
            for (; hnext <= std::min(H - 1, bnext + n - 1 + kHalf); ++hnext)
                blur_row_pass(feed.row(hnext), W, k, hrow(hnext));
            for (int j = 0; j < n + kTaps - 1; ++j)
                rows[j] = hrow(reflect101(bnext + j - kHalf, H));
            for (int o = 0; o < n; ++o)
                outs[o] = brow(bnext + o);
            blur_columns(rows, n, W, k, outs);
            bnext += n;
        }
        const int u = reflect101(y - 1, H), d = reflect101(y + 1, H);
        laplacian_moments(brow(u), brow(y), brow(d), feed.row(u), feed.row(y), feed.row(d), W, sharp, fine,
                          smooth);
    }
}

void blur_whole(const cv::Mat& f, cv::Mat& out)
{
    const int H = f.rows, W = f.cols;
    out.create(H, W, CV_32F);
    cv::Mat h(H, W, CV_32F);
    const float* k = blur_taps();
    for (int y = 0; y < H; ++y)
        blur_row_pass(f.ptr<float>(y), W, k, h.ptr<float>(y));
    // Four output rows at a time, as the sweep computes them.
    const float* rows[kTaps + 3];
    float* outs[4];
    for (int y = 0; y < H; y += 4) {
        const int n = std::min(4, H - y);
        for (int j = 0; j < n + kTaps - 1; ++j)
            rows[j] = h.ptr<float>(reflect101(y + j - kHalf, H));
        for (int o = 0; o < n; ++o)
            outs[o] = out.ptr<float>(y + o);
        blur_columns(rows, n, W, k, outs);
    }
}
#else
void sweep(RowFeed&, int, Buffers&, Moments&, Moments&, Moments&) {}
void blur_whole(const cv::Mat&, cv::Mat&) {}
#endif

std::pair<double, double> finish(const Moments& sharp, const Moments& fine, const Moments& smooth, double m)
{
    return {sharp.variance() / (m * m + 1e-12), fine.variance() / (smooth.variance() + 1e-12)};
}

// Laplacian scores of a float32 grey image (or view) of at least 2 x 2.
std::pair<double, double> scores_swept(const cv::Mat& gray, Buffers& t)
{
    RowFeed feed;
    feed.image = &gray;
    feed.W = gray.cols;
    Moments sharp, fine, smooth;
    sweep(feed, gray.rows, t, sharp, fine, smooth);
    return finish(sharp, fine, smooth, cv::mean(gray)[0]);
}

// The same from the stored samples of a frame (or the rows its source
// makes), on the rectangle r.
std::pair<double, double> scores_stored(const sources::StoredGray* g, sources::GrayRows* made, const cv::Rect& r,
                                        int frame_width, Buffers& t)
{
    OpenCvMean mean;
    RowFeed feed;
    feed.stored = g;
    feed.made = made;
    feed.x0 = r.x;
    feed.y0 = r.y;
    feed.W = r.width;
    feed.rows = r.height;
    // A region narrower than the frame is a view with gaps between its rows.
    feed.continuous = r.width == frame_width;
    feed.mean = &mean;
    Moments sharp, fine, smooth;
    sweep(feed, r.height, t, sharp, fine, smooth);
    // Rows not yet converted: the last ones a sweep does not read again.
    feed.row(r.height - 1);
    if (feed.continuous)
        mean.end_call();
    return finish(sharp, fine, smooth, mean.mean(double(r.area())));
}
}  // namespace

namespace {

std::pair<double, double> scores_with(const cv::Mat& gray, const std::string& method, Buffers& t)
{
    // The blur of the two scores is one and the same for float32 frames.
    if (gray.depth() != CV_32F)
        return {quality_score(gray, method), noise_ratio(gray)};
    // One column: the whole-frame blur has no horizontal kernel then, a strip's does.
    if (method == "laplacia" && gray.channels() == 1 && gray.cols > 1 && gray.rows > 1
        && own_blur_matches_opencv())
        return scores_swept(gray, t);
    if (method == "laplacia" && gray.channels() == 1 && gray.cols > 1 && gray.rows > 0)
        return scores_in_strips(gray, t);
    blur_into(gray, t.blurred);
    return {score_blurred(gray, t.blurred, method, t), ratio_blurred(gray, t.blurred, t)};
}

}  // namespace

double quality_score(const cv::Mat& gray, const std::string& method)
{
    Buffers t;
    blur_into(gray, t.blurred);
    return score_blurred(gray, t.blurred, method, t);
}

double noise_ratio(const cv::Mat& gray)
{
    const cv::Mat f = as_f32(gray);
    Buffers t;
    blur_into(f, t.blurred);
    return ratio_blurred(f, t.blurred, t);
}

std::pair<double, double> frame_scores(const cv::Mat& gray, const std::string& method)
{
    Buffers t;
    return scores_with(gray, method, t);
}

std::optional<FrameScores> compute_qualities(const sources::FrameSource& ser,
                                             const std::optional<RegionRect>& roi,
                                             const std::string& method,
                                             const ProgressFn& progress,
                                             const CancelToken& cancel)
{
    const int n = ser.n_frames;
    std::optional<cv::Rect> rect;
    if (roi) {
        cv::Rect r = cv::Rect(roi->x0, roi->y0, roi->width(), roi->height())
                     & cv::Rect(0, 0, ser.width, ser.height);
        if (!r.empty())
            rect = r;
    }

    const cv::Rect whole = rect.value_or(cv::Rect(0, 0, ser.width, ser.height));
    // Frames stored as plain grey samples are scored from them, row by row.
    const bool from_stored = method == "laplacia" && whole.width > 1 && whole.height > 1
                             && own_blur_matches_opencv() && own_mean_matches_opencv();
    BufferPool pool;
    auto one = [&ser, rect, whole, from_stored, method, &pool](const int& i) {
        if (from_stored) {
            const std::optional<sources::StoredGray> g = ser.stored_gray(i);
            const std::unique_ptr<sources::GrayRows> made = g ? nullptr : ser.gray_rows(i);
            if (g || made) {
                std::unique_ptr<Buffers> t = pool.take();
                const std::pair<double, double> r =
                    scores_stored(g ? &*g : nullptr, made.get(), whole, ser.width, *t);
                pool.give(std::move(t));
                return r;
            }
        }
        cv::Mat g = ser.get_gray(i);
        if (rect)
            g = g(*rect & cv::Rect(0, 0, g.cols, g.rows));
        std::unique_ptr<Buffers> t = pool.take();
        const std::pair<double, double> r = scores_with(g, method, *t);
        pool.give(std::move(t));
        return r;
    };

    std::vector<int> items(std::size_t(std::max(0, n)));
    std::iota(items.begin(), items.end(), 0);

    // Counted, so it nests with the caller's own guard.
    CvSingleThreadGuard single_thread;
    FrameScores scores;
    scores.q.reserve(items.size());
    scores.hf.reserve(items.size());
    auto results = iter_parallel(one, std::move(items), default_workers(), cancel);
    int k = 0;
    while (auto r = results.next()) {
        scores.q.push_back(r->first);
        scores.hf.push_back(r->second);
        if (k % 8 == 0)
            report(progress, double(k + 1) / n,
                   "Analizando calidad " + std::to_string(k + 1) + "/" + std::to_string(n));
        ++k;
    }
    if (cancel.is_set() || k < n)
        return std::nullopt;
    return scores;
}

}  // namespace brennic::stacking
