#include "processing/prominences.h"

#include "core/numeric.h"
#include "processing/pixel_ops.h"
#include "processing/sky_background.h"
#include "processing/strip_select.h"
#include "processing/strips.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace brennic::processing {

namespace {

constexpr double kOff = 0.0001;

void blur(const cv::Mat& src, cv::Mat& dst, double sigma) { gaussian_blur(src, dst, sigma); }

// Local error of the halo model: steep or bright background raises it.
cv::Mat model_error(const cv::Mat& bg, double radius)
{
    cv::Mat err(bg.size(), CV_32F);
    split_rows(bg.rows, [&](int y0, int y1) {
        // Sobel on a view reads the real rows around it.
        cv::Mat gx, gy;
        cv::Sobel(bg.rowRange(y0, y1), gx, CV_32F, 1, 0, 3);
        cv::Sobel(bg.rowRange(y0, y1), gy, CV_32F, 0, 1, 3);
        for (int y = y0; y < y1; ++y) {
            const float* px = gx.ptr<float>(y - y0);
            const float* py = gy.ptr<float>(y - y0);
            const float* pb = bg.ptr<float>(y);
            float* pe = err.ptr<float>(y);
            for (int x = 0; x < bg.cols; ++x) {
                // Dividing by 8 turns the 3 x 3 response into a slope per pixel.
                const float sx = px[x] / 8.0f, sy = py[x] / 8.0f;
                pe[x] = 0.75f * std::sqrt(sx * sx + sy * sy) + 0.04f * std::max(pb[x], 0.0f);
            }
        }
    });
    cv::Mat out;
    blur(err, out, std::max(1.0, 0.002 * radius));
    return out;
}

// Takes part of the halo above its far-ring level off the image and the
// model alike, outside the disc and fading out at 0.32 radii.
void remove_halo(cv::Mat& Lw, cv::Mat& bg, const cv::Mat& dist, double radius, double halo)
{
    const float lo = static_cast<float>(0.26 * radius), hi = static_cast<float>(0.32 * radius);
    std::vector<float> far = gather_rows(bg.rows, [&](int y, std::vector<float>& out) {
        const float* pd = dist.ptr<float>(y);
        const float* pb = bg.ptr<float>(y);
        for (int x = 0; x < bg.cols; ++x)
            if (pd[x] > lo && pd[x] < hi)
                out.push_back(pb[x]);
    });
    const float floor = far.size() > 100 ? static_cast<float>(strip_percentiles(far, std::array<double, 1>{50.0})[0]) : 0.0f;
    const float fade_w = static_cast<float>(0.08 * radius);
    const float k = static_cast<float>(std::clamp(halo / 100.0, 0.0, 1.0));
    cv::Mat outL(Lw.size(), CV_32F), outB(bg.size(), CV_32F);
    split_rows(bg.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* pd = dist.ptr<float>(y);
            const float* pb = bg.ptr<float>(y);
            const float* pl = Lw.ptr<float>(y);
            float* ol = outL.ptr<float>(y);
            float* ob = outB.ptr<float>(y);
            for (int x = 0; x < bg.cols; ++x) {
                const float fade = std::clamp((hi - pd[x]) / fade_w, 0.0f, 1.0f);
                const float outside = pd[x] > 0.0f ? 1.0f : 0.0f;
                const float excess = std::max(pb[x] - floor, 0.0f) * fade * outside;
                const float cut = k * excess;
                ol[x] = std::max(pl[x] - cut, 0.0f);
                ob[x] = pb[x] - cut;
            }
        }
    });
    Lw = outL;
    bg = outB;
}

// Image minus model outside the disc, 0 on and inside it.
cv::Mat residual(const cv::Mat& Lw, const cv::Mat& bg, const cv::Mat& dist)
{
    cv::Mat r(Lw.size(), CV_32F);
    split_rows(Lw.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* pl = Lw.ptr<float>(y);
            const float* pb = bg.ptr<float>(y);
            const float* pd = dist.ptr<float>(y);
            float* pr = r.ptr<float>(y);
            for (int x = 0; x < Lw.cols; ++x)
                pr[x] = pd[x] > 0.0f ? pl[x] - pb[x] : 0.0f;
        }
    });
    return r;
}

// Robust noise of the smoothed residual over the zone; none when the zone is
// empty (an image that ends inside the gap).
std::optional<double> zone_noise(const cv::Mat& rs, const cv::Mat& w, const cv::Mat& dist, double radius)
{
    const float near_limb = static_cast<float>(0.05 * radius);
    // The zone pixels in row order, gathered by strips, with a flag for those
    // beyond the limb's edge; every 5th of the chosen is kept.
    const std::vector<float> flags = gather_rows(w.rows, [&](int y, std::vector<float>& out) {
        const float* pw = w.ptr<float>(y);
        const float* pd = dist.ptr<float>(y);
        for (int x = 0; x < w.cols; ++x)
            if (pw[x] > 0.02f)
                out.push_back(pd[x] > near_limb ? 1.0f : 0.0f);
    });
    const std::vector<float> zone = gather_rows(w.rows, [&](int y, std::vector<float>& out) {
        const float* pw = w.ptr<float>(y);
        const float* pr = rs.ptr<float>(y);
        for (int x = 0; x < w.cols; ++x)
            if (pw[x] > 0.02f)
                out.push_back(pr[x]);
    });
    const auto beyond = static_cast<std::size_t>(std::count(flags.begin(), flags.end(), 1.0f));
    const bool use_dist = beyond >= 1000;
    std::vector<float> rv;
    std::size_t seen = 0;
    for (std::size_t i = 0; i < zone.size(); ++i) {
        if (use_dist && flags[i] == 0.0f)
            continue;
        if (seen++ % 5 == 0)
            rv.push_back(zone[i]);
    }
    if (rv.empty())
        return std::nullopt;
    const float med = strip_median_of(rv, num::NanRule::propagate);
    for (float& v : rv)
        v = std::abs(v - med);
    const float mad = strip_median_of(rv, num::NanRule::propagate);
    return std::max(1.4826 * static_cast<double>(mad), 1e-06);
}

