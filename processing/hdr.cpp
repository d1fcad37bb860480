/*
 * Compresses the brightness range of an image in the log domain and strengthens local detail, then
 * applies the result as one gain per pixel shared by its channels. hdr_tonemap takes the
 * luminance, gets a noise-based floor from hdr_floor, and has guided_base split off the
 * large-scale level of the log plane. That level yields two weights, one for detail and one for
 * the gain, which fade both out near the floor. The last pass joins base, detail and weights, so
 * the planes must be complete before it starts.
 */
#include "processing/hdr.h"

#include "core/numeric.h"
#include "processing/guided.h"
#include "processing/pixel_ops.h"
#include "processing/strip_select.h"
#include "processing/strips.h"
#include "sources/pixels.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

namespace brennic::processing {

namespace {

// Every step-th row and column from (0, 0), as a contiguous copy.
cv::Mat subsample(const cv::Mat& m, int step)
{
    // Rounded up so the last partial step still counts: 5 rows at step 2 give 3, from rows 0, 2
    // and 4.
    cv::Mat out((m.rows + step - 1) / step, (m.cols + step - 1) / step, m.type());
    split_rows(out.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* s = m.ptr<float>(y * step);
            float* d = out.ptr<float>(y);
            for (int x = 0; x < out.cols; ++x)
                d[x] = s[x * step];
        }
    });
    return out;
}

}  // namespace

cv::Mat& _smoothstep_(cv::Mat& x, double a, double b)
{
    const auto fa = static_cast<float>(a);
    const auto inv = static_cast<float>(1.0 / std::max(b - a, 1e-9));
    each(x, [&](float v) { return std::clamp((v - fa) * inv, 0.0f, 1.0f); });
    each(x, [](float t) { return (t * -2.0f + 3.0f) * (t * t); });
    return x;
}

// The result stays above 0 even for a black image, where top is 1e-6 and the floor 2e-10; the
// caller takes its log and divides by it.
double hdr_floor(const cv::Mat& L)
{
    const cv::Mat sub = subsample(L, 2);
    cv::Mat lv;
    gaussian_blur(sub, lv, 3.0);
    const std::array<double, 3> qs{99.9, 25.0, 2.0};
    const std::vector<double> pc = strip_percentiles(lv, qs);
    const double top = std::max(pc[0], 1e-6);
    const auto p25 = static_cast<float>(pc[1]);
    cv::Mat dark = lv <= p25;
    if (cv::countNonZero(dark) < 100)
        return 0.0002 * top;
    const double bg = std::max(pc[2], 0.0);
    // Dark pixels are chosen on the blurred copy but the noise is measured on the unblurred one,
    // since the blur would have removed it. With bg 0.01, sigma 0.002 and top 1 the floor is
    // 0.018.
    return std::max(bg + 4.0 * noise_sigma(sub, dark), 0.0002 * top);
}

