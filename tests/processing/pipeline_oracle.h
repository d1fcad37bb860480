/*
 * Computes the processed image for a set of parameters in plain sequence. plain_process_image
 * takes the stack through prominences, preview shrink, sky, corrections, denoising, sharpening,
 * limb flattening, tone mapping, tones and colour, then enlarges and crops it. Tone mapping and
 * the chroma filter have plain forms here, while steps such as corrections and sharpening call the
 * project's own functions, so for those a comparison covers order and arguments. Gains and gamma
 * each have several possible places; the channel count, the lut and the early flag pick one.
 */
#pragma once
// The pipeline as its steps read, one whole-image call after another, with
// no strips and no fusing: the reference the strip-split pipeline must match.
// A MatExpr assigned to a Mat that holds pixels writes into them, so every
// step here assigns a new Mat, never into the image it received.
#include "core/numeric.h"
#include "geometry/crop.h"
#include "processing/colour.h"
#include "processing/corrections.h"
#include "processing/denoise.h"
#include "processing/hdr.h"
#include "processing/helpers.h"
#include "processing/limb_flatten.h"
#include "processing/limb_ringing.h"
#include "processing/guided.h"
#include "processing/pixel_ops.h"
#include "processing/params.h"
#include "processing/prominence_layer.h"
#include "processing/sky.h"
#include "processing/tones.h"
#include "processing/wavelets.h"
#include "sources/pixels.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace brennic::processing::testing {

inline cv::Mat clip01(const cv::Mat& m)
{
    cv::Mat f;
    m.convertTo(f, CV_32F);
    return cv::min(cv::max(f, 0.0), 1.0);
}

// Clipping comes first because pow of a negative base with a fractional exponent is NaN. The
// one-row, one-channel reshape shares pixels with out, so the loop handles grey and colour alike
// and its writes land in the returned image. With gam 2, 0.25 becomes 0.5.
inline cv::Mat gamma_of(const cv::Mat& m, double gam)
{
    cv::Mat out = clip01(m).clone();
    cv::Mat flat = out.reshape(1, 1);
    const auto e = static_cast<float>(1.0 / gam);
    for (auto it = flat.begin<float>(); it != flat.end<float>(); ++it)
        *it = std::pow(*it, e);
    return out;
}

// Needs three channels in blue, green, red order. split copies them into new planes, so scaling
// those in place leaves img alone.
inline cv::Mat times3(const cv::Mat& img, float b, float g, float r)
{
    std::vector<cv::Mat> ch;
    cv::split(img, ch);
    ch[0] = ch[0] * b;
    ch[1] = ch[1] * g;
    ch[2] = ch[2] * r;
    cv::Mat out;
    cv::merge(ch, out);
    return out;
}

inline cv::Mat every_nth(const cv::Mat& m, int step)
{
    // The size rounds up so that a partial last step still gives a sample: 10 rows at step 3 give
    // 4, read from rows 0, 3, 6 and 9. m must be single-channel float.
    cv::Mat out((m.rows + step - 1) / step, (m.cols + step - 1) / step, CV_32F);
    for (int y = 0; y < out.rows; ++y)
        for (int x = 0; x < out.cols; ++x)
            out.at<float>(y, x) = m.at<float>(y * step, x * step);
    return out;
}

// The guided base as it reads: whole-plane OpenCV calls.
inline cv::Mat plain_guided_base(const cv::Mat& I, double r, double eps, int max_side = 1400)
{
    const int H = I.rows, W = I.cols;
    // Above max_side the filter runs at reduced size and the radius shrinks with it: a 2800 px
    // side gives s = 0.5, and r = 10 becomes rs = 5, an 11 px window. Otherwise small shares the
    // pixels of I, so nothing below may write to it.
    const double s = std::min(1.0, static_cast<double>(max_side) / std::max(H, W));
    cv::Mat small = I;
    if (s < 1.0)
        cv::resize(I, small, cv::Size(), s, s, cv::INTER_AREA);
    const int rs = std::max(1, static_cast<int>(num::round_half_even(r * s)));
    const cv::Size k(2 * rs + 1, 2 * rs + 1);
    auto box = [&](const cv::Mat& x) {
        cv::Mat o;
        cv::boxFilter(x, o, -1, k, cv::Point(-1, -1), true, cv::BORDER_REFLECT);
        return o;
    };
    const cv::Mat m = box(small);
    cv::Mat sq;
    cv::multiply(small, small, sq);
    cv::Mat v = box(sq);
    cv::Mat mm;
    cv::multiply(m, m, mm);
    v -= mm;
    // Rounding can push the variance of a flat area just under zero.
    v = cv::max(v, 0.0);
    cv::Mat a;
    // Where the variance is far below eps, a nears 0 and the base is the local mean; at strong
    // edges a nears 1 and the base follows I. A variance equal to eps gives 0.5.
    cv::divide(v, v + static_cast<float>(eps), a);
    cv::Mat am;
    cv::multiply(a, m, am);
    const cv::Mat b = m - am;
    cv::Mat A = box(a), B = box(b);
    if (s < 1.0) {
        cv::Mat Au, Bu;
        cv::resize(A, Au, cv::Size(W, H), 0, 0, cv::INTER_LINEAR);
        cv::resize(B, Bu, cv::Size(W, H), 0, 0, cv::INTER_LINEAR);
        A = Au;
        B = Bu;
    }
    cv::Mat ai;
    cv::multiply(A, I, ai);
    return ai + B;
}

