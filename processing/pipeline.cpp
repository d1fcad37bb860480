#include "processing/pipeline.h"

#include "core/numeric.h"
#include "geometry/crop.h"
#include "processing/colour.h"
#include "processing/corrections.h"
#include "processing/denoise.h"
#include "processing/hdr.h"
#include "processing/helpers.h"
#include "processing/limb_flatten.h"
#include "processing/limb_ringing.h"
#include "processing/pixel_ops.h"
#include "processing/prominence_layer.h"
#include "processing/sky.h"
#include "processing/strips.h"
#include "processing/tones.h"
#include "processing/wavelets.h"
#include "sources/pixels.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>

namespace brennic::processing {

namespace {

constexpr std::array<std::string_view, 13> TONE_KEYS = {
    "exposure", "contrast", "highlights", "shadows", "whites", "blacks", "clarity",
    "texture", "prom_boost", "prom_detail", "prom_halo", "fil_boost", "fil_detail"};

cv::Mat contiguous_f32(const cv::Mat& img)
{
    if (img.depth() == CV_32F && img.isContinuous())
        return img;
    cv::Mat f;
    img.convertTo(f, CV_32F);
    return f.isContinuous() ? f : f.clone();
}

// Rows [y0, y1) of out = clip(src, 0, 1) to the power 1 / gam.
void gamma_rows(const cv::Mat& src, cv::Mat& out, float inv_gam, int y0, int y1)
{
    const int n = src.cols * src.channels();
    for (int y = y0; y < y1; ++y) {
        const float* s = src.ptr<float>(y);
        float* o = out.ptr<float>(y);
        for (int x = 0; x < n; ++x)
            o[x] = std::pow(std::clamp(s[x], 0.0f, 1.0f), inv_gam);
    }
}

// Sharpening and blend fused per strip: the finest wavelet layer sharpened,
// the dark ring outside the limb lifted (its erosion and blur only where the
// fade reaches), the blend with the unsharpened image and the cut of
// negatives, and with clip01 the clip to [0, 1] after the tones as well. Each
// value goes through the same operations in the same order as the whole-
// image steps.
struct SharpenBlend {
    const cv::Mat& src;  // the unsharpened image, float32
    const cv::Mat& cover;  // where a mosaic's panels lie; empty for everywhere
    std::array<double, 1> amounts;
    std::optional<geometry::Disc> disc;
    double blend;  // raw_blend / 100, clipped
    bool clip01;
};

void sharpen_blend_rows(const SharpenBlend& sb, const cv::Mat& r, cv::Mat& out, int y0, int y1)
{
    const cv::Mat& src = sb.src;
    const int W = src.cols, nc = src.channels();
    // The sharpened rows; the wavelet filter reads 2 rows beyond a pixel.
    cv::Mat sharp;
    if (std::abs(sb.amounts[0]) < 1e-6) {
        sharp = src.rowRange(y0, y1);
    } else {
        const int a = std::max(0, y0 - 4), b = std::min(src.rows, y1 + 4);
        const cv::Mat cover = sb.cover.empty() ? cv::Mat() : sb.cover.rowRange(a, b);
        sharp = wavelet_sharpen(src.rowRange(a, b), sb.amounts, 0.0, cover).rowRange(y0 - a, y1 - a);
    }
    // The ring floor lo * fade, on the columns the fade reaches.
    cv::Mat fade, lo;
    int xa = W, xb = -1, lx = 0;
    const bool ring = sb.disc && sb.disc->R > 20.0;
    if (ring) {
        const double R = sb.disc->R, band = _ringing_band(R);
        const auto fR = static_cast<float>(R);
        const auto rin = static_cast<float>(R - 1.0), rout = static_cast<float>(R + band + 1.0);
        fade = cv::Mat::zeros(y1 - y0, W, CV_32F);
        for (int y = y0; y < y1; ++y) {
            const float* rp = r.ptr<float>(y);
            float* f = fade.ptr<float>(y - y0);
            for (int x = 0; x < W; ++x)
                if (rp[x] > rin && rp[x] < rout) {
                    f[x] = _ringing_fade(rp[x] - fR, band);
                    if (f[x] != 0.0f) {
                        xa = std::min(xa, x);
                        xb = std::max(xb, x);
                    }
                }
        }
        if (xb >= xa) {
            const int k = _ringing_kernel(R);
            // Erosion reach plus the 13-tap blur of sigma 1.5, with room.
            const int halo = k / 2 + 8;
            const int ya = std::max(0, y0 - halo), yb = std::min(src.rows, y1 + halo);
            lx = std::max(0, xa - halo);
            const int rx = std::min(W, xb + 1 + halo);
            cv::Mat er;
            cv::erode(src(cv::Rect(lx, ya, rx - lx, yb - ya)), er, cv::Mat::ones(k, k, CV_8U));
            cv::GaussianBlur(er, lo, cv::Size(0, 0), 1.5, 1.5);
            lo = lo.rowRange(y0 - ya, y1 - ya);
        }
    }
    const bool plain = sb.blend < 0.0001;
    const auto fb = static_cast<float>(sb.blend), fa = static_cast<float>(1.0 - sb.blend);
    for (int y = y0; y < y1; ++y) {
        const float* s = sharp.ptr<float>(y - y0);
        const float* u = src.ptr<float>(y);
        float* o = out.ptr<float>(y);
        const float* f = ring ? fade.ptr<float>(y - y0) : nullptr;
        const float* l = lo.empty() ? nullptr : lo.ptr<float>(y - y0);
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < nc; ++c) {
                const int i = x * nc + c;
                float v = s[i];
                if (ring) {
                    const float lv = l && x >= xa && x <= xb ? l[(x - lx) * nc + c] * f[x] : 0.0f;
                    v = std::max(v, lv);
                }
                v = std::max(plain ? v : fa * v + fb * u[i], 0.0f);
                o[i] = sb.clip01 ? std::clamp(v, 0.0f, 1.0f) : v;
            }
    }
}

}  // namespace