// Lifts the smoothed residual above its threshold through a power below 1
// and a gain, blended in by the zone weight. Returns false when the zone
// gives no noise sample; Lw is then left as it is.
bool boost(cv::Mat& Lw, const cv::Mat& bg, const cv::Mat& resid, const cv::Mat& model_err, const cv::Mat& w,
           const cv::Mat& dist, double radius, double amount)
{
    const double a = amount / 100.0;
    cv::Mat rs;
    blur(resid, rs, std::max(1.5, 0.0015 * radius));
    const auto noise = zone_noise(rs, w, dist, radius);
    if (!noise)
        return false;
    const float thr0 = static_cast<float>(3.5 * *noise);
    const float expo = static_cast<float>(1.0 / (1.0 + 2.0 * a));
    const float gain = static_cast<float>(1.0 + 1.5 * a);
    cv::Mat out(Lw.size(), CV_32F);
    split_rows(Lw.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* pl = Lw.ptr<float>(y);
            const float* pb = bg.ptr<float>(y);
            const float* pr = resid.ptr<float>(y);
            const float* ps = rs.ptr<float>(y);
            const float* pe = model_err.ptr<float>(y);
            const float* pw = w.ptr<float>(y);
            float* po = out.ptr<float>(y);
            for (int x = 0; x < Lw.cols; ++x) {
                const float fine = pr[x] - ps[x];
                const float thr = std::max(thr0, pe[x]);
                const float sig = std::max(ps[x] - thr, 0.0f);
                const float low = std::min(ps[x], thr);
                const float boosted = std::pow(sig, expo) * gain;
                const float lp = pb[x] + low + boosted + fine;
                po[x] = pl[x] * (1.0f - pw[x]) + lp * pw[x];
            }
        }
    });
    Lw = out;
    return true;
}

// High-pass of the residual above the model error, so the limb's step
// leaves no ring.
cv::Mat add_detail(const cv::Mat& Lw, const cv::Mat& resid, const cv::Mat& model_err, const cv::Mat& w,
                   double detail)
{
    const int dim = std::max(Lw.rows, Lw.cols);
    cv::Mat rd(resid.size(), CV_32F);
    split_rows(resid.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* pr = resid.ptr<float>(y);
            const float* pe = model_err.ptr<float>(y);
            float* pd = rd.ptr<float>(y);
            for (int x = 0; x < resid.cols; ++x)
                pd[x] = std::max(pr[x] - pe[x], 0.0f);
        }
    });
    cv::Mat base;
    blur(rd, base, std::max(2.0, 0.004 * dim));
    const float c = static_cast<float>(detail / 100.0 * 3.0);
    cv::Mat out(Lw.size(), CV_32F);
    split_rows(Lw.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* pl = Lw.ptr<float>(y);
            const float* pd = rd.ptr<float>(y);
            const float* pb = base.ptr<float>(y);
            const float* pw = w.ptr<float>(y);
            float* po = out.ptr<float>(y);
            for (int x = 0; x < Lw.cols; ++x)
                po[x] = std::max(pl[x] + c * (pd[x] - pb[x]) * pw[x], 0.0f);
        }
    });
    return out;
}

}  // namespace

cv::Mat boost_prominences(const cv::Mat& L, const std::optional<ProminenceGeometry>& geo, double amount,
                          double detail, double halo)
{
    if (!geo)
        return L;
    const cv::Mat& w = geo->weight;
    const cv::Mat& dist = geo->dist;
    const double radius = geo->radius;
    if (amount <= kOff && detail <= kOff && halo <= kOff)
        return L;
    CV_Assert(L.type() == CV_32FC1 && w.type() == CV_32FC1 && dist.type() == CV_32FC1);
    CV_Assert(w.size() == L.size() && dist.size() == L.size());
    cv::Mat bg = sky_background(L, dist, radius, geo->centre, 0.34, 24, 64, SkySigma::skip).bg;
    if (bg.empty())
        return L;

    // From the model before any halo removal.
    const bool shaped = amount > kOff || detail > kOff;
    const cv::Mat model_err = shaped ? model_error(bg, radius) : cv::Mat();
    // Every stage builds new planes, so L is never written.
    cv::Mat Lw = L;
    if (halo > kOff)
        remove_halo(Lw, bg, dist, radius, halo);
    if (!shaped)
        return Lw;
    cv::Mat resid = residual(Lw, bg, dist);
    if (amount > kOff && boost(Lw, bg, resid, model_err, w, dist, radius, amount))
        resid = residual(Lw, bg, dist);
    if (detail > kOff)
        Lw = add_detail(Lw, resid, model_err, w, detail);
    return Lw;
}

}  // namespace brennic::processing
