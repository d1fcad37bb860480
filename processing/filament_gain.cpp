#include "processing/filament_detail.h"

#include "core/numeric.h"
#include "processing/strips.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace brennic::processing::detail {

namespace {

constexpr double kOff = 0.0001;
constexpr int kZones = 40;

void blur(const cv::Mat& src, cv::Mat& dst, double sigma) { gaussian_blur(src, dst, sigma); }

// Relative darkness below the clean chromosphere, smoothed.
cv::Mat smoothed_darkness(const FlattenedDisc& f)
{
    cv::Mat d(f.L.size(), CV_32F);
    split_rows(d.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* pl = f.L.ptr<float>(y);
            const float* pp = f.Pfull.ptr<float>(y);
            const float* pb = f.bgn.ptr<float>(y);
            const uchar* pc = f.m.empty() ? nullptr : f.m.ptr<uchar>(y);
            float* pd = d.ptr<float>(y);
            for (int x = 0; x < d.cols; ++x) {
                const float lf = pl[x] / pp[x];
                // The floor keeps the ratio finite where the clean level is low.
                pd[x] = std::clamp((pb[x] - lf) / std::max(pb[x], 0.25f), -1.0f, 1.0f);
                // The empty ground is no darkness: its blur would darken the
                // disc along the panels' edge.
                if (pc && !pc[x])
                    pd[x] = 0.0f;
            }
        }
    });
    cv::Mat ds;
    blur(d, ds, std::max(1.5, 0.0015 * f.R));
    return ds;
}

}  // namespace

void drop_dark_zones(std::vector<float>& nz)
{
    // The texture's spread never falls toward the limb, where the profile
    // divides the noise up. A zone whose spread stands clearly above that of
    // the zones beyond it owes the excess to dark structure: on a small disc
    // an inner ring holds a few dozen samples, and a filament across it can
    // double its spread, which the running maximum would then hand to every
    // ring outward, above the filaments' own darkness.
    // A texture that really fades toward the limb would lose most zones:
    // then nothing stands out, and the zones are left as measured.
    constexpr float kMargin = 1.25f;
    std::vector<float> out = nz, outer, scratch;
    int measured = 0, dropped = 0;
    for (int k = kZones - 1; k >= 0; --k) {
        float& v = out[static_cast<std::size_t>(k)];
        if (std::isnan(v))
            continue;
        ++measured;
        if (!outer.empty() && v > kMargin * num::median_of(outer, num::NanRule::omit, scratch)) {
            v = std::numeric_limits<float>::quiet_NaN();
            ++dropped;
        } else {
            outer.push_back(v);
        }
    }
    if (2 * dropped <= measured)
        nz = std::move(out);
}

