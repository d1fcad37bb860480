#include "processing/filaments.h"

#include "core/numeric.h"
#include "processing/filament_detail.h"
#include "processing/strips.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace brennic::processing {

namespace {

constexpr double kOff = 0.0001;

}  // namespace

namespace detail {

namespace {

// Fade toward the limb: 1 inside 0.86 R, 0 from 0.93 R, a smoothstep between.
cv::Mat fade_weight(const cv::Mat& r, double R)
{
    const float a = static_cast<float>(0.93 * R), b = static_cast<float>(0.07 * R);
    cv::Mat w(r.size(), CV_32F);
    split_rows(r.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* pr = r.ptr<float>(y);
            float* pw = w.ptr<float>(y);
            for (int x = 0; x < r.cols; ++x) {
                const float t = std::clamp((a - pr[x]) / b, 0.0f, 1.0f);
                pw[x] = t * t * (3.0f - 2.0f * t);
            }
        }
    });
    return w;
}

// Ring medians of the working copy's covered pixels (all with an empty cs),
// one reduced pixel per ring, filled and smoothed along the ring index;
// empty when fewer than 10 rings can be measured.
std::vector<float> radial_profile(const cv::Mat& Ls, const cv::Mat& rs, double Rs, const cv::Mat& cs)
{
    const int nb = static_cast<int>(Rs) + 2;
    const float rlim = static_cast<float>(Rs);
    std::vector<int> keys;
    std::vector<float> vals;
    for (int y = 0; y < rs.rows; ++y) {
        const float* pr = rs.ptr<float>(y);
        const float* pl = Ls.ptr<float>(y);
        const uchar* pc = cs.empty() ? nullptr : cs.ptr<uchar>(y);
        for (int x = 0; x < rs.cols; ++x)
            if (pr[x] < rlim && (!pc || pc[x])) {
                keys.push_back(std::min(static_cast<int>(pr[x]), nb - 1));
                vals.push_back(pl[x]);
            }
    }
    // A ring holding a NaN counts as unmeasured and is filled below.
    std::vector<float> prof = num::group_medians(num::KeyGroups(keys, vals, nb), 8, num::NanRule::propagate);
    std::vector<double> xs, ys;
    for (int k = 0; k < nb; ++k)
        if (std::isfinite(prof[static_cast<std::size_t>(k)])) {
            xs.push_back(k);
            ys.push_back(prof[static_cast<std::size_t>(k)]);
        }
    if (xs.size() < 10)
        return {};
    cv::Mat col(nb, 1, CV_32F);
    for (int k = 0; k < nb; ++k)
        col.at<float>(k) = static_cast<float>(num::interp(k, xs, ys));
    cv::Mat smooth;
    cv::GaussianBlur(col, smooth, cv::Size(0, 0), 1.5, 1.5, cv::BORDER_REPLICATE);
    return std::vector<float>(smooth.begin<float>(), smooth.end<float>());
}

// Local mean of the flattened disc that ignores pixels darker than 0.92 of
// it: three passes, each reweighting by the previous level.
cv::Mat clean_chromosphere(const cv::Mat& Fs, const cv::Mat& ms, double Rs)
{
    const double sg = std::max(2.0, 0.07 * Rs);
    cv::Mat wt = ms.clone();
    cv::Mat bg(Fs.size(), CV_32F), fw, num, den;
    for (int pass = 0; pass < 3; ++pass) {
        fw = Fs.mul(wt);
        // Long kernels on the reduced copy: worth splitting too.
        gaussian_blur(fw, num, sg);
        gaussian_blur(wt, den, sg);
        split_rows(Fs.rows, [&](int y0, int y1) {
            for (int y = y0; y < y1; ++y) {
                const float* pn = num.ptr<float>(y);
                const float* pd = den.ptr<float>(y);
                const float* pf = Fs.ptr<float>(y);
                const float* pm = ms.ptr<float>(y);
                float* pb = bg.ptr<float>(y);
                float* pw = wt.ptr<float>(y);
                for (int x = 0; x < Fs.cols; ++x) {
                    pb[x] = pn[x] / std::max(pd[x], 0.0001f);
                    pw[x] = pm[x] * std::clamp((pf[x] / std::max(pb[x], 0.0001f) - 0.92f) / 0.06f, 0.0f, 1.0f);
                }
            }
        });
    }
    return bg;
}

}  // namespace

