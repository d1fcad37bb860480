/*
 * Models the light around the disc as a table of medians over angular sectors and distance rings,
 * then reads it back by interpolation. A list of band pixels drives both passes: half of them fill
 * the table, and all of them receive a value from it. In between, gaps are filled and sectors
 * smoothed, in that order, so that no missing cell spreads to its neighbours. Too little data at
 * any check returns an empty result, which boost_prominences recognises by its empty plane.
 */
#include "processing/sky_background.h"

#include "core/numeric.h"
#include "processing/pixel_ops.h"
#include "processing/strips.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace brennic::processing {

namespace {

// Region bounds from a real coordinate, clamped before the integer
// conversion so that a centre far outside the image cannot overflow.
int clamp_bound(double v, int hi) { return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(hi))); }

// Linear fill over the index of the finite entries, end values held.
std::vector<float> fill_by_index(const std::vector<float>& v)
{
    // Needs at least one finite entry to interpolate from; the callers check for three. NaN, 2,
    // NaN, 4 becomes 2, 2, 3, 4.
    std::vector<double> xs, ys;
    for (std::size_t i = 0; i < v.size(); ++i)
        if (std::isfinite(v[i])) {
            xs.push_back(static_cast<double>(i));
            ys.push_back(v[i]);
        }
    std::vector<float> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        out[i] = static_cast<float>(num::interp(static_cast<double>(i), xs, ys));
    return out;
}

// Coordinates of one band pixel on the ring and sector axes.
struct Coord {
    // Fractional table positions: the whole part names the cell, and the cell's centre lies at +
    // 0.5.
    double kf;
    double sf;
};

}  // namespace

