/*
 * Works on interleaved B, G, R pixels in two independent ways. The white balance compares channel
 * medians over a thinned sample of the bright pixels. The noise filter divides each channel by the
 * luminance, smooths that ratio with a guided filter steered by the log of the luminance, and
 * multiplies the luminance back, so fine brightness detail survives. Percentiles are taken on
 * every fourth row and column to keep them cheap.
 */
#include "processing/colour.h"

#include "core/numeric.h"
#include "processing/guided.h"
#include "processing/pixel_ops.h"
#include "sources/pixels.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace brennic::processing {

namespace {

// Expects float32 samples, any number of channels. Sizes round up, so 10 rows give 3: rows 0, 4
// and 8.
cv::Mat every4(const cv::Mat& m)
{
    const int nch = m.channels();
    cv::Mat out((m.rows + 3) / 4, (m.cols + 3) / 4, m.type());
    for (int y = 0; y < out.rows; ++y) {
        const float* s = m.ptr<float>(4 * y);
        float* d = out.ptr<float>(y);
        for (int x = 0; x < out.cols; ++x)
            for (int c = 0; c < nch; ++c)
                d[x * nch + c] = s[4 * x * nch + c];
    }
    return out;
}

}  // namespace

// Medians of 0.2, 0.4 and 0.8 for B, G and R give gains of 2, 1 and 0.5, which bring the outer
// channels to the level of green.
std::array<double, 3> neutral_gains(const cv::Mat& img)
{
    if (img.channels() != 3 || img.empty())
        return {1.0, 1.0, 1.0};
    cv::Mat f;
    img.convertTo(f, CV_32F);
    const cv::Mat sub = every4(f);
    const cv::Mat L = sources::to_gray(sub);
    const double top = num::percentile(L, 99.9);
    double vmax = 0.0;
    // minMaxLoc with more than one channel is not usable here, so the samples are viewed as a
    // single channel; vmax is the maximum over all three.
    cv::minMaxLoc(sub.reshape(1), nullptr, &vmax);
    // Thresholds in float32, as the samples are.
    const auto lo = static_cast<float>(0.1 * top), topf = static_cast<float>(top);
    const float hi_ch = 0.95f * static_cast<float>(vmax);
    std::vector<float> ch[3];
    for (int y = 0; y < sub.rows; ++y) {
        const float* l = L.ptr<float>(y);
        const float* s = sub.ptr<float>(y);
        for (int x = 0; x < sub.cols; ++x) {
            const float b = s[3 * x], g = s[3 * x + 1], r = s[3 * x + 2];
            // Dark sky, the very brightest pixels and those with a channel near the maximum are
            // left out, since a clipped channel would falsify the colour.
            if (l[x] > lo && l[x] < topf && std::max({b, g, r}) < hi_ch) {
                ch[0].push_back(b);
                ch[1].push_back(g);
                ch[2].push_back(r);
            }
        }
    }
    if (ch[0].size() < 100)
        return {1.0, 1.0, 1.0};
    // The floor prevents a division by zero when a channel is black.
    double m[3];
    for (int c = 0; c < 3; ++c)
        m[c] = std::max(static_cast<double>(num::median_f32(std::move(ch[c]))), 1e-6);
    return {std::clamp(m[1] / m[0], 0.05, 8.0), 1.0, std::clamp(m[1] / m[2], 0.05, 8.0)};
}

int chroma_radius(double amount)
{
    // Amounts of 0, 50 and 100 give radii of 1, 3 and 5.
    return std::max(1, static_cast<int>(num::round_half_even(1.0 + 4.0 * amount / 100.0)));
}

