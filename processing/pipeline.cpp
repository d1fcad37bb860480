#include "processing/pipeline.h"

#include "core/numeric.h"
#include "geometry/crop.h"
#include "geometry/radius_map.h"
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

// The dark ring outside the limb lifted, split by strips: the erosion and its
// blur run only on the part of each strip that the fade reaches.
cv::Mat ringing_split(Strips& st, const cv::Mat& sharp, const cv::Mat& src, const geometry::Disc& disc)
{
    const double R = disc.R;
    if (!(R > 20.0))
        return sharp;
    const cv::Mat r = geometry::radius_map(sharp.rows, sharp.cols, disc.cx, disc.cy);
    const double band = _ringing_band(R);
    const float fR = static_cast<float>(R);
    const int k = _ringing_kernel(R);
    // Erosion reach plus the blur's 13-tap kernel, with room to spare.
    const int halo = k / 2 + 8;
    const int nc = sharp.channels();
    cv::Mat out(sharp.size(), sharp.type());
    std::atomic<bool> any{false};
    st.rows(sharp.rows, [&](int y0, int y1) {
        const int W = sharp.cols;
        cv::Mat fade(y1 - y0, W, CV_32F);
        int xa = W, xb = -1;
        for (int y = y0; y < y1; ++y) {
            const float* rp = r.ptr<float>(y);
            float* f = fade.ptr<float>(y - y0);
            for (int x = 0; x < W; ++x) {
                f[x] = _ringing_fade(rp[x] - fR, band);
                if (f[x] != 0.0f) {
                    xa = std::min(xa, x);
                    xb = std::max(xb, x);
                }
            }
        }
        cv::Mat lo;
        int lx = 0;
        if (xb >= xa) {
            any = true;
            const int ya = std::max(0, y0 - halo), yb = std::min(sharp.rows, y1 + halo);
            lx = std::max(0, xa - halo);
            const int rx = std::min(W, xb + 1 + halo);
            const cv::Mat view = src(cv::Rect(lx, ya, rx - lx, yb - ya));
            cv::Mat er;
            cv::erode(view, er, cv::Mat::ones(k, k, CV_8U));
            cv::GaussianBlur(er, lo, cv::Size(0, 0), 1.5, 1.5);
            lo = lo.rowRange(y0 - ya, y1 - ya);
        }
        for (int y = y0; y < y1; ++y) {
            const float* a = sharp.ptr<float>(y);
            const float* f = fade.ptr<float>(y - y0);
            float* o = out.ptr<float>(y);
            const float* l = lo.empty() ? nullptr : lo.ptr<float>(y - y0);
            for (int x = 0; x < W; ++x)
                for (int ch = 0; ch < nc; ++ch) {
                    const int i = x * nc + ch;
                    const bool inside = l && x >= xa && x <= xb;
                    const float lv = inside ? l[(x - lx) * nc + ch] * f[x] : 0.0f;
                    o[i] = std::max(a[i], lv);
                }
        }
    });
    return any ? out : sharp;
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
    // 1. Working copy of the parameters.
    ProcParams p = p_in;
    std::optional<geometry::Disc> disc = p.disc;
    const cv::Mat prom = p.prom;
    const geometry::ImageShape stack_shape = geometry::shape_of(stack);
    p.disc0 = disc;
    const bool has_lut = !lut.empty();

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
        cv::resize(contiguous_f32(img), small, cv::Size(), f, f, cv::INTER_AREA);
        img = small;
        if (disc) {
            disc = geometry::Disc{disc->cx * f, disc->cy * f, disc->R * f};
            p.disc = disc;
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
            cv::resize(v, up, cv::Size(full_hw->w, full_hw->h), 0, 0, cv::INTER_LINEAR);
            v = up;
        }
        return contiguous_f32(geometry::output_view(v, stack_shape, p.orient, p.crop, p.disc0)).clone();
    }

    // 9. Denoising; its result may come from its cache.
    const double den = p.get_or("wden", 0.0);
    cv::Mat src = contiguous_f32(img);
    if (den > STEP_ON)
        src = contiguous_f32(guided_denoise(src, den / 100.0 * DENOISE_MAX_K));

    // 10. Sharpening of the finest layer, then the ring outside the limb.
    const std::array<double, 1> amounts{p.require("sharp_w1")};
    cv::Mat sharp;
    if (std::abs(amounts[0]) < 1e-6)
        sharp = src;
    else
        sharp = st.filter(src, 4, src.type(), [&](const cv::Mat& part) {
            return wavelet_sharpen(part, amounts, 0.0);
        });
    if (disc)
        sharp = ringing_split(st, sharp, src, *disc);

    // 11. Blend with the unsharpened image; negatives cut.
    const double b = std::clamp(p.require("raw_blend") / 100.0, 0.0, 1.0);
    {
        cv::Mat out(sharp.size(), sharp.type());
        const auto fb = static_cast<float>(b), fa = static_cast<float>(1.0 - b);
        const bool plain = b < 0.0001;
        st.rows(out.rows, [&](int y0, int y1) {
            const int n = out.cols * out.channels();
            for (int y = y0; y < y1; ++y) {
                const float* s = sharp.ptr<float>(y);
                const float* r = src.ptr<float>(y);
                float* o = out.ptr<float>(y);
                for (int x = 0; x < n; ++x)
                    o[x] = std::max(plain ? s[x] : fa * s[x] + fb * r[x], 0.0f);
            }
        });
        img = out;
    }
    src.release();
    sharp.release();

    // 12. Limb flattening.
    if (disc && p.get_or("limb_flat", 0.0) > STEP_ON)
        img = limb_flatten(img, *disc, p.get_or("limb_flat", 0.0) / 100.0);

    // 13. HDR.
    const double hdr_amount = p.get_or("hdr_amount", 0.0), hdr_detail = p.get_or("hdr_detail", 0.0);
    if (hdr_amount > STEP_ON || hdr_detail > STEP_ON)
        img = hdr_tonemap(img, hdr_amount, hdr_detail, p.get_or("hdr_radius", 3.0));

    // 14. Luminance tones, then the clip.
    const bool tones = std::any_of(TONE_KEYS.begin(), TONE_KEYS.end(),
                                   [&](std::string_view k) { return std::abs(p.get_or(k, 0.0)) > AMOUNT_ON; });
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
    {
        const cv::Mat in = contiguous_f32(img);
        cv::Mat out(in.size(), in.type());
        st.rows(in.rows, [&](int y0, int y1) {
            const int n = in.cols * in.channels();
            for (int y = y0; y < y1; ++y) {
                const float* s = in.ptr<float>(y);
                float* o = out.ptr<float>(y);
                for (int x = 0; x < n; ++x)
                    o[x] = std::clamp(s[x], 0.0f, 1.0f);
            }
        });
        img = out;
    }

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
        }
        const double chroma = p.get_or("hdr_chroma", 0.0);
        if (chroma > STEP_ON && !has_lut)
            img = chroma_denoise(img, chroma);
        if (gamma_on && !has_lut) {
            cv::Mat out(img.size(), CV_32FC3);
            st.rows(img.rows, [&](int y0, int y1) { gamma_rows(img, out, inv_gam, y0, y1); });
            img = out;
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
        }
    }

    // 18. Back to full size.
    if (full_hw) {
        cv::Mat up;
        cv::resize(contiguous_f32(img), up, cv::Size(full_hw->w, full_hw->h), 0, 0, cv::INTER_LINEAR);
        img = up;
    }

    // 19. Orientation and crop; 20. the last clip, into a new array.
    const cv::Mat view = geometry::output_view(img, stack_shape, p.orient, p.crop, p.disc0);
    cv::Mat out(view.size(), CV_MAKETYPE(CV_32F, view.channels()));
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
