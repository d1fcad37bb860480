/*
 * Compares a narrow local mean of the disc's radial ratio with a broad one, so that a mote shows
 * as a small dip, and turns the dip into a gain. Weights for depth, roundness and distance from
 * the limb multiply the dip first, so one of them at 0 is enough to cancel it. All lengths are
 * first scaled by s to the reduced luminance.
 */
#include "processing/dust.h"

#include "processing/helpers.h"
#include "processing/illumination.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace brennic::processing {

namespace {

cv::Mat blur(const cv::Mat& m, double sigma)
{
    cv::Mat out;
    cv::GaussianBlur(m, out, cv::Size(0, 0), sigma);
    return out;
}

}  // namespace

std::pair<std::optional<cv::Mat>, double> dust_gain_map(const cv::Mat& L, const geometry::Disc& disc,
                                                        double size, double max_depth)
{
    const auto [Ls, s] = small_luma(L, 900);
    const double cxs = disc.cx * s, cys = disc.cy * s, Rs = disc.R * s;
    const auto rr = radial_ratio(Ls, cxs, cys, Rs);
    if (!rr || Rs < 20)
        return {std::nullopt, s};
    const cv::Mat& ratio = rr->ratio;
    const cv::Mat& r = rr->r;

    // Limb pixels and strong features do not feed the local means.
    cv::Mat w(ratio.size(), CV_32F);
    const float rlim = static_cast<float>(0.95 * Rs);
    for (int y = 0; y < w.rows; ++y) {
        const float* pq = ratio.ptr<float>(y);
        const float* pr = r.ptr<float>(y);
        float* pw = w.ptr<float>(y);
        for (int x = 0; x < w.cols; ++x)
            pw[x] = (pr[x] < rlim && std::abs(pq[x] - 1.0f) < 0.35f) ? 1.0f : 0.0f;
    }
    const cv::Mat rw = ratio.mul(w);
    // Dividing by the blurred weight averages the kept pixels only; the floor avoids 0 / 0 where
    // none is near.
    auto nblur = [&](double sig) {
        cv::Mat out;
        cv::divide(blur(rw, sig), cv::max(blur(w, sig), 0.001f), out);
        return out;
    };

    const double z = size * s;
    // With size 40 and s 0.5, z is 20 and the sigmas are 2.5, 26 and 8.
    const double ss = std::max(1.0, z / 8.0);
    const double sb = std::max(3.0, z * 1.3);
    const double sh = std::max(2.0, z / 2.5);

    cv::Mat d;
    cv::divide(nblur(ss), cv::max(nblur(sb), 0.0001f), d);
    // The first 0.4 % of a dip is ignored: d = 0.97 gives 0.026.
    cv::Mat dd = cv::max(cv::max(1.0f - d, 0.0f) - 0.004f, 0.0f);
    const cv::Mat depth_w = 1.0f - smoothstep(dd, 0.7 * max_depth, max_depth);

    // Roundness from the Hessian: both curvatures positive and alike.
    const cv::Mat S2 = nblur(sh);
    cv::Mat hxx, hyy, hxy;
    cv::Sobel(S2, hxx, CV_32F, 2, 0, 3);
    cv::Sobel(S2, hyy, CV_32F, 0, 2, 3);
    cv::Sobel(S2, hxy, CV_32F, 1, 1, 3);
    cv::Mat blob(S2.size(), CV_32F);
    for (int y = 0; y < blob.rows; ++y) {
        const float* a = hxx.ptr<float>(y);
        const float* b = hyy.ptr<float>(y);
        const float* c = hxy.ptr<float>(y);
        float* o = blob.ptr<float>(y);
        for (int x = 0; x < blob.cols; ++x) {
            // Eigenvalues of the 2 x 2 Hessian, l1 the larger. Curvatures 4 and 1 with c = 0 give
            // 0.25, near the low end of the ramp below; a long trough tends to 0.
            const float tr = a[x] + b[x];
            const float det = a[x] * b[x] - c[x] * c[x];
            const float sq = std::sqrt(std::max(tr * tr / 4.0f - det, 0.0f));
            const float l1 = tr / 2.0f + sq, l2 = tr / 2.0f - sq;
            o[x] = l2 > 0.0f ? l2 / std::max(l1, 1e-12f) : 0.0f;
        }
    }
    cv::Mat round_w = smoothstep(blob, 0.2, 0.5);
    // Both curvatures are positive only around a mote's centre, so the weight is spread out to its
    // flanks.
    const int k = 2 * static_cast<int>(std::trunc(sh)) + 1;
    cv::dilate(round_w, round_w, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(k, k)));
    round_w = blur(round_w, std::max(1.0, sh / 2.0));

    cv::Mat inner(r.size(), CV_32F);
    const float edge_at = static_cast<float>(0.95 * Rs);
    for (int y = 0; y < r.rows; ++y) {
        const float* pr = r.ptr<float>(y);
        float* o = inner.ptr<float>(y);
        for (int x = 0; x < r.cols; ++x)
            o[x] = edge_at - pr[x];
    }
    // Rises from 0 at 0.95 Rs to 1 at 0.90 Rs.
    const cv::Mat edge = smoothstep(inner, 0.0, 0.05 * Rs);

    cv::Mat g(dd.size(), CV_32F);
    for (int y = 0; y < g.rows; ++y) {
        const float* a = dd.ptr<float>(y);
        const float* b = depth_w.ptr<float>(y);
        const float* c = round_w.ptr<float>(y);
        const float* e = edge.ptr<float>(y);
        float* o = g.ptr<float>(y);
        // A weighted dip of 0.03 gives 1 / 0.97, about 1.031; the floor caps the gain at 2.
        for (int x = 0; x < g.cols; ++x)
            o[x] = 1.0f / std::max(1.0f - a[x] * b[x] * c[x] * e[x], 0.5f);
    }
    g = blur(g, std::max(1.0, ss * 0.5));
    return {cv::Mat(cv::max(g, 1.0f)), s};
}

}  // namespace brennic::processing
