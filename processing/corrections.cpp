/*
 * Applies the enabled corrections in a fixed order: illumination and dust as one gain per pixel,
 * then noise reduction, then deconvolution. The latest result is kept in a single shared entry,
 * keyed by the source and the settings, so repeated calls with the same settings cost nothing
 * more. One mutex guards the entry and is held during the computation, so concurrent calls run one
 * after another.
 */
#include "processing/corrections.h"

#include "core/numeric.h"
#include "processing/deconvolve.h"
#include "processing/dust.h"
#include "processing/illumination.h"
#include "processing/nlm_denoise.h"
#include "processing/strips.h"
#include "sources/pixels.h"

#include <opencv2/imgproc.hpp>

#include <array>
#include <mutex>

namespace brennic::processing {

namespace {

// Any setting that run_chain comes to read must be added here, or a stale result would be
// returned. An unset optional and its explicit default count as different keys, which only costs a
// recomputation.
struct CorrKey {
    CacheKey src;
    std::optional<std::array<double, 3>> disc;  // each to one decimal
    double illum = 0, dust = 0;
    std::optional<double> dust_size, dust_max;
    int illum_order = 2;
    double nlm = 0, rl_amount = 0;
    std::optional<double> rl_sigma, rl_iter;
    bool operator==(const CorrKey&) const = default;
};

CorrKey make_key(const ProcParams& p, const CacheKey& src_key)
{
    CorrKey k;
    k.src = src_key;
    // Rounding lets tiny changes of the fit reuse the result: centres at 500.12 and 500.14 both
    // become 500.1.
    if (p.disc)
        k.disc = std::array<double, 3>{num::round_to(p.disc->cx, 1), num::round_to(p.disc->cy, 1),
                                       num::round_to(p.disc->R, 1)};
    k.illum = p.get_or("illum", 0.0);
    k.dust = p.get_or("dust", 0.0);
    k.dust_size = p.get("dust_size");
    k.dust_max = p.get("dust_max");
    k.illum_order = p.illum_order.value_or(2);
    k.nlm = p.get_or("nlm", 0.0);
    k.rl_amount = p.get_or("rl_amount", 0.0);
    k.rl_sigma = p.get("rl_sigma");
    k.rl_iter = p.get("rl_iter");
    return k;
}

std::mutex CORR_LOCK;

struct {
    std::optional<CorrKey> key;
    Corrected val;
} CORR_CACHE;

Corrected run_chain(const cv::Mat& raw, const ProcParams& p, const CorrKey& k)
{
    cv::Mat out = raw;
    std::optional<cv::Mat> gmap;
    // Both gains need the disc; without one they are skipped even when switched on, and gmap stays
    // empty.
    if (p.disc && (k.illum > STEP_ON || k.dust > STEP_ON)) {
        // The grey plane is only read, so a float32 one is taken as it is.
        cv::Mat L = sources::to_gray(out);
        // A change of depth allocates a new buffer, so the caller's pixels are not touched.
        if (L.depth() != CV_32F)
            L.convertTo(L, CV_32F);
        std::optional<cv::Mat> ig;
        if (k.illum > STEP_ON)
            ig = illumination_gain(L, *p.disc, k.illum_order, k.illum / 100.0);
        // 1 / g by strips, each value the quotient the library's divide gives.
        cv::Mat gain(L.size(), CV_32F);
        // With illumination off, the gain starts at 1 everywhere and the dust step alone shapes
        // it.
        split_rows(gain.rows, [&](int y0, int y1) {
            for (int y = y0; y < y1; ++y) {
                const float* pg = ig ? ig->ptr<float>(y) : nullptr;
                float* po = gain.ptr<float>(y);
                for (int x = 0; x < gain.cols; ++x)
                    po[x] = pg ? 1.0f / pg[x] : 1.0f;
            }
        });
        if (k.dust > STEP_ON) {
            // Dust is sought on the plane already corrected for illumination, so that a broad
            // gradient is not taken for dust.
            const cv::Mat Lc = L.mul(gain);
            auto [gd, scale] = dust_gain_map(Lc, *p.disc, k.dust_size.value_or(80.0), k.dust_max.value_or(5.0) / 100.0);
            if (gd) {
                cv::Mat up, powd;
                // The dust map may be smaller than the image, so it is enlarged first. The power
                // sets the strength: at 50 % a gain of 1.04 becomes its square root, 1.02. If no
                // map was found the gain is left as it was.
                strip_resize(*gd, up, L.size(), 0, 0, cv::INTER_LINEAR);
                cv::pow(up, k.dust / 100.0, powd);
                gain = gain.mul(powd);
            }
        }
        gmap = gain;
        // A new array: `out` still shares the caller's pixels. Every channel
        // of a pixel times its gain, by strips.
        const int nc = out.channels();
        cv::Mat prod(out.size(), CV_MAKETYPE(CV_32F, nc));
        split_rows(out.rows, [&](int y0, int y1) {
            // f covers only this strip and starts at its own row 0, hence y - y0 below. Each strip
            // converts into its own buffer.
            cv::Mat f = out.rowRange(y0, y1);
            if (f.depth() != CV_32F)
                f.convertTo(f, CV_32F);
            for (int y = y0; y < y1; ++y) {
                const float* pf = f.ptr<float>(y - y0);
                const float* pg = gain.ptr<float>(y);
                float* po = prod.ptr<float>(y);
                for (int x = 0; x < out.cols; ++x)
                    for (int c = 0; c < nc; ++c)
                        po[x * nc + c] = pf[x * nc + c] * pg[x];
            }
        });
        out = prod;
    }
    // Noise is reduced before deconvolution, which would otherwise amplify it.
    if (k.nlm > NLM_ON)
        out = nlm_denoise(out, k.nlm, p.disc);
    if (k.rl_amount > STEP_ON)
        out = rl_deconvolve(out, k.rl_sigma.value_or(1.5), k.rl_iter.value_or(15.0), k.rl_amount / 100.0, p.disc);
    // Guarantees continuous float32 pixels to the caller, whichever steps ran.
    if (out.depth() != CV_32F || !out.isContinuous()) {
        cv::Mat f;
        out.convertTo(f, CV_32F);
        out = f.isContinuous() ? f : f.clone();
    }
    return {out, gmap};
}

}  // namespace

Corrected apply_corrections(const cv::Mat& raw, const ProcParams& p, const CacheKey& src_key)
{
    const double ill = p.get_or("illum", 0.0), dust = p.get_or("dust", 0.0), nlm = p.get_or("nlm", 0.0),
                 rla = p.get_or("rl_amount", 0.0);
    // With nothing to do, the input itself is returned in its own type, and the cache is neither
    // read nor replaced.
    if (raw.empty() || !(ill > STEP_ON || dust > STEP_ON || nlm > NLM_ON || rla > STEP_ON))
        return {raw, std::nullopt};
    CorrKey key = make_key(p, src_key);
    // Held through run_chain, so a second call with the same key waits and then finds the result
    // instead of computing it again.
    std::lock_guard lock(CORR_LOCK);
    if (CORR_CACHE.key && *CORR_CACHE.key == key)
        return CORR_CACHE.val;
    Corrected val = run_chain(raw, p, key);
    // Stored only after the chain has finished; an exception leaves the previous entry intact. The
    // returned images share their pixels with the cached ones, so callers must not write into
    // them.
    CORR_CACHE.key = std::move(key);
    CORR_CACHE.val = val;
    return val;
}

// Waits while a computation holds the lock. The answer can be outdated as soon as it is returned,
// because another call may replace the entry. It is false when all steps are off, as that case is
// never stored.
bool corrections_cached(const ProcParams& p, const CacheKey& src_key)
{
    const CorrKey key = make_key(p, src_key);
    std::lock_guard lock(CORR_LOCK);
    return CORR_CACHE.key && *CORR_CACHE.key == key;
}

}  // namespace brennic::processing
