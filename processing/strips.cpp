#include "processing/strips.h"

#include "core/cv_threads.h"
#include "geometry/radius_map.h"

#include <opencv2/imgproc.hpp>

#include <immintrin.h>

#include <optional>
#include <vector>

namespace brennic::processing {

namespace {

thread_local Strips* CURRENT = nullptr;

struct Busy {
    bool& flag;
    explicit Busy(bool& f) : flag(f) { flag = true; }
    ~Busy() { flag = false; }
};

// The runner to split with, or null for a whole-image call; a filter whose
// strips give other pixels than the whole image splits on one thread too.
Strips* runner_for(const cv::Mat& src, bool one_thread_too = false)
{
    Strips* s = CURRENT;
    return s && !s->busy() && (one_thread_too || s->threads() > 1) && src.rows >= 2 * Strips::kRows ? s : nullptr;
}

// Whether the row and column passes below give OpenCV's own pixels: on
// AVX2, OpenCV's float filters run one chain of fused multiply-adds per
// pixel, over the taps in order (rows) or over the pairs of taps around the
// centre (columns), one vector of pixels at a time; these passes run the
// same chains four vectors at a time, which is what makes them faster.
bool fast_passes(const cv::Mat& src, int border)
{
    static const bool cpu = cv::checkHardwareSupport(CV_CPU_AVX2) && cv::checkHardwareSupport(CV_CPU_FMA3);
    return cpu && src.type() == CV_32FC1 &&
           (border == cv::BORDER_REFLECT_101 || border == cv::BORDER_REFLECT || border == cv::BORDER_REPLICATE);
}

// d[0, 8 n) = one chain of fused multiply-adds over the ks taps per pixel,
// for n vectors of 8 pixels at once, from the bordered row p.
template <int n>
__attribute__((target("avx2,fma"))) inline void row_chains(const float* p, const float* kx, int ks, float* d)
{
    __m256 s[n];
    for (int i = 0; i < n; ++i)
        s[i] = _mm256_setzero_ps();
    for (int j = 0; j < ks; ++j, ++p) {
        const __m256 f = _mm256_set1_ps(kx[j]);
        for (int i = 0; i < n; ++i)
            s[i] = _mm256_fmadd_ps(_mm256_loadu_ps(p + 8 * i), f, s[i]);
    }
    for (int i = 0; i < n; ++i)
        _mm256_storeu_ps(d + 8 * i, s[i]);
}

// Rows of dst = the horizontal pass of the kernel k over the same rows of
// src (a view; its columns are the whole image's). The last width % 8
// columns, which OpenCV filters one by one, are left to OpenCV.
__attribute__((target("avx2,fma"))) void row_pass(const cv::Mat& src, cv::Mat& dst, const cv::Mat& k, int border)
{
    const int W = src.cols, ks = k.rows, a = ks / 2;
    const float* kx = k.ptr<float>();
    std::vector<float> buf(static_cast<std::size_t>(W + 2 * a));
    std::vector<int> from(buf.size());
    for (int i = 0; i < W + 2 * a; ++i)
        from[static_cast<std::size_t>(i)] = cv::borderInterpolate(i - a, W, border);
    const int nv = W / 8 * 8;
    for (int y = 0; y < src.rows; ++y) {
        const float* s = src.ptr<float>(y);
        for (std::size_t i = 0; i < buf.size(); ++i)
            buf[i] = s[from[i]];
        float* d = dst.ptr<float>(y);
        int x = 0;
        // Eight chains at once keep both multiply-add units busy.
        for (; x + 64 <= nv; x += 64)
            row_chains<8>(buf.data() + x, kx, ks, d + x);
        for (; x + 32 <= nv; x += 32)
            row_chains<4>(buf.data() + x, kx, ks, d + x);
        for (; x < nv; x += 8)
            row_chains<1>(buf.data() + x, kx, ks, d + x);
    }
    if (nv < W) {
        const cv::Mat one = (cv::Mat_<float>(1, 1) << 1.0f);
        cv::Mat o = dst.colRange(nv, W);
        cv::sepFilter2D(src.colRange(nv, W), o, -1, k, one, cv::Point(-1, -1), 0.0, border);
    }
}

// Columns [x0, x1) (x1 - x0 a multiple of 8) of rows [y0, y1) of dst = the
// vertical pass of the symmetric kernel k over src, a whole image. As
// OpenCV's float column filter on AVX2 runs it: the centre tap times its
// weight, then per pair of taps one add and one fused multiply-add; here
// four vectors at a time, over columns narrow enough to stay in cache.
__attribute__((target("avx2,fma"))) void column_pass(const cv::Mat& src, cv::Mat& dst, const cv::Mat& k, int y0,
                                                     int y1, int x0, int x1, int border)
{
    const int H = src.rows, a = k.rows / 2;
    const float* ky = k.ptr<float>() + a;
    std::vector<const float*> rows(static_cast<std::size_t>(k.rows));
    for (int y = y0; y < y1; ++y) {
        for (int j = -a; j <= a; ++j) {
            const int yj = y + j;
            rows[static_cast<std::size_t>(j + a)] =
                src.ptr<float>(yj >= 0 && yj < H ? yj : cv::borderInterpolate(yj, H, border));
        }
        const float* const* R = rows.data() + a;
        float* d = dst.ptr<float>(y);
        const __m256 f0 = _mm256_set1_ps(ky[0]);
        int x = x0;
        for (; x + 32 <= x1; x += 32) {
            __m256 s0 = _mm256_mul_ps(_mm256_loadu_ps(R[0] + x), f0);
            __m256 s1 = _mm256_mul_ps(_mm256_loadu_ps(R[0] + x + 8), f0);
            __m256 s2 = _mm256_mul_ps(_mm256_loadu_ps(R[0] + x + 16), f0);
            __m256 s3 = _mm256_mul_ps(_mm256_loadu_ps(R[0] + x + 24), f0);
            for (int j = 1; j <= a; ++j) {
                const __m256 f = _mm256_set1_ps(ky[j]);
                const float* p = R[j] + x;
                const float* q = R[-j] + x;
                s0 = _mm256_fmadd_ps(_mm256_add_ps(_mm256_loadu_ps(p), _mm256_loadu_ps(q)), f, s0);
                s1 = _mm256_fmadd_ps(_mm256_add_ps(_mm256_loadu_ps(p + 8), _mm256_loadu_ps(q + 8)), f, s1);
                s2 = _mm256_fmadd_ps(_mm256_add_ps(_mm256_loadu_ps(p + 16), _mm256_loadu_ps(q + 16)), f, s2);
                s3 = _mm256_fmadd_ps(_mm256_add_ps(_mm256_loadu_ps(p + 24), _mm256_loadu_ps(q + 24)), f, s3);
            }
            _mm256_storeu_ps(d + x, s0);
            _mm256_storeu_ps(d + x + 8, s1);
            _mm256_storeu_ps(d + x + 16, s2);
            _mm256_storeu_ps(d + x + 24, s3);
        }
        for (; x < x1; x += 8) {
            __m256 s0 = _mm256_mul_ps(_mm256_loadu_ps(R[0] + x), f0);
            for (int j = 1; j <= a; ++j)
                s0 = _mm256_fmadd_ps(_mm256_add_ps(_mm256_loadu_ps(R[j] + x), _mm256_loadu_ps(R[-j] + x)),
                                     _mm256_set1_ps(ky[j]), s0);
            _mm256_storeu_ps(d + x, s0);
        }
    }
}

}  // namespace

void Strips::rows(int rows, const std::function<void(int, int)>& fn, int height)
{
    const Busy busy(busy_);
    const int n = (rows + height - 1) / height;
    pf_.run(n, [&](int i, int) {
        // A strip's own temporaries are small and many: not for the pool.
        const PoolUse use(nullptr);
        fn(i * height, std::min(rows, (i + 1) * height));
    });
}

cv::Mat Strips::filter(const cv::Mat& src, int halo, int out_type, const std::function<cv::Mat(const cv::Mat&)>& fn)
{
    cv::Mat out(src.size(), out_type);
    rows(src.rows, [&](int y0, int y1) {
        const int a = std::max(0, y0 - halo), b = std::min(src.rows, y1 + halo);
        const cv::Mat part = fn(src.rowRange(a, b));
        part.rowRange(y0 - a, y1 - a).copyTo(out.rowRange(y0, y1));
    });
    return out;
}

cv::Mat Strips::scratch(cv::Size size, int type)
{
    const std::size_t need = static_cast<std::size_t>(size.area()) * CV_ELEM_SIZE(type);
    if (scratch_.empty() || scratch_.total() < need)
        scratch_.create(1, static_cast<int>(need), CV_8U);
    return cv::Mat(size, type, scratch_.data);
}

Strips* current_strips() { return CURRENT; }

StripScope::StripScope(Strips& s) : prev_(CURRENT), use_(&s.pool()) { CURRENT = &s; }
StripScope::~StripScope() { CURRENT = prev_; }

void split_rows(int rows, const std::function<void(int, int)>& fn, int height)
{
    Strips* s = CURRENT;
    if (s && !s->busy() && s->threads() > 1)
        s->rows(rows, fn, height);
    else
        fn(0, rows);
}

void filter_rows(const cv::Mat& src, cv::Mat& dst, int type,
                 const std::function<void(const cv::Mat&, cv::Mat&)>& fn)
{
    Strips* st = runner_for(src);
    if (!st) {
        fn(src, dst);
        return;
    }
    cv::Mat out(src.size(), type);
    st->rows(src.rows, [&](int y0, int y1) {
        cv::Mat o = out.rowRange(y0, y1);
        fn(src.rowRange(y0, y1), o);
    });
    dst = out;
}

void row_views(int rows, const std::function<void(int, int)>& fn)
{
    Strips* s = CURRENT;
    if (s && !s->busy())
        s->rows(rows, fn);
    else
        fn(0, rows);
}

void strip_resize(const cv::Mat& src, cv::Mat& dst, cv::Size dsize, double fx, double fy, int interpolation)
{
    Strips* s = CURRENT;
    std::optional<CvThreadsHere> here;
    if (s && !s->busy() && s->threads() > 1)
        here.emplace(s->threads());
    cv::resize(src, dst, dsize, fx, fy, interpolation);
}

num::KeyGroups strip_key_groups(std::span<const int> keys, std::span<const float> values, int groups)
{
    return num::KeyGroups(keys, values, groups, 32, [](int parts, const std::function<void(int)>& fn) {
        split_rows(parts, [&](int p0, int p1) {
            for (int p = p0; p < p1; ++p)
                fn(p);
        }, 1);
    });
}

cv::Mat strip_radius_map(int rows, int cols, double cx, double cy)
{
    return geometry::radius_map(rows, cols, cx, cy,
                                [](int n, const std::function<void(int, int)>& fn) { split_rows(n, fn); });
}

void gaussian_blur(const cv::Mat& src, cv::Mat& dst, double sigma, int border)
{
    Strips* st = runner_for(src);
    if (!st) {
        cv::GaussianBlur(src, dst, cv::Size(0, 0), sigma, sigma, border);
        return;
    }
    // OpenCV's own kernel for float images.
    const int ksize = cvRound(sigma * 4 * 2 + 1) | 1;
    const cv::Mat k = cv::getGaussianKernel(ksize, sigma, CV_32F);
    cv::Mat out(src.size(), src.type());
    // Short kernels by strips, each with the rows its kernel reaches; from
    // 17 taps on, the strips' repeated rows cost more than a pass apart.
    if (ksize <= 15) {
        st->rows(src.rows, [&](int y0, int y1) {
            cv::Mat o = out.rowRange(y0, y1);
            cv::GaussianBlur(src.rowRange(y0, y1), o, cv::Size(0, 0), sigma, sigma, border);
        });
    } else {
        // Longer kernels: the row pass and the column pass one after the
        // other, so no strip repeats the row pass of its neighbours' rows;
        // the column pass by tiles narrow enough that the rows it reads
        // stay in cache.
        const cv::Mat one = (cv::Mat_<float>(1, 1) << 1.0f);
        cv::Mat h = st->scratch(src.size(), src.type());
        const bool fast = fast_passes(src, border);
        st->rows(src.rows, [&](int y0, int y1) {
            cv::Mat o = h.rowRange(y0, y1);
            if (fast)
                row_pass(src.rowRange(y0, y1), o, k, border);
            else
                cv::sepFilter2D(src.rowRange(y0, y1), o, -1, k, one, cv::Point(-1, -1), 0.0, border);
        });
        constexpr int tile_w = 256, tile_h = 256;
        const int nx = (src.cols + tile_w - 1) / tile_w, ny = (src.rows + tile_h - 1) / tile_h;
        st->rows(nx * ny, [&](int t0, int t1) {
            for (int t = t0; t < t1; ++t) {
                const cv::Range ys(t / nx * tile_h, std::min(src.rows, (t / nx + 1) * tile_h));
                const cv::Range xs(t % nx * tile_w, std::min(src.cols, (t % nx + 1) * tile_w));
                // The last width % 8 columns, which OpenCV filters one by
                // one, are left to OpenCV.
                const int xv = fast ? std::min(xs.end, src.cols / 8 * 8) : xs.start;
                if (xv > xs.start)
                    column_pass(h, out, k, ys.start, ys.end, xs.start, xv, border);
                if (xv < xs.end) {
                    cv::Mat o = out(ys, cv::Range(xv, xs.end));
                    cv::sepFilter2D(h(ys, cv::Range(xv, xs.end)), o, -1, one, k, cv::Point(-1, -1), 0.0, border);
                }
            }
        }, 1);
    }
    dst = out;
}

void box_filter(const cv::Mat& src, cv::Mat& dst, int r, int border)
{
    const cv::Size ks(2 * r + 1, 2 * r + 1);
    // OpenCV's box filter runs its column sums down from the first row it
    // filters, so their rounding depends on where a call starts. Inside a
    // pipeline call the fixed strips run even on one thread, so that every
    // thread count starts its sums at the same rows.
    Strips* st = runner_for(src, true);
    if (!st) {
        cv::boxFilter(src, dst, -1, ks, cv::Point(-1, -1), true, border);
        return;
    }
    // dst's own pixels are reused when they fit and are not src's.
    const bool reuse = dst.size() == src.size() && dst.type() == src.type() && dst.isContinuous() &&
                       dst.data != src.data;
    cv::Mat out = reuse ? dst : cv::Mat(src.size(), src.type());
    st->rows(src.rows, [&](int y0, int y1) {
        cv::Mat o = out.rowRange(y0, y1);
        cv::boxFilter(src.rowRange(y0, y1), o, -1, ks, cv::Point(-1, -1), true, border);
    });
    dst = out;
}

}  // namespace brennic::processing