SkyBackground sky_background(const cv::Mat& L, const cv::Mat& dist, double radius, cv::Point2d cen,
                             double reach, int nsec, int nbin, SkySigma sigma_mode)
{
    CV_Assert(L.type() == CV_32FC1 && dist.type() == CV_32FC1 && L.size() == dist.size());
    CV_Assert(nsec > 0 && nbin > 1);
    const int H = L.rows, W = L.cols;
    const double cx = cen.x, cy = cen.y;
    const double e = radius * (1.0 + reach);
    // A box around the outer circle with a small margin. The upper bounds are exclusive, hence the
    // larger addition there. A box wholly off the image clamps to an empty range.
    const int y0 = clamp_bound(std::trunc(cy - e) - 2, H), x0 = clamp_bound(std::trunc(cx - e) - 2, W);
    const int y1 = clamp_bound(std::trunc(cy + e) + 3, H), x1 = clamp_bound(std::trunc(cx + e) + 3, W);
    const float outer = static_cast<float>(reach * radius);

    // Band pixels in row-major order over the region, as image offsets.
    const std::vector<int> band = gather_rows<int>(std::max(0, y1 - y0), [&](int r, std::vector<int>& part) {
        const int y = y0 + r;
        const float* d = dist.ptr<float>(y);
        for (int x = x0; x < x1; ++x)
            if (d[x] > 0.0f && d[x] < outer)
                part.push_back(y * W + x);
    });
    // Too few pixels to fill the table; the empty plane tells the caller that there is no model.
    if (band.size() < 2000)
        return {};

    // The square root makes rings thin near the limb, where light falls steeply, and wide far out.
    // With radius 1000, reach 0.34 and 64 rings, ring 32 starts at 340 * (32 / 64)^2 = 85 px.
    const double kscale = nbin / std::sqrt(reach);
    const auto coord = [&](int off) {
        const int y = off / W, x = off % W;
        const double dd = dist.ptr<float>(y)[x];
        const double ang = std::atan2(y - cy, x - cx);
        return Coord{std::sqrt(dd / radius) * kscale, (ang + CV_PI) / (2.0 * CV_PI) * nsec};
    };

    // Every second band pixel feeds the cell statistics.
    constexpr int kChunk = 4096;
    // Rounded up yet within the list: 2001 pixels give 1001 samples, the last at index 2000.
    const std::size_t nsamp = (band.size() + 1) / 2;
    std::vector<int> keys(nsamp);
    std::vector<float> vals(nsamp);
    split_rows(static_cast<int>((nsamp + kChunk - 1) / kChunk), [&](int c0, int c1) {
        const std::size_t j0 = static_cast<std::size_t>(c0) * kChunk;
        const std::size_t j1 = std::min(nsamp, static_cast<std::size_t>(c1) * kChunk);
        for (std::size_t j = j0; j < j1; ++j) {
            const int off = band[2 * j];
            const Coord c = coord(off);
            // Rounding near the outer edge could otherwise give ring nbin, outside the table.
            const int k = std::clamp(static_cast<int>(c.kf), 0, nbin - 1);
            // sf = nsec at the angle pi: the last sector.
            const int s = std::clamp(static_cast<int>(c.sf), 0, nsec - 1);
            // Rings of one sector lie together: sector 2, ring 5 of 64 is cell 133. The same
            // layout is used by every later access to the table.
            keys[j] = s * nbin + k;
            vals[j] = L.ptr<float>(off / W)[off % W];
        }
    });
    const num::KeyGroups groups = strip_key_groups(keys, vals, nsec * nbin);
    // num::group_medians(groups, 12), the cells split over the strips.
    std::vector<float> P(static_cast<std::size_t>(groups.groups()), std::numeric_limits<float>::quiet_NaN());
    split_rows(groups.groups(), [&](int g0, int g1) {
        std::vector<float> scratch;
        // Cells with under 12 samples stay NaN, which marks them as gaps for the filling below.
        for (int g = g0; g < g1; ++g)
            if (groups.size(g) >= 12)
                P[static_cast<std::size_t>(g)] = num::median_of(groups.samples(g), num::NanRule::omit, scratch);
    });
    if (std::none_of(P.begin(), P.end(), [](float v) { return std::isfinite(v); }))
        return {};

    const auto at = [&](int s, int k) -> float& { return P[static_cast<std::size_t>(s * nbin + k)]; };
    // Median of each ring across the sectors, taken before any filling so that only measured cells
    // count.
    std::vector<float> pooled(static_cast<std::size_t>(nbin));
    {
        std::vector<float> col, scratch;
        for (int k = 0; k < nbin; ++k) {
            col.clear();
            for (int s = 0; s < nsec; ++s)
                col.push_back(at(s, k));
            pooled[static_cast<std::size_t>(k)] = num::median_of(col, num::NanRule::omit, scratch);
        }
    }
    const auto finite_rings = std::count_if(pooled.begin(), pooled.end(), [](float v) { return std::isfinite(v); });
    if (finite_rings < 3)
        return {};
    // From here on pooled has no gaps and can serve any sector.
    pooled = fill_by_index(pooled);

    std::vector<float> row(static_cast<std::size_t>(nbin));
    for (int s = 0; s < nsec; ++s) {
        for (int k = 0; k < nbin; ++k)
            row[static_cast<std::size_t>(k)] = at(s, k);
        const auto finite = std::count_if(row.begin(), row.end(), [](float v) { return std::isfinite(v); });
        // With under three measured rings a sector keeps those and borrows the rest from the
        // pooled profile. Otherwise it fills its gaps from its own rings, which preserves its own
        // brightness.
        if (finite < 3) {
            for (int k = 0; k < nbin; ++k)
                if (!std::isfinite(at(s, k)))
                    at(s, k) = pooled[static_cast<std::size_t>(k)];
        } else {
            const std::vector<float> filled = fill_by_index(row);
            for (int k = 0; k < nbin; ++k)
                at(s, k) = filled[static_cast<std::size_t>(k)];
        }
    }

    // Short smoothing across neighbouring sectors only: a narrow ring of
    // halo light must stay in the model.
    {
        // A copy of the unsmoothed table, since the loop overwrites P while neighbours still need
        // the old values.
        const std::vector<float> prev = P;
        const auto old = [&](int s, int k) { return prev[static_cast<std::size_t>(s * nbin + k)]; };
        for (int s = 0; s < nsec; ++s) {
            // Sectors wrap round the circle: of 24, sector 0 has 23 and 1 as neighbours.
            const int sm = (s - 1 + nsec) % nsec, sp = (s + 1) % nsec;
            for (int k = 0; k < nbin; ++k)
                at(s, k) = 0.25f * old(sm, k) + 0.5f * old(s, k) + 0.25f * old(sp, k);
        }
    }

    SkyBackground out;
    // Zeroed by strips: the fresh plane's pages are faulted in on all threads.
    out.bg.create(L.size(), CV_32F);
    split_rows(H, [&](int ya, int yb) { out.bg.rowRange(ya, yb).setTo(0.0f); });
    const bool want_sigma = sigma_mode == SkySigma::compute;
    std::vector<float> res(want_sigma ? band.size() : 0);
    // For 64 rings this is 62.999, so k0 is at most 62 and k0 + 1 stays inside the table.
    const double kmax = nbin - 1.001;
    // Band pixels are independent here: chunks of them may run on the
    // pipeline's strips, each residual kept at its band position.
    const int chunks = static_cast<int>((band.size() + kChunk - 1) / kChunk);
    split_rows(chunks, [&](int c0, int c1) {
        const std::size_t i0 = static_cast<std::size_t>(c0) * kChunk;
        const std::size_t i1 = std::min(band.size(), static_cast<std::size_t>(c1) * kChunk);
        for (std::size_t i = i0; i < i1; ++i) {
            const int off = band[i];
            const Coord c = coord(off);
            // Shifts from cell edges to cell centres. Positions before the first centre clamp to 0
            // and take the first ring's value.
            const double kk = std::clamp(c.kf - 0.5, 0.0, kmax);
            const int k0 = static_cast<int>(kk);
            const float tk = static_cast<float>(kk - k0);
            // With sf = 0.2 this is -0.3: the floor is -1, ts is 0.7, s0 wraps to the last sector
            // and s1 is 0, so no seam appears at the angle pi.
            const double ss = c.sf - 0.5;
            const double fl = std::floor(ss);
            const float ts = static_cast<float>(ss - fl);
            int s0 = static_cast<int>(fl) % nsec;
            if (s0 < 0)
                s0 += nsec;
            const int s1 = (s0 + 1) % nsec;
            const float bgv = (1.0f - tk) * ((1.0f - ts) * at(s0, k0) + ts * at(s1, k0)) +
                              tk * ((1.0f - ts) * at(s0, k0 + 1) + ts * at(s1, k0 + 1));
            const int y = off / W, x = off % W;
            out.bg.ptr<float>(y)[x] = bgv;
            if (want_sigma)
                res[i] = L.ptr<float>(y)[x] - bgv;
        }
    });
    if (want_sigma) {
        std::vector<float> scratch;
        // Scaled median absolute deviation over the whole band, so a few bright prominences hardly
        // raise it. The residuals are overwritten by their deviations on the way.
        const float med = num::median_of(res, num::NanRule::propagate, scratch);
        for (float& v : res)
            v = std::abs(v - med);
        out.sigma = 1.4826f * num::median_of(res, num::NanRule::propagate, scratch);
    }
    return out;
}

}  // namespace brennic::processing