// The tone mapping as it reads: one whole-plane step after another.
inline cv::Mat plain_hdr_tonemap(const cv::Mat& img, double amount, double detail, double radius_pct)
{
    const double a = std::clamp(amount / 100.0, 0.0, 1.0) * HDR_MAX_COMP;
    const double d = std::max(detail, 0.0) / 100.0;
    if ((a < 0.001 && d < 0.001) || img.empty())
        return img;
    const int H = img.rows, W = img.cols;

    // The steps below write into L, so a grey image is cloned to keep the caller's pixels
    // unchanged.
    cv::Mat L = img.channels() == 3 ? sources::to_gray(img) : img.clone();
    each(L, [](float v) { return std::max(v, 0.0f); });
    const double eps = hdr_floor(L);
    const auto feps = static_cast<float>(eps);

    cv::Mat lg = L.clone();
    // Adding eps keeps the log finite: a black pixel becomes log(eps), the value of lo below.
    each(lg, [&](float v) { return v + feps; });
    cv::log(lg, lg);
    const int r = std::max(2, static_cast<int>(num::round_half_even(radius_pct / 100.0 * std::max(H, W))));
    cv::Mat base = guided_base(lg, r, HDR_EDGE);
    const double hi = num::percentile(every_nth(base, 3), 99.9);
    const double lo = std::log(eps);

    cv::Mat S = base.clone();
    cv::exp(S, S);
    const auto feps_floor = static_cast<float>(0.001 * eps);
    const auto finv = static_cast<float>(1.0 / eps);
    // S becomes the log of the base signal in units of eps, floored at 0.001 so that the log stays
    // finite. The weight dw rises between 1 and 10 eps, lw between 0.5 and 6. dw needs its own
    // clone because S goes on to make lw.
    each(S, [&](float v) { return std::max(v - feps, feps_floor) * finv; });
    cv::log(S, S);
    cv::Mat dw = S.clone();
    _smoothstep_(dw, 0.0, std::log(10.0));
    cv::Mat& lw = _smoothstep_(S, std::log(0.5), std::log(6.0));

    cv::Mat out;
    cv::GaussianBlur(lg, out, cv::Size(0, 0), 1.6);
    // each2 writes into its first argument. lg turns into fine detail, is weighted by dw and
    // rejoins the blur, so fine grain is kept only as far as the signal stands above the floor.
    // Taking off base leaves detail, then scaled by 1 + 1.5 d at full weight: 2.5 for detail 100.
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
    // Compression pivots on hi: with a = 0.5, a base 4 log units below hi ends 2 below, and the
    // detail is added back uncompressed.
    each2(out, base, [&](float o, float b) { return o + (b - fhi) * fka + fhi; });
    base.release();

    // floor_out is where a black input lands after compression; subtracting it returns black to
    // zero. fscale then brings a base at hi without detail out at exp(hi) - eps, its level before
    // eps was added. The 1e-12 covers hi and lo coinciding.
    const double floor_out = std::exp(hi + (lo - hi) * (1.0 - a));
    const double white_out = std::exp(hi) - floor_out;
    cv::exp(out, out);
    const auto ffloor = static_cast<float>(floor_out);
    const auto fscale = static_cast<float>((std::exp(hi) - eps) / std::max(white_out, 1e-12));
    each(out, [&](float v) { return std::max(v - ffloor, 0.0f) * fscale; });

    const auto lfloor = static_cast<float>(1e-6 * std::max(std::exp(hi), 1e-6));
    // out becomes a gain over the input luminance, with lfloor preventing division by zero. lw
    // then fades it towards 1 near the floor: a gain of 3 at weight 0.5 gives 2.
    each2(out, L, [&](float o, float l) { return o / std::max(l, lfloor); });
    L.release();
    each2(out, lw, [](float g, float w) { return (std::min(g, 10000.0f) - 1.0f) * w + 1.0f; });
    lw.release();

    if (img.channels() == 3) {
        cv::Mat res;
        img.convertTo(res, CV_32F);
        mul_gain3_rows(res, out, 0, res.rows);
        return res;
    }
    cv::Mat res;
    img.convertTo(res, CV_32F);
    each2(res, out, [](float v, float g) { return v * g; });
    return res;
}