namespace {

// Texture threshold per pixel from the zone spreads, never decreasing
// outward; empty when fewer than 3 zones were measured.
cv::Mat texture_threshold(const FlattenedDisc& f, const cv::Mat& ds)
{
    std::vector<float> nz = zone_spreads(f.r, ds, f.R, f.m);
    drop_dark_zones(nz);
    std::vector<double> xs, ys;
    for (int k = 0; k < kZones; ++k)
        if (!std::isnan(nz[static_cast<std::size_t>(k)])) {
            xs.push_back(k);
            ys.push_back(nz[static_cast<std::size_t>(k)]);
        }
    if (xs.size() < 3)
        return {};
    std::vector<double> level(kZones), zc(kZones);
    float run = -std::numeric_limits<float>::infinity();
    for (int k = 0; k < kZones; ++k) {
        // A quiet outer zone never lowers the threshold of an inner one.
        run = std::max(run, static_cast<float>(num::interp(k, xs, ys)));
        level[static_cast<std::size_t>(k)] = std::max(run, 0.0001f);
        zc[static_cast<std::size_t>(k)] = (k + 0.5) / kZones * 0.95 * f.R;
    }
    return interp_map(f.r, 1.0f, 3.5, zc, level);
}

// Which labelled components are compact, spots rather than streaks: the
// long axis of the pixels' spread at most kMaxElongation times the short
// one. A dark filament is as dark as a spot's core but long and thin; by
// area alone it would be shielded from its own enhancement.
constexpr double kMaxElongation = 3.0;

std::vector<bool> compact_components(const cv::Mat& labels, int nlab)
{
    struct Moments {
        double n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    };
    std::vector<Moments> m(static_cast<std::size_t>(nlab));
    for (int y = 0; y < labels.rows; ++y) {
        const int* pl = labels.ptr<int>(y);
        for (int x = 0; x < labels.cols; ++x)
            if (pl[x] > 0) {
                Moments& c = m[static_cast<std::size_t>(pl[x])];
                c.n += 1;
                c.sx += x;
                c.sy += y;
                c.sxx += double(x) * x;
                c.syy += double(y) * y;
                c.sxy += double(x) * y;
            }
    }
    std::vector<bool> out(static_cast<std::size_t>(nlab), false);
    for (std::size_t k = 1; k < m.size(); ++k) {
        const Moments& c = m[k];
        if (c.n < 1)
            continue;
        // Pixel squares add 1/12 to each variance, so a line of pixels has a width.
        const double mx = c.sx / c.n, my = c.sy / c.n;
        const double vxx = c.sxx / c.n - mx * mx + 1.0 / 12.0, vyy = c.syy / c.n - my * my + 1.0 / 12.0;
        const double vxy = c.sxy / c.n - mx * my;
        const double half = 0.5 * (vxx + vyy), dev = std::sqrt(0.25 * (vxx - vyy) * (vxx - vyy) + vxy * vxy);
        const double lo = std::max(half - dev, 1.0 / 12.0), hi = half + dev;
        out[k] = hi <= kMaxElongation * kMaxElongation * lo;
    }
    return out;
}

// A long component may still be a spot: umbrae joined by a narrower dark
// lane. Opened at 0.6 of its widest inscribed radius it falls apart into
// its umbrae; a filament, about as wide all along, stays one long part. The
// kernels' centroids (label image coordinates) and areas, or none when a
// part left is not compact or the parts hold less than half the component.
struct Kernel {
    cv::Point2d c;
    double area;
};

std::vector<Kernel> spot_kernels(const cv::Mat& labels, int k, const cv::Rect& box, double area)
{
    cv::Mat m;
    cv::copyMakeBorder(labels(box) == k, m, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::Mat dist;
    cv::distanceTransform(m, dist, cv::DIST_L2, cv::DIST_MASK_PRECISE);
    double widest = 0;
    cv::minMaxLoc(dist, nullptr, &widest);
    const int ro = static_cast<int>(0.6 * widest);
    if (ro < 1)
        return {};
    cv::Mat opened;
    cv::morphologyEx(m, opened, cv::MORPH_OPEN,
                     cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * ro + 1, 2 * ro + 1)), cv::Point(-1, -1),
                     1, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::Mat lab, st, ce;
    const int n = cv::connectedComponentsWithStats(opened, lab, st, ce, 8, CV_32S);
    const std::vector<bool> compact = compact_components(lab, n);
    std::vector<Kernel> out;
    double kept = 0;
    for (int j = 1; j < n; ++j) {
        if (!compact[static_cast<std::size_t>(j)])
            return {};
        const double a = st.at<int>(j, cv::CC_STAT_AREA);
        kept += a;
        out.push_back({{ce.at<double>(j, 0) + box.x - 1, ce.at<double>(j, 1) + box.y - 1}, a});
    }
    if (kept < 0.5 * area)
        return {};
    return out;
}

// Fade weight reduced around compact very dark spots (sunspots) and spot
// groups, so that neither effect touches them; w itself when there is none.
cv::Mat shield_spots(const FlattenedDisc& f, const cv::Mat& ds)
{
    const float lim = static_cast<float>(0.93 * f.R);
    const int H = ds.rows, W = ds.cols;
    cv::Mat core(ds.size(), CV_8U);
    // The rows holding core pixels, gathered per strip.
    std::vector<int> first(static_cast<std::size_t>(H), -1);
    split_rows(H, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* pd = ds.ptr<float>(y);
            const float* pr = f.r.ptr<float>(y);
            const uchar* pm = f.m.empty() ? nullptr : f.m.ptr<uchar>(y);
            uchar* pc = core.ptr<uchar>(y);
            bool row_any = false;
            for (int x = 0; x < W; ++x) {
                pc[x] = (pd[x] > 0.5f && pr[x] < lim && (!pm || pm[x])) ? 1 : 0;
                row_any = row_any || pc[x];
            }
            if (row_any)
                first[static_cast<std::size_t>(y)] = y;
        }
    });
    int cy0 = H, cy1 = -1;
    for (int y = 0; y < H; ++y)
        if (first[static_cast<std::size_t>(y)] >= 0) {
            cy0 = std::min(cy0, y);
            cy1 = y;
        }
    if (cy1 < 0)
        return f.w;
    // Labelling only the rows with core pixels finds the same components;
    // the centroid's row is moved back from the exact integer row sum.
    cv::Mat labels, stats, cent;
    const int nlab = cv::connectedComponentsWithStats(core.rowRange(cy0, cy1 + 1), labels, stats, cent, 8, CV_32S);
    cv::Mat prot = cv::Mat::zeros(ds.size(), CV_8U);
    const double max_area = 0.004 * CV_PI * f.R * f.R;
    const std::vector<bool> compact = compact_components(labels, nlab);
    bool drawn = false;
    int py0 = H, py1 = -1;
    const auto shield = [&](double cx, double cy, double area) {
        const double rad = std::min(std::max(0.012 * f.R, 3.0 * std::sqrt(area / CV_PI) + 0.006 * f.R), 0.12 * f.R);
        const cv::Point c(static_cast<int>(num::round_half_even(cx)), static_cast<int>(num::round_half_even(cy)));
        const int ir = static_cast<int>(num::round_half_even(rad));
        cv::circle(prot, c, ir, cv::Scalar(1), cv::FILLED);
        py0 = std::min(py0, c.y - ir - 1);
        py1 = std::max(py1, c.y + ir + 1);
        drawn = true;
    };
    for (int k = 1; k < nlab; ++k) {
        const double area = stats.at<int>(k, cv::CC_STAT_AREA);
        if (area < 2 || area > max_area)
            continue;
        std::vector<Kernel> kernels;
        if (!compact[static_cast<std::size_t>(k)]) {
            const cv::Rect box(stats.at<int>(k, cv::CC_STAT_LEFT), stats.at<int>(k, cv::CC_STAT_TOP),
                               stats.at<int>(k, cv::CC_STAT_WIDTH), stats.at<int>(k, cv::CC_STAT_HEIGHT));
            kernels = spot_kernels(labels, k, box, area);
            if (kernels.empty())
                continue;
        }
        // A group is shielded as one spot of its whole area, and around each
        // umbra, which a long group's disc may not reach.
        const auto n = static_cast<std::int64_t>(stats.at<int>(k, cv::CC_STAT_AREA));
        const std::int64_t sum_y = std::llround(cent.at<double>(k, 1) * static_cast<double>(n)) + cy0 * n;
        shield(cent.at<double>(k, 0), static_cast<double>(sum_y) / area, area);
        for (const Kernel& u : kernels)
            shield(u.c.x, u.c.y + cy0, u.area);
    }
    py0 = std::clamp(py0, 0, H);
    py1 = std::clamp(py1 + 1, 0, H);
    if (!drawn || py1 <= py0 || cv::countNonZero(prot.rowRange(py0, py1)) == 0)
        return f.w;
    // The blur of the drawn rows; beyond its reach the blur is exactly 0. A
    // margin of twice the reach keeps the band's own border on zero rows.
    const double sg = std::max(2.0, 0.006 * f.R);
    const int reach = (cvRound(sg * 4 * 2 + 1) | 1) / 2 + 1;
    const int ba = std::max(0, py0 - 2 * reach), bb = std::min(H, py1 + 2 * reach);
    cv::Mat pf;
    prot.rowRange(ba, bb).convertTo(pf, CV_32F);
    blur(pf, pf, sg);
    cv::Mat w(f.w.size(), CV_32F);
    split_rows(H, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* pw = f.w.ptr<float>(y);
            const float* pp = y >= ba && y < bb ? pf.ptr<float>(y - ba) : nullptr;
            float* po = w.ptr<float>(y);
            for (int x = 0; x < W; ++x)
                po[x] = pw[x] * (1.0f - std::clamp((pp ? pp[x] : 0.0f) * 1.5f, 0.0f, 1.0f));
        }
    });
    return w;
}

