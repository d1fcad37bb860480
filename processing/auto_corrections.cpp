/*
 * Makes one grey float32 plane of the stack and takes two independent measurements from it: the
 * spread of the fitted illumination inside the disc, and the blur of the limb. Each one adds its
 * values and its line of text only when it succeeds. A caller must therefore expect keys to be
 * missing from the result.
 */
#include "processing/auto_corrections.h"

#include "core/numeric.h"
#include "core/text.h"
#include "processing/blur_estimate.h"
#include "processing/illumination.h"
#include "sources/pixels.h"
#include "processing/strips.h"

#include <array>
#include <vector>

namespace brennic::processing {

AutoProposal auto_corrections(const cv::Mat& stack, const std::optional<geometry::Disc>& disc)
{
    AutoProposal out;
    // Negated so that a NaN radius is refused as well.
    if (!disc || !(disc->R > 50.0))
        return out;
    cv::Mat L = sources::to_gray(stack);
    if (L.type() != CV_32F || !L.isContinuous()) {
        cv::Mat f;
        L.convertTo(f, CV_32F);
        L = f.isContinuous() ? f : f.clone();
    }

    const auto [gs, s] = illum_fit_small(L, *disc, 2);
    if (gs) {
        // The fit is on a reduced image, so centre and radius are multiplied by s. Only the inner
        // 90 % of the radius is sampled, which keeps the limb out.
        const cv::Mat r = strip_radius_map(gs->rows, gs->cols, disc->cx * s, disc->cy * s);
        const float lim = static_cast<float>(0.9 * disc->R * s);
        std::vector<float> v;
        for (int y = 0; y < gs->rows; ++y) {
            const float* pg = gs->ptr<float>(y);
            const float* pr = r.ptr<float>(y);
            for (int x = 0; x < gs->cols; ++x)
                if (pr[x] < lim)
                    v.push_back(pg[x]);
        }
        constexpr std::array<double, 2> qs{5.0, 95.0};
        const auto p = num::percentiles(std::move(v), qs);
        const double spread = p[1] - p[0];
        // Percentiles of 0.94 and 1.02 give a spread of 0.08, above the threshold; the text shows
        // half of it, ±4 %.
        if (spread > 0.03) {
            out.vals["illum"] = 100.0;
            out.info.push_back("gradiente de iluminación de ±" + fmt_fixed(spread * 50, 0) + " % detectado → corregido");
        } else {
            out.vals["illum"] = 0.0;
            out.info.push_back("iluminación uniforme (< 3 %) → sin corrección");
        }
    }

    if (const auto sg = estimate_psf_sigma(L, *disc)) {
        // Decided on the unrounded sigma. Sigma and iterations are proposed in both cases; only
        // the amount, 60 or 0, turns the step on or off.
        const bool deconvolve = *sg >= 0.8;
        out.vals["rl_sigma"] = num::round_to(*sg, 1);
        out.vals["rl_iter"] = 15.0;
        out.vals["rl_amount"] = deconvolve ? 60.0 : 0.0;
        out.info.push_back("desenfoque del limbo σ ≈ " + fmt_fixed(*sg, 1) + " px → "
                           + (deconvolve ? "Richardson-Lucy activado" : "ya es suficientemente nítido, sin deconvolución"));
    }
    return out;
}

}  // namespace brennic::processing