// The planes are made and used strip by strip, each value going through the
// steps' operations in their order; exp and log run on the same strips as
// exp_in_place and log_in_place would.
cv::Mat hdr_tonemap(const cv::Mat& img, double amount, double detail, double radius_pct)
{
    const double a = std::clamp(amount / 100.0, 0.0, 1.0) * HDR_MAX_COMP;
    const double d = std::max(detail, 0.0) / 100.0;
    // Hands back img itself, depth unchanged and pixels shared; past this point the result is a
    // new float32 array.
    if ((a < 0.001 && d < 0.001) || img.empty())
        return img;
    const int H = img.rows, W = img.cols;
    Strips* st = element_runner();
    // Without a runner fn gets the full height in one call, so each fn must give the same values
    // however the rows are split.
    auto rows = [&](const std::function<void(int, int)>& fn) {
        if (st)
            st->rows(H, fn);
        else
            fn(0, H);
    };
    cv::Mat src;
    if (img.depth() == CV_32F)
        src = img;
    else
        img.convertTo(src, CV_32F);

    // Luminance, negatives at 0.
    cv::Mat L;
    if (src.channels() == 3) {
        L = sources::to_gray(src);
        each(L, [](float v) { return std::max(v, 0.0f); });
    } else {
        L.create(H, W, CV_32F);
        rows([&](int y0, int y1) {
            for (int y = y0; y < y1; ++y) {
                const float* s = src.ptr<float>(y);
                float* l = L.ptr<float>(y);
                for (int x = 0; x < W; ++x)
                    l[x] = std::max(s[x], 0.0f);
            }
        });
    }
    const double eps = hdr_floor(L);
    const auto feps = static_cast<float>(eps);

    cv::Mat lg(H, W, CV_32F);
    rows([&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* l = L.ptr<float>(y);
            float* g = lg.ptr<float>(y);
            // Adding the floor keeps the log finite at zero luminance, which then lands exactly on
            // lo.
            for (int x = 0; x < W; ++x)
                g[x] = l[x] + feps;
        }
        cv::Mat v = lg.rowRange(y0, y1);
        cv::log(v, v);
    });
    const int r = std::max(2, static_cast<int>(num::round_half_even(radius_pct / 100.0 * std::max(H, W))));
    const cv::Mat base = guided_base(lg, r, HDR_EDGE);
    // The near-peak log level is the fixed point of the compression: a base equal to hi is left
    // where it is.
    const double hi = strip_percentile(subsample(base, 3), 99.9);
    const double lo = std::log(eps);

    // Signal above the floor, then the detail and lift weights.
    cv::Mat dw(H, W, CV_32F), lw(H, W, CV_32F);
    {
        const auto feps_floor = static_cast<float>(0.001 * eps);
        const auto finv = static_cast<float>(1.0 / eps);
        const auto d_a = 0.0f, d_inv = static_cast<float>(1.0 / std::max(std::log(10.0) - 0.0, 1e-9));
        const auto l_a = static_cast<float>(std::log(0.5));
        const auto l_inv = static_cast<float>(1.0 / std::max(std::log(6.0) - std::log(0.5), 1e-9));
        auto step = [](float v, float fa, float inv) {
            const float t = std::clamp((v - fa) * inv, 0.0f, 1.0f);
            return (t * -2.0f + 3.0f) * (t * t);
        };
        rows([&](int y0, int y1) {
            base.rowRange(y0, y1).copyTo(lw.rowRange(y0, y1));
            cv::Mat v = lw.rowRange(y0, y1);
            cv::exp(v, v);
            // Signal in units of the floor, held at 0.001 or more so the log below stays finite.
            // The detail weight rises from 1 to 10 floors, the gain weight from 0.5 to 6.
            each_rows(lw, y0, y1, [&](float e) { return std::max(e - feps, feps_floor) * finv; });
            cv::log(v, v);
            for (int y = y0; y < y1; ++y) {
                float* sp = lw.ptr<float>(y);
                float* dp = dw.ptr<float>(y);
                for (int x = 0; x < W; ++x) {
                    // dw must be filled first, because the next line overwrites the signal in lw
                    // with its own weight.
                    dp[x] = step(sp[x], d_a, d_inv);
                    sp[x] = step(sp[x], l_a, l_inv);
                }
            }
        });
    }

    cv::Mat out;
    gaussian_blur(lg, out, 1.6);
    const auto fd = static_cast<float>(1.5 * d);
    const auto fhi = static_cast<float>(hi);
    const auto fka = static_cast<float>(1.0 - a);
    // Where the floor lands after compression: hi = 0, lo = -8 and a = 0.5 give exp(-4), about
    // 0.018. Subtracting it returns the floor to black, and fscale then brings the level hi back
    // to exp(hi) - eps, its luminance before the floor was added.
    const double floor_out = std::exp(hi + (lo - hi) * (1.0 - a));
    const double white_out = std::exp(hi) - floor_out;
    const auto ffloor = static_cast<float>(floor_out);
    const auto fscale = static_cast<float>((std::exp(hi) - eps) / std::max(white_out, 1e-12));
    const auto lfloor = static_cast<float>(1e-6 * std::max(std::exp(hi), 1e-6));
    cv::Mat res(H, W, src.type());
    const int nc = src.channels();
    rows([&](int y0, int y1) {
        // Detail layer and the compression in the log domain.
        for (int y = y0; y < y1; ++y) {
            float* o = out.ptr<float>(y);
            const float* g = lg.ptr<float>(y);
            const float* w = dw.ptr<float>(y);
            const float* b = base.ptr<float>(y);
            for (int x = 0; x < W; ++x) {
                // out still holds the blurred log here. The fine layer is added back only as far
                // as the signal weight allows, so noise near the floor stays smoothed; detail 100
                // then multiplies the difference from the base by up to 2.5.
                const float l2 = (g[x] - o[x]) * w[x];
                const float o2 = (o[x] + l2) - b[x];
                const float o3 = o2 * (w[x] * fd + 1.0f);
                o[x] = o3 + (b[x] - fhi) * fka + fhi;
            }
        }
        // Back to linear, the gain and its fade, applied.
        cv::Mat v = out.rowRange(y0, y1);
        cv::exp(v, v);
        for (int y = y0; y < y1; ++y) {
            float* o = out.ptr<float>(y);
            const float* l = L.ptr<float>(y);
            const float* w = lw.ptr<float>(y);
            const float* s = src.ptr<float>(y);
            float* q = res.ptr<float>(y);
            for (int x = 0; x < W; ++x) {
                const float m = std::max(o[x] - ffloor, 0.0f) * fscale;
                // The weight fades the gain to 1 near the floor, leaving those pixels unchanged: m
                // = 0.2 over l = 0.05 is a gain of 4, or 2.5 at w = 0.5. lfloor prevents a
                // division by zero.
                const float gain = (std::min(m / std::max(l[x], lfloor), 10000.0f) - 1.0f) * w[x] + 1.0f;
                for (int c = 0; c < nc; ++c)
                    q[x * nc + c] = s[x * nc + c] * gain;
            }
        }
    });
    return res;
}

}  // namespace brennic::processing