// Turns an excess darkness into a larger one along a power curve and takes
// the difference off the luminance.
cv::Mat gain(const cv::Mat& L, const FlattenedDisc& f, const cv::Mat& ds, const cv::Mat& thr, const cv::Mat& w,
             double amount)
{
    const double a = amount / 100.0;
    const float expo = static_cast<float>(1.0 / (1.0 + a));
    const float g = static_cast<float>(1.0 + 0.6 * a);
    cv::Mat out(L.size(), CV_32F);
    split_rows(L.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* pl = L.ptr<float>(y);
            const float* pd = ds.ptr<float>(y);
            const float* pt = thr.ptr<float>(y);
            const float* pw = w.ptr<float>(y);
            const float* pb = f.bgn.ptr<float>(y);
            const float* pp = f.Pfull.ptr<float>(y);
            float* po = out.ptr<float>(y);
            for (int x = 0; x < L.cols; ++x) {
                const float sig = std::max(pd[x] - pt[x], 0.0f);
                const float boosted = sig > 0.0f ? std::min(std::pow(sig, expo) * g, 0.95f) : 0.0f;
                const float extra = std::max(boosted - sig, 0.0f) * std::max(pb[x], 0.25f) * pp[x];
                po[x] = std::max(pl[x] - extra * pw[x], 0.0f);
            }
        }
    });
    return out;
}