// The chroma filter as it reads, whole planes one step at a time.
inline cv::Mat plain_chroma_denoise(const cv::Mat& img, double amount)
{
    if (img.channels() != 3 || amount < 0.5)
        return img;
    const int r = chroma_radius(amount);
    auto box = [&](const cv::Mat& a) {
        cv::Mat o;
        cv::boxFilter(a, o, -1, cv::Size(2 * r + 1, 2 * r + 1), cv::Point(-1, -1), true, cv::BORDER_REFLECT);
        return o;
    };
    const cv::Mat L = sources::to_gray(img);
    cv::Mat sub;
    cv::resize(L, sub, cv::Size((L.cols + 3) / 4, (L.rows + 3) / 4), 0, 0, cv::INTER_NEAREST);
    // The resize serves only to size sub; this loop overwrites it. For 10 columns it reads 0, 4
    // and 8, where nearest-neighbour scaling would read 0, 3 and 6.
    for (int y = 0; y < sub.rows; ++y)
        for (int x = 0; x < sub.cols; ++x)
            sub.at<float>(y, x) = L.at<float>(4 * y, 4 * x);
    const double top = std::max(num::percentile(sub, 99.9), 1e-6);
    cv::Mat guide;
    cv::log(cv::Mat(cv::max(L, 0.0) + static_cast<float>(0.001 * top)), guide);
    const cv::Mat m_g = box(guide);
    const cv::Mat var_g = cv::max(box(guide.mul(guide)) - m_g.mul(m_g), 0.0);
    const cv::Mat Ls = cv::max(L, static_cast<float>(0.0001 * top));
    std::vector<cv::Mat> ch;
    cv::split(img, ch);
    // Dividing by luminance leaves colour alone to be smoothed against the guide, and multiplying
    // by L restores brightness. Ls is only the divisor, where values near zero would blow up the
    // ratio.
    for (cv::Mat& c0 : ch) {
        cv::Mat c;
        cv::divide(c0, Ls, c);
        const cv::Mat m_c = box(c);
        const cv::Mat cov = box(guide.mul(c)) - m_g.mul(m_c);
        cv::Mat a;
        cv::divide(cov, var_g + 0.0004f, a);
        const cv::Mat b = m_c - a.mul(m_g);
        const cv::Mat cs = box(a).mul(guide) + box(b);
        c0 = cv::Mat(cv::max(cs, 0.0)).mul(L);
    }
    cv::Mat out;
    cv::merge(ch, out);
    return out;
}

