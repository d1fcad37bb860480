/*
 * Splits a plane into a smooth base that still follows strong edges, and estimates pixel noise.
 * The base comes from a local line a * I + b: _box supplies the means of the values and of their
 * squares, these give the variance, and its size against eps decides how closely the line follows
 * the input. noise_sigma stands apart and works on what a small blur removes. Nothing is kept
 * between calls.
 */
#include "processing/guided.h"

#include "core/numeric.h"
#include "processing/pixel_ops.h"
#include "processing/strips.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace brennic::processing {

cv::Mat _box(const cv::Mat& a, int r)
{
    cv::Mat out;
    box_filter(a, out, r, cv::BORDER_REFLECT);
    return out;
}

cv::Mat guided_base(const cv::Mat& I, double r, double eps, int max_side)
{
    const int H = I.rows, W = I.cols;
    // Capped at 1, so a plane is reduced but never enlarged: a long side of 2800 with max_side
    // 1400 gives s = 0.5, while 1000 gives s = 1 and skips both resizes.
    const double s = std::min(1.0, static_cast<double>(max_side) / std::max(H, W));
    cv::Mat I32;
    if (I.depth() == CV_32F)
        I32 = I;
    else
        I32 = [&] { cv::Mat f; I.convertTo(f, CV_32F); return f; }();
    // With s at 1 this is a second header on the same pixels, possibly the caller's, so small must
    // stay read only.
    cv::Mat small = I32;
    if (s < 1.0)
        strip_resize(I32, small, cv::Size(), s, s, cv::INTER_AREA);
    // At radius 0 the mean would be the pixel itself and the variance 0, so the base would smooth
    // nothing.
    const int rs = std::max(1, static_cast<int>(num::round_half_even(r * s)));
    // The element-wise steps between the boxes fused per strip, each value
    // through the same operations in their order.
    const int sn = small.cols * small.channels();
    cv::Mat sq(small.size(), small.type());
    split_rows(small.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* p = small.ptr<float>(y);
            float* q = sq.ptr<float>(y);
            for (int x = 0; x < sn; ++x)
                q[x] = p[x] * p[x];
        }
    });
    const cv::Mat m = _box(small, rs);
    const cv::Mat v = _box(sq, rs);
    sq.release();
    const auto feps = static_cast<float>(eps);
    cv::Mat a(small.size(), small.type()), b(small.size(), small.type());
    split_rows(small.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* pm = m.ptr<float>(y);
            const float* pv = v.ptr<float>(y);
            float* pa = a.ptr<float>(y);
            float* pb = b.ptr<float>(y);
            for (int x = 0; x < sn; ++x) {
                const float mm = pm[x] * pm[x];
                const float d = pv[x] - mm;
                // cv::max(d, 0): a NaN gives 0.
                const float vv = d > 0.0f ? d : 0.0f;
                // Variance 0.09 with eps 0.01 gives a = 0.9, close to the input; variance 0 gives
                // a = 0 and b = the mean. eps must be above 0, or a constant window would divide 0
                // by 0.
                pa[x] = vv / (vv + feps);
                const float am = pa[x] * pm[x];
                pb[x] = pm[x] - am;
            }
        }
    });
    // Neighbouring windows have different lines; averaging their coefficients keeps the base from
    // jumping between pixels.
    cv::Mat A = _box(a, rs);
    cv::Mat B = _box(b, rs);
    if (s < 1.0) {
        cv::Mat Au, Bu;
        // The coefficients are enlarged, not the finished base, so fine edges still come from the
        // full-size I32.
        strip_resize(A, Au, cv::Size(W, H), 0, 0, cv::INTER_LINEAR);
        strip_resize(B, Bu, cv::Size(W, H), 0, 0, cv::INTER_LINEAR);
        A = Au;
        B = Bu;
    }
    // A * I, then + B, per strip.
    cv::Mat out(H, W, A.type());
    const int n = W * A.channels();
    split_rows(H, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* pa = A.ptr<float>(y);
            const float* pi = I32.ptr<float>(y);
            const float* pb = B.ptr<float>(y);
            float* po = out.ptr<float>(y);
            for (int x = 0; x < n; ++x) {
                const float ai = pa[x] * pi[x];
                po[x] = ai + pb[x];
            }
        }
    });
    return out;
}

double noise_sigma(const cv::Mat& g, const cv::Mat& mask)
{
    cv::Mat f;
    if (g.depth() == CV_32F && g.isContinuous())
        f = g;
    else {
        g.convertTo(f, CV_32F);
        if (!f.isContinuous())
            f = f.clone();
    }
    cv::Mat blur;
    gaussian_blur(f, blur, 1.0);
    cv::Mat hp(f.size(), f.type());
    const int n = f.cols * f.channels();
    split_rows(f.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* a = f.ptr<float>(y);
            const float* b = blur.ptr<float>(y);
            float* h = hp.ptr<float>(y);
            for (int x = 0; x < n; ++x)
                h[x] = std::abs(a[x] - b[x]);
        }
    });
    std::vector<float> sample;
    const bool masked = !mask.empty() && cv::countNonZero(mask) > 100;
    if (masked) {
        // Every third masked pixel in row order: each strip of rows knows
        // from the counts before it where its picks start and land.
        constexpr int kRows = Strips::kRows;
        const int strips = (hp.rows + kRows - 1) / kRows;
        std::vector<std::size_t> before(static_cast<std::size_t>(strips) + 1, 0);
        split_rows(strips, [&](int s0, int s1) {
            for (int s = s0; s < s1; ++s)
                before[static_cast<std::size_t>(s) + 1] = static_cast<std::size_t>(
                    cv::countNonZero(mask.rowRange(s * kRows, std::min(hp.rows, (s + 1) * kRows))));
        });
        // Must run between the two parallel passes. Strip counts of 4 and 5 become 0, 4, 9: strip
        // 0 picks k = 0 and 3, strip 1 starts at k = 4 and picks 6 into sample[2]. No two strips
        // write the same slot.
        for (std::size_t s = 1; s < before.size(); ++s)
            before[s] += before[s - 1];
        sample.resize((before.back() + 2) / 3);
        split_rows(strips, [&](int s0, int s1) {
            for (int s = s0; s < s1; ++s) {
                std::size_t k = before[static_cast<std::size_t>(s)];
                for (int y = s * kRows; y < std::min(hp.rows, (s + 1) * kRows); ++y) {
                    const float* h = hp.ptr<float>(y);
                    const unsigned char* m = mask.ptr<unsigned char>(y);
                    for (int x = 0; x < hp.cols; ++x)
                        if (m[x]) {
                            if (k % 3 == 0)
                                sample[k / 3] = h[x];
                            ++k;
                        }
                }
            }
        });
    } else {
        for (int y = 0; y < hp.rows; y += 3) {
            const float* h = hp.ptr<float>(y);
            sample.insert(sample.end(), h, h + hp.cols);
        }
    }
    // The median of |x| for Gaussian noise is 0.6745 sigma, hence the division. A median of 0.001
    // returns about 0.00237.
    return static_cast<double>(num::median_f32(std::move(sample))) / 0.6745 * 1.6;
}

}  // namespace brennic::processing