// Local contrast added only near filaments.
cv::Mat add_detail(const cv::Mat& L, const cv::Mat& ds, const cv::Mat& thr, const cv::Mat& w, double detail)
{
    cv::Mat near(L.size(), CV_32F);
    split_rows(L.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* pd = ds.ptr<float>(y);
            const float* pt = thr.ptr<float>(y);
            float* pn = near.ptr<float>(y);
            for (int x = 0; x < L.cols; ++x)
                pn[x] = std::clamp(pd[x] / (3.0f * pt[x]), 0.0f, 1.0f);
        }
    });
    const double sm = std::max(2.0, 0.004 * std::max(L.rows, L.cols));
    cv::Mat nearb, base;
    blur(near, nearb, sm);
    blur(L, base, sm);
    const float c = static_cast<float>(detail / 100.0 * 2.0);
    cv::Mat out(L.size(), CV_32F);
    split_rows(L.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* pl = L.ptr<float>(y);
            const float* pb = base.ptr<float>(y);
            const float* pn = nearb.ptr<float>(y);
            const float* pw = w.ptr<float>(y);
            float* po = out.ptr<float>(y);
            for (int x = 0; x < L.cols; ++x)
                po[x] = std::max(pl[x] + c * (pl[x] - pb[x]) * pn[x] * pw[x], 0.0f);
        }
    });
    return out;
}

}  // namespace