int reduction_factor(int rows, int cols)
{
    return std::max(1, static_cast<int>(num::round_half_even(std::max(rows, cols) / 900.0)));
}

std::optional<FlattenedDisc> flatten_disc(const cv::Mat& Lf, const geometry::Disc& disc, const cv::Mat& covered)
{
    const double R = disc.R;
    const int H = Lf.rows, W = Lf.cols;
    CV_Assert(covered.empty() || (covered.type() == CV_8UC1 && covered.size() == Lf.size()));
    // Shared cached map: read only.
    const cv::Mat r = strip_radius_map(H, W, disc.cx, disc.cy);

    // The profile and the clean level are measured on a copy near 900 px.
    const int f = reduction_factor(H, W);
    const cv::Size small(std::max(W / f, 16), std::max(H / f, 16));
    cv::Mat Ls, rs;
    strip_resize(Lf, Ls, small, 0, 0, cv::INTER_AREA);
    strip_resize(r, rs, small, 0, 0, cv::INTER_AREA);
    rs = rs / static_cast<float>(f);
    const double Rs = R / f;
    // A reduced pixel is covered only when wholly covered: one that blends
    // in the empty ground is darker than the disc there.
    cv::Mat cs;
    if (!covered.empty()) {
        cv::Mat cf, csf;
        covered.convertTo(cf, CV_32F);
        cf = cv::min(cf, 1.0f);
        strip_resize(cf, csf, small, 0, 0, cv::INTER_AREA);
        cs = csf >= 0.999f;
    }
    cv::Mat ms(small, CV_32F);
    const float inner = static_cast<float>(0.95 * Rs);
    for (int y = 0; y < ms.rows; ++y) {
        const float* pr = rs.ptr<float>(y);
        const uchar* pc = cs.empty() ? nullptr : cs.ptr<uchar>(y);
        float* pm = ms.ptr<float>(y);
        for (int x = 0; x < ms.cols; ++x)
            pm[x] = pr[x] < inner && (!pc || pc[x]) ? 1.0f : 0.0f;
    }
    if (cv::sum(ms)[0] < 500)
        return std::nullopt;

    const std::vector<float> prof = radial_profile(Ls, rs, Rs, cs);
    if (prof.empty())
        return std::nullopt;
    const float m = *std::max_element(prof.begin(), prof.end());
    // A disc of zeros has no profile to divide by.
    if (!(m > 0.0f))
        return std::nullopt;
    std::vector<double> centers(prof.size()), pv(prof.begin(), prof.end());
    for (std::size_t k = 0; k < prof.size(); ++k)
        centers[k] = (static_cast<double>(k) + 0.5) * f;
    const float floor = static_cast<float>(0.15 * static_cast<double>(m));
    FlattenedDisc out;
    out.L = Lf;
    out.R = R;
    out.r = r;
    out.w = fade_weight(r, R);
    if (!covered.empty()) {
        out.m = covered;
        // Nothing is changed on the empty ground.
        out.w.setTo(0.0f, covered == 0);
    }
    out.Pfull = interp_map(r, 1.0f, 1.0, centers, pv);
    split_rows(H, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            float* pp = out.Pfull.ptr<float>(y);
            for (int x = 0; x < W; ++x)
                pp[x] = std::max(pp[x], floor);
        }
    });
    const cv::Mat Ps = cv::max(interp_map(rs, static_cast<float>(f), 1.0, centers, pv), floor);
    const cv::Mat Fs = Ls / Ps;
    const cv::Mat bg = clean_chromosphere(Fs, ms, Rs);
    strip_resize(bg, out.bgn, cv::Size(W, H), 0, 0, cv::INTER_CUBIC);
    return out;
}

}  // namespace detail

cv::Mat boost_filaments(const cv::Mat& L, const std::optional<geometry::Disc>& disc, double amount, double detail,
                        const cv::Mat& covered)
{
    if (!disc || (amount <= kOff && detail <= kOff))
        return L;
    if (disc->R < 20)
        return L;
    CV_Assert(L.dims == 2 && L.channels() == 1);
    cv::Mat Lf;
    if (L.type() == CV_32FC1 && L.isContinuous())
        Lf = L;
    else
        L.convertTo(Lf, CV_32F);  // values kept, no scaling
    const auto flat = detail::flatten_disc(Lf, *disc, covered);
    if (!flat)
        return Lf;
    return detail::deepen_filaments(*flat, amount, detail);
}

}  // namespace brennic::processing