int pipeline_threads()
{
    const unsigned n = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(n == 0 ? 2u : n, 1u, 8u));
}

cv::Mat process_image(const cv::Mat& stack, const ProcParams& p, const cv::Mat& lut)
{
    return process_image(stack, p, lut, pipeline_threads());
}

cv::Mat process_image(const cv::Mat& stack, const ProcParams& p_in, const cv::Mat& lut, int threads)
{
    Strips st(threads);
    const StripScope scope(st);
    // 1. Working copy of the parameters.
    ProcParams p = p_in;
    std::optional<geometry::Disc> disc = p.disc;
    const cv::Mat prom = p.prom;
    const geometry::ImageShape stack_shape = geometry::shape_of(stack);
    p.disc0 = disc;
    const bool has_lut = !lut.empty();
    // A coverage of another size or kind is none: the stack then counts as
    // covered everywhere.
    if (p.cover.size != stack.size || p.cover.type() != CV_8UC1)
        p.cover = cv::Mat();

    // 2. Prominence layer, at full size. The layer itself stays shared.
    cv::Mat img = stack;
    const bool used_prom = !prom.empty() && disc && prom.size == stack.size && prom.channels() == stack.channels();
    if (used_prom) {
        if (p.prom_only)
            img = prom;
        else
            img = compose_prominences(stack, prom, *disc, p.get_or("prom_gain", 100.0) / 100.0,
                                      p.get_or("prom_trans", 4.0));
    }

    // 3. Source key of the correction chain.
    CacheKey src_key;
    src_key.push_back(key_item(fp(stack)));
    src_key.push_back(used_prom ? key_item(fp(prom)) : KeyItem(std::monostate{}));
    src_key.push_back(key_item(p.get("prom_gain")));
    src_key.push_back(key_item(p.get("prom_trans")));
    src_key.push_back(KeyItem(p.prom_only ? 1.0 : 0.0));
    src_key.push_back(KeyItem(num::round_to(p.get_or("hdr_bg", 0.0), 1)));

    // 4. Reduction for previews.
    const double f = p.preview.value_or(1.0) == 0.0 ? 1.0 : p.preview.value_or(1.0);
    std::optional<geometry::ImageShape> full_hw;
    if (f < 0.999) {
        full_hw = geometry::shape_of(img);
        cv::Mat small;
        strip_resize(contiguous_f32(img), small, cv::Size(), f, f, cv::INTER_AREA);
        img = small;
        if (disc) {
            disc = geometry::Disc{disc->cx * f, disc->cy * f, disc->R * f};
            p.disc = disc;
        }
        if (!p.cover.empty()) {
            // A reduced pixel counts as covered only when wholly covered:
            // one that blends in the empty ground is no measure of the disc.
            cv::Mat c, small_cover;
            p.cover.convertTo(c, CV_32F);
            c = cv::min(c, 1.0f);
            strip_resize(c, small_cover, small.size(), 0, 0, cv::INTER_AREA);
            p.cover = small_cover >= 0.999f;
        }
        src_key.push_back(KeyItem(num::round_to(f, 4)));
    }

    // 5. Sky.
    const double hdr_bg = p.get_or("hdr_bg", 0.0);
    if (hdr_bg > STEP_ON)
        img = subtract_sky(img, hdr_bg / 100.0);

    // 6. Early colour gains.
    bool early_gains = false;
    if (img.channels() == 3 && !has_lut) {
        const std::array<float, 3> g3{static_cast<float>(p.require("gain_b")), static_cast<float>(p.require("gain_g")),
                                      static_cast<float>(p.require("gain_r"))};
        float dev = 0.0f;
        for (float g : g3)
            dev = std::max(dev, std::abs(g - 1.0f));
        if (dev > 0.001) {
            early_gains = true;
            const cv::Mat src = contiguous_f32(img);
            cv::Mat out(src.size(), CV_32FC3);
            st.rows(src.rows, [&](int y0, int y1) {
                for (int y = y0; y < y1; ++y) {
                    const float* s = src.ptr<float>(y);
                    float* o = out.ptr<float>(y);
                    for (int x = 0; x < src.cols; ++x)
                        for (int c = 0; c < 3; ++c)
                            o[3 * x + c] = s[3 * x + c] * g3[static_cast<std::size_t>(c)];
                }
            });
            img = out;
            for (float g : g3)
                src_key.push_back(KeyItem(num::round_to(static_cast<double>(g), 4)));
        }
    }

    // 7. Correction chain; its results are shared with its cache.
    const Corrected corr = apply_corrections(img, p, src_key);
    img = corr.image;

    // 8. The picture of the gain map instead of the result.
    if (p.show_corr && corr.gain) {
        const cv::Mat& g = *corr.gain;
        cv::Mat v(g.size(), CV_32F);
        for (int y = 0; y < g.rows; ++y) {
            const float* s = g.ptr<float>(y);
            float* o = v.ptr<float>(y);
            for (int x = 0; x < g.cols; ++x)
                o[x] = std::clamp(0.5f + 2.5f * (s[x] - 1.0f), 0.0f, 1.0f);
        }
        if (full_hw) {
            cv::Mat up;
            strip_resize(v, up, cv::Size(full_hw->w, full_hw->h), 0, 0, cv::INTER_LINEAR);
            v = up;
        }
        return contiguous_f32(geometry::output_view(v, stack_shape, p.orient, p.crop, p.disc0)).clone();
    }

    // 9. Denoising; its result may come from its cache.
    const double den = p.get_or("wden", 0.0);
    cv::Mat src = contiguous_f32(img);
    if (den > STEP_ON)
        src = contiguous_f32(guided_denoise(src, den / 100.0 * DENOISE_MAX_K));

    // 10, 11. Sharpening, the ring outside the limb and the blend, fused;
    // the clip after the tones joins them when nothing between changes values.
    const double limb = p.get_or("limb_flat", 0.0);
    const double hdr_amount = p.get_or("hdr_amount", 0.0), hdr_detail = p.get_or("hdr_detail", 0.0);
    const bool limb_on = disc && limb > STEP_ON, hdr_on = hdr_amount > STEP_ON || hdr_detail > STEP_ON;
    const bool tones = std::any_of(TONE_KEYS.begin(), TONE_KEYS.end(),
                                   [&](std::string_view k) { return std::abs(p.get_or(k, 0.0)) > AMOUNT_ON; });
    const bool clipped = !limb_on && !hdr_on && !tones;
    {
        const SharpenBlend sb{src, p.cover, {p.require("sharp_w1")}, disc,
                              std::clamp(p.require("raw_blend") / 100.0, 0.0, 1.0), clipped};
        const cv::Mat r = disc && disc->R > 20.0 ? strip_radius_map(src.rows, src.cols, disc->cx, disc->cy)
                                                 : cv::Mat();
        cv::Mat out(src.size(), src.type());
        st.rows(src.rows, [&](int y0, int y1) { sharpen_blend_rows(sb, r, out, y0, y1); });
        img = out;
    }
    src.release();

    // 12. Limb flattening.
    if (limb_on)
        img = limb_flatten(img, *disc, limb / 100.0, p.cover);

    // 13. HDR.
    if (hdr_on)
        img = hdr_tonemap(img, hdr_amount, hdr_detail, p.get_or("hdr_radius", 3.0));

    // 14. Luminance tones, then the clip.
    if (tones) {
        if (img.channels() == 1) {
            img = tone_luminance(img, p);
        } else {
            const cv::Mat L = sources::to_gray(img);
            const cv::Mat L2 = tone_luminance(L, p);
            cv::Mat out(img.size(), CV_32FC3);
            st.rows(img.rows, [&](int y0, int y1) {
                for (int y = y0; y < y1; ++y) {
                    const float* s = img.ptr<float>(y);
                    const float* l = L.ptr<float>(y);
                    const float* l2 = L2.ptr<float>(y);
                    float* o = out.ptr<float>(y);
                    for (int x = 0; x < img.cols; ++x) {
                        const float ratio = std::clamp(l2[x] / (l[x] + 0.001f), 0.0f, 30.0f);
                        for (int c = 0; c < 3; ++c)
                            o[3 * x + c] = s[3 * x + c] * ratio;
                    }
                }
            });
            img = out;
        }
    }
    if (!clipped) {
        // Every image here is this call's own: limb_flatten, hdr_tonemap and
        // tone_luminance return a new array or the one they were given.
        img = contiguous_f32(img);
        st.rows(img.rows, [&](int y0, int y1) {
            each_rows(img, y0, y1, [](float v) { return std::clamp(v, 0.0f, 1.0f); });
        });
    }

    // Whether every value lies in [0, 1]; steps that may leave it clear it.
    bool in01 = true;

    // 15. Gains and gamma.
    const double gb = p.require("gain_b"), gg = p.require("gain_g"), gr = p.require("gain_r");
    const bool gains_on =
        std::max({std::abs(gb - 1.0), std::abs(gg - 1.0), std::abs(gr - 1.0)}) > 0.001 && !early_gains;
    const double gam = p.get_or("hdr_gamma", 1.0);
    const bool gamma_on = gam > 1.001;
    const auto inv_gam = static_cast<float>(1.0 / gam);

    // 16. Palette or grey.
    if (has_lut) {
        cv::Mat g = sources::to_gray(img);
        if (gamma_on) {
            cv::Mat gg2(g.size(), CV_32F);
            st.rows(g.rows, [&](int y0, int y1) { gamma_rows(g, gg2, inv_gam, y0, y1); });
            g = gg2;
        }
        const cv::Mat table = contiguous_f32(lut);
        const int n = table.rows;
        const auto top = static_cast<float>(n - 1);
        cv::Mat out(g.size(), CV_32FC3);
        st.rows(g.rows, [&](int y0, int y1) {
            for (int y = y0; y < y1; ++y) {
                const float* s = g.ptr<float>(y);
                float* o = out.ptr<float>(y);
                for (int x = 0; x < g.cols; ++x) {
                    const float v = s[x] * top + 0.5f;
                    // NaN reads as row 0.
                    const int idx = v > 0.0f ? static_cast<int>(std::min(v, top)) : 0;
                    const float* row = table.ptr<float>(idx);
                    o[3 * x] = row[2];
                    o[3 * x + 1] = row[1];
                    o[3 * x + 2] = row[0];
                }
            }
        });
        img = out;
        // The palettes' tables lie in [0, 1]; another table may not.
        double lo = 0.0, hi = 0.0;
        cv::minMaxLoc(table.reshape(1), &lo, &hi);
        in01 = lo >= 0.0 && hi <= 1.0;
    } else if (img.channels() == 1 && gains_on) {
        cv::Mat out;
        cv::merge(std::vector<cv::Mat>{img, img, img}, out);
        img = out;
    } else if (img.channels() == 1 && gamma_on) {
        cv::Mat out(img.size(), CV_32F);
        st.rows(img.rows, [&](int y0, int y1) { gamma_rows(img, out, inv_gam, y0, y1); });
        img = out;
    }

    // 17. Colour stages.
    if (img.channels() == 3) {
        if (gains_on) {
            const std::array<float, 3> g3{static_cast<float>(gb), static_cast<float>(gg), static_cast<float>(gr)};
            st.rows(img.rows, [&](int y0, int y1) {
                for (int y = y0; y < y1; ++y) {
                    float* o = img.ptr<float>(y);
                    for (int x = 0; x < img.cols; ++x)
                        for (int c = 0; c < 3; ++c)
                            o[3 * x + c] *= g3[static_cast<std::size_t>(c)];
                }
            });
            in01 = false;
        }
        const double chroma = p.get_or("hdr_chroma", 0.0);
        if (chroma > STEP_ON && !has_lut) {
            img = chroma_denoise(img, chroma);
            in01 = false;
        }
        if (gamma_on && !has_lut) {
            cv::Mat out(img.size(), CV_32FC3);
            st.rows(img.rows, [&](int y0, int y1) { gamma_rows(img, out, inv_gam, y0, y1); });
            img = out;
            in01 = true;
        }
        const auto sat = static_cast<float>(1.0 + p.require("sat") / 100.0);
        const auto vib = static_cast<float>(p.require("vib") / 100.0);
        if (std::abs(sat - 1.0f) > 0.001f || std::abs(vib) > 0.001f) {
            cv::Mat out(img.size(), CV_32FC3);
            st.rows(img.rows, [&](int y0, int y1) {
                cv::Mat part = img.rowRange(y0, y1), clipped, hsv;
                part.copyTo(clipped);
                each(clipped, [](float v) { return std::clamp(v, 0.0f, 1.0f); });
                cv::cvtColor(clipped, hsv, cv::COLOR_BGR2HSV);
                for (int y = 0; y < hsv.rows; ++y) {
                    float* h = hsv.ptr<float>(y);
                    for (int x = 0; x < hsv.cols; ++x) {
                        const float s1 = std::clamp(h[3 * x + 1] * sat, 0.0f, 1.0f);
                        h[3 * x + 1] = std::clamp(s1 * (1.0f + vib * (1.0f - s1)), 0.0f, 1.0f);
                    }
                }
                cv::Mat back = out.rowRange(y0, y1);
                cv::cvtColor(hsv, back, cv::COLOR_HSV2BGR);
            });
            img = out;
            in01 = false;
        }
    }

    // 18. Back to full size.
    if (full_hw) {
        cv::Mat up;
        strip_resize(contiguous_f32(img), up, cv::Size(full_hw->w, full_hw->h), 0, 0, cv::INTER_LINEAR);
        img = up;
        in01 = false;
    }

    // 19. Orientation and crop; 20. the last clip. The image is this call's
    // own by now, so the clip may run in place when the view is the image;
    // it is left out when every value is known to lie in [0, 1] already.
    const cv::Mat view = geometry::output_view(img, stack_shape, p.orient, p.crop, p.disc0);
    const bool same = view.data == img.data && view.size() == img.size() && view.isContinuous();
    if (same && in01)
        return img;
    cv::Mat out = same ? img : cv::Mat(view.size(), CV_MAKETYPE(CV_32F, view.channels()));
    st.rows(view.rows, [&](int y0, int y1) {
        const int n = view.cols * view.channels();
        for (int y = y0; y < y1; ++y) {
            const float* s = view.ptr<float>(y);
            float* o = out.ptr<float>(y);
            for (int x = 0; x < n; ++x)
                o[x] = std::clamp(s[x], 0.0f, 1.0f);
        }
    });
    return out;
}

}  // namespace brennic::processing