std::vector<float> zone_spreads(const cv::Mat& r, const cv::Mat& ds, double R, const cv::Mat& covered)
{
    CV_Assert(r.type() == CV_32FC1 && ds.type() == CV_32FC1 && r.size() == ds.size());
    CV_Assert(covered.empty() || (covered.type() == CV_8UC1 && covered.size() == ds.size()));
    const float lim = static_cast<float>(0.95 * R);
    std::vector<int> zi;
    std::vector<float> vals;
    for (int y = 0; y < ds.rows; y += 4) {
        const float* pr = r.ptr<float>(y);
        const float* pd = ds.ptr<float>(y);
        const uchar* pc = covered.empty() ? nullptr : covered.ptr<uchar>(y);
        for (int x = 0; x < ds.cols; x += 4)
            if (pr[x] < lim && (!pc || pc[x])) {
                zi.push_back(std::min(static_cast<int>(pr[x] / lim * static_cast<float>(kZones)), kZones - 1));
                vals.push_back(pd[x]);
            }
    }
    // num::group_mad_sigmas(groups, 30), one zone per strip.
    const num::KeyGroups groups = strip_key_groups(zi, vals, kZones);
    std::vector<float> out(static_cast<std::size_t>(kZones), std::numeric_limits<float>::quiet_NaN());
    auto zones = [&](int k0, int k1) {
        std::vector<float> scratch, dev;
        for (int k = k0; k < k1; ++k) {
            if (groups.size(k) < 30)
                continue;
            const float med = num::median_of(groups.samples(k), num::NanRule::omit, scratch);
            if (std::isnan(med))
                continue;
            dev.assign(scratch.begin(), scratch.end());
            for (float& v : dev)
                v = std::abs(v - med);
            const float mad = num::median_of(dev, num::NanRule::omit, scratch);
            out[static_cast<std::size_t>(k)] = static_cast<float>(1.4826 * static_cast<double>(mad));
        }
    };
    if (Strips* st = current_strips(); st && !st->busy() && st->threads() > 1)
        st->rows(kZones, zones, 1);
    else
        zones(0, kZones);
    return out;
}

cv::Mat interp_map(const cv::Mat& x, float pre, double post, const std::vector<double>& xp,
                   const std::vector<double>& fp)
{
    CV_Assert(x.type() == CV_32FC1 && !xp.empty() && xp.size() == fp.size());
    const std::size_t n = xp.size();
    const double x0 = xp.front(), xn = xp.back();
    const double step = n > 1 ? (xn - x0) / static_cast<double>(n - 1) : 1.0;
    cv::Mat out(x.size(), CV_32F);
    split_rows(x.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* px = x.ptr<float>(y);
            float* po = out.ptr<float>(y);
            for (int i = 0; i < x.cols; ++i) {
                const double v = static_cast<double>(px[i] * pre);
                double r;
                if (std::isnan(v))
                    r = v;
                else if (v <= x0)
                    r = fp.front();
                else if (v >= xn)
                    r = fp.back();
                else {
                    // Guess the interval on the near-uniform grid, then settle
                    // it exactly: xp[j] <= v < xp[j + 1].
                    auto j = static_cast<std::size_t>(std::clamp((v - x0) / step, 0.0, static_cast<double>(n - 2)));
                    while (j > 0 && xp[j] > v)
                        --j;
                    while (j + 2 < n && xp[j + 1] <= v)
                        ++j;
                    const double t = (v - xp[j]) / (xp[j + 1] - xp[j]);
                    r = fp[j] + (fp[j + 1] - fp[j]) * t;
                }
                po[i] = static_cast<float>(post * r);
            }
        }
    });
    return out;
}

cv::Mat deepen_filaments(const FlattenedDisc& f, double amount, double detail)
{
    for (const cv::Mat* m : {&f.r, &f.w, &f.Pfull, &f.bgn})
        CV_Assert(m->type() == CV_32FC1 && m->size() == f.L.size());
    CV_Assert(f.L.type() == CV_32FC1);
    const cv::Mat ds = smoothed_darkness(f);
    const cv::Mat thr = texture_threshold(f, ds);
    if (thr.empty())
        return f.L;
    const cv::Mat w = shield_spots(f, ds);
    cv::Mat L = f.L;
    if (amount > kOff)
        L = gain(L, f, ds, thr, w, amount);
    if (detail > kOff)
        L = add_detail(L, ds, thr, w, detail);
    return L;
}

}  // namespace brennic::processing::detail
