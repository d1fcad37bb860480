#include "processing/hdr.h"

#include "core/numeric.h"
#include "processing/guided.h"
#include "processing/pixel_ops.h"
#include "processing/strips.h"
#include "sources/pixels.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace brennic::processing {

namespace {

// Every step-th row and column from (0, 0), as a contiguous copy.
cv::Mat subsample(const cv::Mat& m, int step)
{
    cv::Mat out((m.rows + step - 1) / step, (m.cols + step - 1) / step, m.type());
    for (int y = 0; y < out.rows; ++y) {
        const float* s = m.ptr<float>(y * step);
        float* d = out.ptr<float>(y);
        for (int x = 0; x < out.cols; ++x)
            d[x] = s[x * step];
    }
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

double hdr_floor(const cv::Mat& L)
{
    const cv::Mat sub = subsample(L, 2);
    cv::Mat lv;
    gaussian_blur(sub, lv, 3.0);
    const std::array<double, 3> qs{99.9, 25.0, 2.0};
    const std::vector<double> pc = num::percentiles(lv, qs);
    const double top = std::max(pc[0], 1e-6);
    const auto p25 = static_cast<float>(pc[1]);
    cv::Mat dark = lv <= p25;
    if (cv::countNonZero(dark) < 100)
        return 0.0002 * top;
    const double bg = std::max(pc[2], 0.0);
    return std::max(bg + 4.0 * noise_sigma(sub, dark), 0.0002 * top);
}

cv::Mat hdr_tonemap(const cv::Mat& img, double amount, double detail, double radius_pct)
{
    const double a = std::clamp(amount / 100.0, 0.0, 1.0) * HDR_MAX_COMP;
    const double d = std::max(detail, 0.0) / 100.0;
    if ((a < 0.001 && d < 0.001) || img.empty())
        return img;
    const int H = img.rows, W = img.cols;

    cv::Mat L = img.channels() == 3 ? sources::to_gray(img) : img.clone();
    each(L, [](float v) { return std::max(v, 0.0f); });
    const double eps = hdr_floor(L);
    const auto feps = static_cast<float>(eps);

    cv::Mat lg = L.clone();
    each(lg, [&](float v) { return v + feps; });
    log_in_place(lg);
    const int r = std::max(2, static_cast<int>(num::round_half_even(radius_pct / 100.0 * std::max(H, W))));
    cv::Mat base = guided_base(lg, r, HDR_EDGE);
    const double hi = num::percentile(subsample(base, 3), 99.9);
    const double lo = std::log(eps);

    cv::Mat S = base.clone();
    exp_in_place(S);
    const auto feps_floor = static_cast<float>(0.001 * eps);
    const auto finv = static_cast<float>(1.0 / eps);
    each(S, [&](float v) { return std::max(v - feps, feps_floor) * finv; });
    log_in_place(S);
    cv::Mat dw = S.clone();
    _smoothstep_(dw, 0.0, std::log(10.0));
    cv::Mat& lw = _smoothstep_(S, std::log(0.5), std::log(6.0));

    cv::Mat out;
    gaussian_blur(lg, out, 1.6);
    each2(lg, out, [](float l, float o) { return l - o; });
    each2(lg, dw, [](float l, float w) { return l * w; });
    each2(out, lg, [](float o, float l) { return o + l; });
    lg.release();
    each2(out, base, [](float o, float b) { return o - b; });
    const auto fd = static_cast<float>(1.5 * d);
    each(dw, [&](float w) { return w * fd + 1.0f; });
    each2(out, dw, [](float o, float g) { return o * g; });
    dw.release();

    const auto fhi = static_cast<float>(hi);
    const auto fka = static_cast<float>(1.0 - a);
    each2(out, base, [&](float o, float b) { return o + (b - fhi) * fka + fhi; });
    base.release();

    const double floor_out = std::exp(hi + (lo - hi) * (1.0 - a));
    const double white_out = std::exp(hi) - floor_out;
    exp_in_place(out);
    const auto ffloor = static_cast<float>(floor_out);
    const auto fscale = static_cast<float>((std::exp(hi) - eps) / std::max(white_out, 1e-12));
    each(out, [&](float v) { return std::max(v - ffloor, 0.0f) * fscale; });

    const auto lfloor = static_cast<float>(1e-6 * std::max(std::exp(hi), 1e-6));
    each2(out, L, [&](float o, float l) { return o / std::max(l, lfloor); });
    L.release();
    each2(out, lw, [](float g, float w) { return (std::min(g, 10000.0f) - 1.0f) * w + 1.0f; });
    lw.release();

    if (img.channels() == 3) {
        cv::Mat res;
        img.convertTo(res, CV_32F);
        mul_gain3(res, out);
        return res;
    }
    cv::Mat res;
    img.convertTo(res, CV_32F);
    each2(res, out, [](float v, float g) { return v * g; });
    return res;
}

}  // namespace brennic::processing
