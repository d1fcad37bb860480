#include "stacking/quality.h"

#include "core/cv_threads.h"
#include "sources/pixels.h"
#include "stacking/worker_pool.h"

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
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

}  // namespace

namespace {

std::pair<double, double> scores_with(const cv::Mat& gray, const std::string& method, Buffers& t)
{
    // The blur of the two scores is one and the same for float32 frames.
    if (gray.depth() != CV_32F)
        return {quality_score(gray, method), noise_ratio(gray)};
    // One column: the whole-frame blur has no horizontal kernel then, a strip's does.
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

    BufferPool pool;
    auto one = [&ser, rect, method, &pool](const int& i) {
        cv::Mat g = sources::to_gray(ser.get_frame(i));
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