inline cv::Mat plain_process_image(const cv::Mat& stack, const ProcParams& p_in, const cv::Mat& lut)
{
    ProcParams p = p_in;
    std::optional<geometry::Disc> disc = p.disc;
    const geometry::ImageShape shape = geometry::shape_of(stack);
    // disc0 and shape keep the full-size geometry for output_view, while disc and p.disc are
    // scaled with the preview.
    p.disc0 = disc;
    cv::Mat img = stack;
    // The layer counts only with a disc and with the stack's size and channels; otherwise even
    // prom_only falls back to the stack.
    const bool used = !p.prom.empty() && disc && p.prom.size == stack.size && p.prom.channels() == stack.channels();
    if (used)
        img = p.prom_only ? p.prom
                          : compose_prominences(stack, p.prom, *disc, p.get_or("prom_gain", 100.0) / 100.0,
                                                p.get_or("prom_trans", 4.0));
    // The key gathers what shapes the pixels before apply_corrections receives it, so the preview
    // scale and the early gains are appended where they are applied.
    CacheKey key{key_item(fp(stack)), used ? key_item(fp(p.prom)) : KeyItem{}, key_item(p.get("prom_gain")),
                 key_item(p.get("prom_trans")), KeyItem(p.prom_only ? 1.0 : 0.0),
                 KeyItem(num::round_to(p.get_or("hdr_bg", 0.0), 1))};
    // A missing preview and a preview of 0 both mean full size. At 0.5, a disc centred at (1000,
    // 800) with radius 600 becomes (500, 400) with 300.
    const double f = p.preview.value_or(1.0) == 0.0 ? 1.0 : p.preview.value_or(1.0);
    std::optional<cv::Size> full;
    if (f < 0.999) {
        full = img.size();
        cv::Mat small;
        cv::resize(img, small, cv::Size(), f, f, cv::INTER_AREA);
        img = small;
        if (disc) {
            disc = geometry::Disc{disc->cx * f, disc->cy * f, disc->R * f};
            p.disc = disc;
        }
        key.emplace_back(std::in_place_type<double>, num::round_to(f, 4));
    }
    if (p.get_or("hdr_bg", 0.0) > 0.5)
        img = subtract_sky(img, p.get_or("hdr_bg", 0.0) / 100.0);
    // Colour without a lut takes its gains before the corrections, and early keeps them from being
    // applied twice. Grey images and lut output get theirs near the end.
    bool early = false;
    const float gb = static_cast<float>(p.require("gain_b")), gg = static_cast<float>(p.require("gain_g")),
                gr = static_cast<float>(p.require("gain_r"));
    if (img.channels() == 3 && lut.empty() &&
        std::max({std::abs(gb - 1.0f), std::abs(gg - 1.0f), std::abs(gr - 1.0f)}) > 0.001) {
        early = true;
        img = times3(img, gb, gg, gr);
        for (float g : {gb, gg, gr})
            key.emplace_back(std::in_place_type<double>, num::round_to(g, 4));
    }
    const Corrected c = apply_corrections(img, p, key);
    img = c.image;
    // The correction view ends the run here. A gain of 1 shows as 0.5, while 0.8 maps to 0 and 1.2
    // to 1.
    if (p.show_corr && c.gain) {
        cv::Mat v = clip01((*c.gain - 1.0f) * 2.5f + 0.5f);
        if (full) {
            cv::Mat up;
            cv::resize(v, up, *full, 0, 0, cv::INTER_LINEAR);
            v = up;
        }
        return geometry::output_view(v, shape, p.orient, p.crop, p.disc0).clone();
    }
    cv::Mat src = img;
    if (p.get_or("wden", 0.0) > 0.5)
        src = guided_denoise(img, p.get_or("wden", 0.0) / 100.0 * DENOISE_MAX_K);
    const std::array<double, 1> amounts{p.require("sharp_w1")};
    cv::Mat sharp = wavelet_sharpen(src, amounts, 0.0);
    if (disc)
        sharp = suppress_limb_ringing(sharp, src, *disc);
    // b is the share of the unsharpened src: at raw_blend 25, sharp 0.8 and src 0.4 mix to 0.7.
    const double b = std::clamp(p.require("raw_blend") / 100.0, 0.0, 1.0);
    // The explicit cv::Mat gives img new storage; assigning the bare expression could write into
    // the pixels it shares with c.image.
    if (b < 0.0001)
        img = cv::Mat(cv::max(sharp, 0.0));
    else
    {
        // float32 products then their sum, as the step reads (addWeighted
        // rounds otherwise).
        const auto fa = static_cast<float>(1.0 - b), fb = static_cast<float>(b);
        cv::Mat mix(sharp.size(), sharp.type());
        const cv::Mat s1 = sharp.reshape(1, 1), s2 = src.reshape(1, 1);
        cv::Mat m1 = mix.reshape(1, 1);
        for (int i = 0; i < m1.cols; ++i)
            m1.at<float>(i) = std::max(fa * s1.at<float>(i) + fb * s2.at<float>(i), 0.0f);
        img = mix;
    }
    if (disc && p.get_or("limb_flat", 0.0) > 0.5)
        img = limb_flatten(img, *disc, p.get_or("limb_flat", 0.0) / 100.0);
    if (p.get_or("hdr_amount", 0.0) > 0.5 || p.get_or("hdr_detail", 0.0) > 0.5)
        img = plain_hdr_tonemap(img, p.get_or("hdr_amount", 0.0), p.get_or("hdr_detail", 0.0), p.get_or("hdr_radius", 3.0));
    bool tones = false;
    for (const char* k : {"exposure", "contrast", "highlights", "shadows", "whites", "blacks", "clarity", "texture",
                          "prom_boost", "prom_detail", "prom_halo", "fil_boost", "fil_detail"})
        tones = tones || std::abs(p.get_or(k, 0.0)) > 1e-4;
    if (tones) {
        if (img.channels() == 1) {
            img = tone_luminance(img, p);
        } else {
            // Colour takes its tones as one ratio for all three channels, which keeps their
            // proportions. The 0.001 avoids dividing by zero: L = 0.199 with a toned 0.4 gives 2.
            const cv::Mat L = sources::to_gray(img);
            cv::Mat ratio;
            cv::divide(tone_luminance(L, p), L + 0.001f, ratio);
            ratio = cv::min(cv::max(ratio, 0.0), 30.0);
            cv::Mat r3;
            cv::merge(std::vector<cv::Mat>{ratio, ratio, ratio}, r3);
            img = cv::Mat(img.mul(r3));
        }
    }
    img = clip01(img);
    const bool gains_on = std::max({std::abs(p.require("gain_b") - 1.0), std::abs(p.require("gain_g") - 1.0),
                                    std::abs(p.require("gain_r") - 1.0)}) > 0.001 && !early;
    const double gam = p.get_or("hdr_gamma", 1.0);
    if (!lut.empty()) {
        // With a lut, gamma acts on the grey values before the lookup, which is why the later
        // gamma step asks for an empty lut.
        cv::Mat g = sources::to_gray(img);
        if (gam > 1.001)
            g = gamma_of(g, gam);
        const int n = lut.rows;
        cv::Mat out(g.size(), CV_32FC3);
        for (int y = 0; y < g.rows; ++y)
            for (int x = 0; x < g.cols; ++x) {
                // Adding 0.5 rounds to the nearest entry: with 256 rows, 0.5 gives 128, and 1.0
                // gives 255.5, clamped to 255. NaN passes through clamp, and converting it to int
                // is undefined, hence entry 0.
                const float v = std::clamp(g.at<float>(y, x) * static_cast<float>(n - 1) + 0.5f, 0.0f,
                                           static_cast<float>(n - 1));
                const int idx = std::isnan(v) ? 0 : static_cast<int>(v);
                const float* row = lut.ptr<float>(idx);
                // The lut columns are reversed to give blue, green, red, the order the later HSV
                // conversion expects.
                out.at<cv::Vec3f>(y, x) = cv::Vec3f(row[2], row[1], row[0]);
            }
        img = out;
    } else if (img.channels() == 1 && gains_on) {
        // Gains make a grey image three-channel, so its gamma waits for the colour block; without
        // gains it takes gamma in the next branch.
        cv::Mat m;
        cv::merge(std::vector<cv::Mat>{img, img, img}, m);
        img = m;
    } else if (img.channels() == 1 && gam > 1.001) {
        img = gamma_of(img, gam);
    }
    if (img.channels() == 3) {
        if (gains_on)
            img = times3(img, gb, gg, gr);
        if (p.get_or("hdr_chroma", 0.0) > 0.5 && lut.empty())
            img = plain_chroma_denoise(img, p.get_or("hdr_chroma", 0.0));
        if (gam > 1.001 && lut.empty())
            img = gamma_of(img, gam);
        const auto sat = static_cast<float>(1.0 + p.require("sat") / 100.0);
        const auto vib = static_cast<float>(p.require("vib") / 100.0);
        if (std::abs(sat - 1.0f) > 0.001f || std::abs(vib) > 0.001f) {
            cv::Mat hsv;
            cv::cvtColor(clip01(img), hsv, cv::COLOR_BGR2HSV);
            std::vector<cv::Mat> ch;
            cv::split(hsv, ch);
            const cv::Mat s1 = cv::min(cv::max(ch[1] * sat, 0.0), 1.0);
            // Vibrance lifts weak colours more: at vib 0.5, a saturation of 0.4 grows by 30 % to
            // 0.52, and 0.9 by 5 % to 0.945.
            ch[1] = cv::min(cv::max(s1.mul(1.0f + vib * (1.0f - s1)), 0.0), 1.0);
            cv::merge(ch, hsv);
            cv::Mat back;
            cv::cvtColor(hsv, back, cv::COLOR_HSV2BGR);
            img = back;
        }
    }
    // Enlarging precedes output_view because shape and disc0 are in full-size pixels.
    if (full) {
        cv::Mat up;
        cv::resize(img, up, *full, 0, 0, cv::INTER_LINEAR);
        img = up;
    }
    return clip01(geometry::output_view(img, shape, p.orient, p.crop, p.disc0));
}

}  // namespace brennic::processing::testing