cv::Mat chroma_denoise(const cv::Mat& img, double amount)
{
    // The returned header shares the caller's pixels, so writing into the result would change the
    // input.
    if (img.channels() != 3 || amount < 0.5 || img.empty())
        return img;
    cv::Mat f;
    img.convertTo(f, CV_32F);
    if (!f.isContinuous())
        f = f.clone();
    const int r = chroma_radius(amount);
    const cv::Mat L = sources::to_gray(f);
    const double top = std::max(num::percentile(every4(L), 99.9), 1e-6);
    // Added before the logarithm so that black and negative pixels stay finite.
    const auto gfloor = static_cast<float>(0.001 * top);
    cv::Mat guide = L.clone();
    each(guide, [&](float v) { return std::max(v, 0.0f) + gfloor; });
    log_in_place(guide);
    // Mean and variance of the guide are the same for the three channels, so they are computed
    // once, outside the loop.
    const cv::Mat m_g = _box(guide, r);
    cv::Mat gg = guide.clone();
    each(gg, [](float v) { return v * v; });
    cv::Mat var_g = _box(gg, r);
    // Rounding can push the variance of a flat area slightly below zero; it is held at zero to
    // keep the later divisor positive.
    each2(var_g, m_g, [](float v, float m) { return std::max(v - m * m, 0.0f); });
    const float eps = 0.0004f;
    const auto lfloor = static_cast<float>(0.0001 * top);
    cv::Mat Ls = L.clone();
    // The floored luminance is used only as a divisor. The final product takes the unfloored L, so
    // a pixel with zero luminance comes out black.
    each(Ls, [&](float v) { return std::max(v, lfloor); });
    cv::Mat out(f.size(), CV_32FC3);
    // Planes reused by the three channels; each pass is element-wise in the
    // order the filter reads, rows split over the pipeline's strips.
    const cv::Size sz = f.size();
    // m_c and cov are overwritten with the filter coefficients in each pass, so no step may read
    // them as mean or covariance after that.
    cv::Mat c(sz, CV_32F), t(sz, CV_32F), m_c, cov, A, B;
    auto rows = [&](const std::function<void(int, int)>& fn) {
        // Without a runner the whole height is done in one call on the current thread.
        if (Strips* st = element_runner())
            st->rows(sz.height, fn);
        else
            fn(0, sz.height);
    };
    for (int ch = 0; ch < 3; ++ch) {
        rows([&](int y0, int y1) {
            for (int y = y0; y < y1; ++y) {
                const float* src = f.ptr<float>(y);
                const float* l = Ls.ptr<float>(y);
                float* pc = c.ptr<float>(y);
                for (int x = 0; x < sz.width; ++x)
                    pc[x] = src[3 * x + ch] / l[x];
            }
        });
        box_filter(c, m_c, r, cv::BORDER_REFLECT);
        rows([&](int y0, int y1) {
            for (int y = y0; y < y1; ++y) {
                const float* g = guide.ptr<float>(y);
                const float* pc = c.ptr<float>(y);
                float* pt = t.ptr<float>(y);
                for (int x = 0; x < sz.width; ++x)
                    pt[x] = g[x] * pc[x];
            }
        });
        box_filter(t, cov, r, cv::BORDER_REFLECT);
        // cov becomes a, m_c becomes b.
        rows([&](int y0, int y1) {
            for (int y = y0; y < y1; ++y) {
                const float* mg = m_g.ptr<float>(y);
                const float* vg = var_g.ptr<float>(y);
                float* pm = m_c.ptr<float>(y);
                float* pv = cov.ptr<float>(y);
                for (int x = 0; x < sz.width; ++x) {
                    // The local slope of ratio against guide. A guide variance equal to eps halves
                    // it; in flat areas it tends to 0 and the local mean takes over, while across
                    // strong edges it is nearly unchanged. It must be computed before pm is
                    // overwritten below.
                    const float av = (pv[x] - mg[x] * pm[x]) / (vg[x] + eps);
                    pv[x] = av;
                    pm[x] = pm[x] - av * mg[x];
                }
            }
        });
        // Averaging the coefficients of the overlapping windows avoids visible seams between
        // neighbouring fits.
        box_filter(cov, A, r, cv::BORDER_REFLECT);
        box_filter(m_c, B, r, cv::BORDER_REFLECT);
        rows([&](int y0, int y1) {
            for (int y = y0; y < y1; ++y) {
                float* o = out.ptr<float>(y);
                const float* pa = A.ptr<float>(y);
                const float* pb = B.ptr<float>(y);
                const float* g = guide.ptr<float>(y);
                const float* l = L.ptr<float>(y);
                for (int x = 0; x < sz.width; ++x)
                    o[3 * x + ch] = std::max(pa[x] * g[x] + pb[x], 0.0f) * l[x];
            }
        });
    }
    return out;
}

}  // namespace brennic::processing
