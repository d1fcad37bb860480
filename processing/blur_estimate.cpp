/*
 * Averages the brightness around the disc into a radial profile across the limb, smooths it, and
 * finds its steepest outward fall. That slope and the step between disc and sky levels give the
 * sigma of an equivalent Gaussian edge. The result is empty whenever the profile is incomplete or
 * shows no usable fall.
 */
#include "processing/blur_estimate.h"

#include "core/numeric.h"
#include "processing/strips.h"

#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace brennic::processing {

std::optional<double> estimate_psf_sigma(const cv::Mat& L, const geometry::Disc& disc)
{
    if (disc.R < 50.0)
        return std::nullopt;
    cv::Mat f;
    if (L.type() == CV_32F)
        f = L;
    else
        L.convertTo(f, CV_32F);
    const cv::Mat r = strip_radius_map(f.rows, f.cols, disc.cx, disc.cy);

    constexpr int NB = 57;
    constexpr double HALF = 14.0;
    std::array<double, NB> sum{};
    std::array<long long, NB> cnt{};
    // Only the pixels that can reach the band are read: per row, the two
    // column spans of the ring, widened by 2 px; the test on r decides.
    const double rout = disc.R + HALF + 2.0, rin = disc.R - HALF - 2.0;
    const int y0 = std::max(0, static_cast<int>(std::floor(disc.cy - rout)));
    const int y1 = std::min(f.rows, static_cast<int>(std::ceil(disc.cy + rout)) + 1);
    const float R = static_cast<float>(disc.R);
    auto scan = [&](int y, double xa, double xb) {
        const int a = std::max(0, static_cast<int>(std::floor(xa)));
        const int b = std::min(f.cols, static_cast<int>(std::ceil(xb)) + 1);
        const float* pl = f.ptr<float>(y);
        const float* pr = r.ptr<float>(y);
        for (int x = a; x < b; ++x) {
            const float d = pr[x] - R;
            // The strict limit keeps the bin index within 0..56, and the negated form also drops
            // NaN.
            if (!(std::abs(d) < static_cast<float>(HALF)))
                continue;
            // Bins are centred every 0.5 px: d = -14 would be bin 0, the limb itself is bin 28,
            // and d = 13.9 gives 55.8, bin 56.
            const auto ib = static_cast<int>(std::nearbyint((d + 14.0f) * 2.0f));
            sum[static_cast<std::size_t>(ib)] += static_cast<double>(pl[x]);
            ++cnt[static_cast<std::size_t>(ib)];
        }
    };
    for (int y = y0; y < y1; ++y) {
        const double dy = y - disc.cy;
        // The rounded-out row range can pass the outer circle, where the root would be of a
        // negative number; zero is used instead.
        const double wo = std::sqrt(std::max(rout * rout - dy * dy, 0.0));
        // Rows that cross the inner circle skip its interior. Near its top and bottom the two
        // widened spans can overlap, but pixels there are about 16 px inside the limb, so the band
        // test drops them and none is counted twice.
        if (rin > 0 && std::abs(dy) < rin) {
            const double wi = std::sqrt(rin * rin - dy * dy);
            scan(y, disc.cx - wo, disc.cx - wi);
            scan(y, disc.cx + wi, disc.cx + wo);
        } else {
            scan(y, disc.cx - wo, disc.cx + wo);
        }
    }
    std::array<double, NB> prof{};
    for (int k = 0; k < NB; ++k) {
        if (cnt[static_cast<std::size_t>(k)] < 5)
            return std::nullopt;
        prof[static_cast<std::size_t>(k)] = sum[static_cast<std::size_t>(k)] / static_cast<double>(cnt[static_cast<std::size_t>(k)]);
    }

    // Five-bin moving average, the ends held.
    std::array<double, NB + 4> ext{};
    ext[0] = ext[1] = prof[0];
    for (int k = 0; k < NB; ++k)
        ext[static_cast<std::size_t>(k) + 2] = prof[static_cast<std::size_t>(k)];
    ext[NB + 2] = ext[NB + 3] = prof[NB - 1];
    std::array<double, NB> sm{};
    for (int k = 0; k < NB; ++k) {
        double a = 0.0;
        for (int t = 0; t < 5; ++t)
            a += ext[static_cast<std::size_t>(k + t)] * (1.0 / 5.0);
        sm[static_cast<std::size_t>(k)] = a;
    }

    // Gradient at a spacing of 0.5 px.
    double gmin = (sm[1] - sm[0]) / 0.5;
    // Central differences span two bins, hence 1.0 px; the two ends use one-sided differences over
    // 0.5 px. The minimum is the steepest fall, as the profile runs outwards.
    for (int k = 1; k < NB - 1; ++k)
        gmin = std::min(gmin, (sm[static_cast<std::size_t>(k) + 1] - sm[static_cast<std::size_t>(k) - 1]) / 1.0);
    gmin = std::min(gmin, (sm[NB - 1] - sm[NB - 2]) / 0.5);
    const double slope = -gmin;

    // Bins 0..13 cover -14 to -7.5 px, the disc level; bins 42..56 cover +7 to +14 px, the sky.
    // The low percentile keeps bright material beyond the limb from raising the sky level.
    const double inner = num::median(std::vector<double>(sm.begin(), sm.begin() + 14));
    const double outer = num::percentile(std::vector<double>(sm.begin() + 42, sm.end()), 20.0);
    const double jump = inner - outer;
    if (slope <= 1e-6 || jump <= 1e-4)
        return std::nullopt;
    // A jump of 0.4 with a slope of 0.1 per px gives 1.60, then sqrt(2.55 - 0.36) = 1.48. A raw
    // sigma of 0.5 would make the difference negative, so it is held at 0.01 and the clamp returns
    // 0.6.
    double sg = jump / (slope * std::sqrt(2.0 * std::numbers::pi));
    sg = std::sqrt(std::max(sg * sg - 0.36, 0.01));
    return std::clamp(sg, 0.6, 3.5);
}

}  // namespace brennic::processing
