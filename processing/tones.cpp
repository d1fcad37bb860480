/*
 * Applies the tone controls as a chain of whole-image passes, each taking the result of the one
 * before. The prominence geometry is taken from the luminance before exposure changes it, and used
 * once the black and white points are set. Shadows, highlights and the contrast curve are skipped
 * when their amounts are off, while exposure and the two points run at any amount. The local
 * passes write into new arrays, and each output pixel needs just the pixels at its own position,
 * so rows can be split freely.
 */
#include "processing/tones.h"

#include "processing/filaments.h"
#include "processing/local_contrast.h"
#include "processing/prominence_weight.h"
#include "processing/prominences.h"
#include "processing/strips.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <optional>

namespace brennic::processing {

namespace {

bool on(double v) { return std::abs(v) > AMOUNT_ON; }

// out = L * f, element-wise in float32, as a new array.
cv::Mat scaled(const cv::Mat& L, double f)
{
    const auto ff = static_cast<float>(f);
    cv::Mat out(L.size(), CV_32F);
    split_rows(L.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* s = L.ptr<float>(y);
            float* d = out.ptr<float>(y);
            for (int x = 0; x < L.cols; ++x)
                d[x] = s[x] * ff;
        }
    });
    return out;
}

cv::Mat black_white(const cv::Mat& L, double blacks, double whites)
{
    // Positive blacks put the black point below 0 and so lift dark values. With blacks 50 and
    // whites 50, bp is -0.1 and wp 0.85, so an input of 0 becomes 0.1 / 0.95, about 0.105. For
    // amounts within ±100 the span is at least 0.5; the 0.05 floor guards the division beyond
    // that.
    const double bp = -(blacks / 100.0) * 0.2;
    const double wp = 1.0 - (whites / 100.0) * 0.3;
    const auto fbp = static_cast<float>(bp);
    const auto div = static_cast<float>(std::max(wp - bp, 0.05));
    cv::Mat out(L.size(), CV_32F);
    split_rows(L.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* s = L.ptr<float>(y);
            float* d = out.ptr<float>(y);
            for (int x = 0; x < L.cols; ++x)
                d[x] = (s[x] - fbp) / div;
        }
    });
    return out;
}

// Shadows first, then highlights, both on one guide.
cv::Mat shadows_highlights(const cv::Mat& L, double s_, double h_)
{
    // The guide is clipped to keep both weights within [0, 1]; the pixel values themselves are not
    // clipped.
    cv::Mat clipped = cv::min(cv::max(L, 0.0f), 1.0f), guide;
    gaussian_blur(clipped, guide, 2.0);
    const auto fs = static_cast<float>(s_), fh = static_cast<float>(h_);
    // In full shadow (guide 0), +1 multiplies by 2.5 and -1 by 0.1, so the darkening stops short
    // of zero.
    const float k = s_ > 0 ? 1.5f : 0.9f;
    cv::Mat out(L.size(), CV_32F);
    split_rows(L.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* s = L.ptr<float>(y);
            const float* g = guide.ptr<float>(y);
            float* d = out.ptr<float>(y);
            for (int x = 0; x < L.cols; ++x) {
                float v = s[x];
                if (on(s_)) {
                    const float u = 1.0f - g[x];
                    v = v * (1.0f + k * fs * (u * u * u));
                }
                // The mirror image of the shadows step: it scales the distance to 1 instead of the
                // value. With guide 1 and v 0.8, +1 gives 0.98 and -1 gives 0.62.
                if (on(h_))
                    v = 1.0f - (1.0f - v) * (1.0f - 0.9f * fh * (g[x] * g[x] * g[x]));
                d[x] = v;
            }
        }
    });
    return out;
}

cv::Mat contrast_curve(const cv::Mat& L, double c)
{
    const auto fc = static_cast<float>(c);
    cv::Mat out(L.size(), CV_32F);
    split_rows(L.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* s = L.ptr<float>(y);
            float* d = out.ptr<float>(y);
            for (int x = 0; x < L.cols; ++x) {
                // The curve blends towards a smoothstep that keeps 0, 0.5 and 1 in place: v 0.25
                // with c 0.5 gives about 0.203. It is clamped because the cubic turns back outside
                // [0, 1].
                const float v = std::clamp(s[x], 0.0f, 1.0f);
                d[x] = v + fc * (v * v * (3.0f - 2.0f * v) - v);
            }
        }
    });
    return out;
}

}  // namespace

cv::Mat tone_luminance(const cv::Mat& L_in, const ProcParams& p)
{
    const double exposure = p.require("exposure"), blacks = p.require("blacks"), whites = p.require("whites"),
                 shadows = p.require("shadows"), highlights = p.require("highlights"),
                 contrast = p.require("contrast"), clarity = p.require("clarity"), texture = p.require("texture");
    const double prom_boost = p.get_or("prom_boost", 0.0), prom_detail = p.get_or("prom_detail", 0.0),
                 prom_halo = p.get_or("prom_halo", 0.0);

    if (L_in.empty())
        return L_in;
    cv::Mat L;
    if (L_in.type() == CV_32F)
        L = L_in;
    else
        L_in.convertTo(L, CV_32F);
    const int dim = std::max(L.rows, L.cols);

    // The prominence band comes from the luminance as it enters.
    std::optional<ProminenceGeometry> pw;
    // Tests the signed amounts, so negative ones leave pw empty.
    if (prom_boost > AMOUNT_ON || prom_detail > AMOUNT_ON || prom_halo > AMOUNT_ON)
        pw = prominence_weight(L, p.get_or("prom_gap", 0.5), p.disc);

    // An amount of 50 doubles the light and 100 quadruples it. Even at 0 this makes a new array,
    // after which L no longer shares the caller's pixels.
    L = scaled(L, std::pow(2.0, 2.0 * exposure / 100.0));
    L = black_white(L, blacks, whites);
    L = boost_prominences(L, pw, prom_boost, prom_detail, prom_halo);
    L = boost_filaments(L, p.disc, p.get_or("fil_boost", 0.0), p.get_or("fil_detail", 0.0), p.cover);

    const double s_ = shadows / 100.0, h_ = highlights / 100.0;
    if (on(s_) || on(h_))
        L = shadows_highlights(L, s_, h_);
    const double c = contrast / 100.0;
    if (on(c))
        L = contrast_curve(L, c);

    // Sizes follow the longer side: 4000 pixels give 60 for clarity and 6 for texture. The floors
    // take over below about 534 and 800 pixels.
    L = local_contrast(L, std::max(8.0, 0.015 * dim), clarity / 100.0);
    L = local_contrast(L, std::max(1.2, 0.0015 * dim), texture / 100.0);
    return L;
}

}  // namespace brennic::processing
