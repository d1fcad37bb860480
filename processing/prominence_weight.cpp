/*
 * Builds a weight map that is 0 on the solar disc, rises just outside the limb after a gap, and
 * fades out again at 0.3 radii from it. A known disc of usable size gives the distances directly;
 * otherwise the largest bright shape in the image stands in for the disc, and its outline need not
 * be round. Both ways return the weight together with the distance map, radius and centre they
 * used, and only the detection can come back empty.
 */
#include "processing/prominence_weight.h"

#include "core/numeric.h"
#include "processing/strips.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace brennic::processing {

namespace {

float smooth(float v) { return v * v * (3.0f - 2.0f * v); }

float clip01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// L gives only its size here; its pixel values play no part.
ProminenceGeometry from_circle(const cv::Mat& L, const geometry::Disc& disc, double gp)
{
    const double cx0 = disc.cx, cy0 = disc.cy, radius = disc.R;
    // Shared cached map: read only.
    const cv::Mat rmap = strip_radius_map(L.rows, L.cols, cx0, cy0);
    const float rf = static_cast<float>(radius);
    const float band_w = static_cast<float>(0.3 * radius);
    const float g0 = static_cast<float>(gp / 100.0 * radius);
    // The rise narrows with small gaps. For radius 1000, a gap of 0.5 starts it at 5 px and makes
    // it 9 px wide, while a gap of 0 starts it at the limb with 2 px. The floor of 1.5 px keeps
    // small discs from getting a hard step.
    const float ramp = static_cast<float>(std::max(1.5, (0.002 + 0.007 * std::min(gp / 0.5, 1.0)) * radius));

    ProminenceGeometry g;
    g.weight.create(L.size(), CV_32F);
    g.dist.create(L.size(), CV_32F);
    g.radius = radius;
    g.centre = {cx0, cy0};
    split_rows(L.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* rm = rmap.ptr<float>(y);
            float* wp = g.weight.ptr<float>(y);
            float* dp = g.dist.ptr<float>(y);
            for (int x = 0; x < L.cols; ++x) {
                const float ds = rm[x] - rf;
                const float dist = std::max(ds, 0.0f);
                const float band = smooth(clip01(1.0f - dist / band_w));
                // The signed distance keeps the rise at 0 everywhere inside.
                const float u = clip01((ds - g0) / ramp);
                dp[x] = dist;
                wp[x] = band * smooth(u);
            }
        }
    });
    return g;
}

// Finds the disc by brightness: blur, threshold, largest outer contour, filled. Distances then run
// from the edge of that shape, while radius and centre are summary figures of it.
std::optional<ProminenceGeometry> from_detection(const cv::Mat& L, double gp)
{
    const int dim = std::max(L.rows, L.cols);
    cv::Mat Lf = L;
    if (L.depth() != CV_32F)
        L.convertTo(Lf, CV_32F);
    cv::Mat pos = cv::max(Lf, 0.0);
    cv::Mat small;
    const double s1 = std::max(1.0, 0.003 * dim);
    cv::GaussianBlur(pos, small, cv::Size(0, 0), s1, s1);

    // Every fourth pixel in both directions is enough for the percentile and cuts the values to
    // about a sixteenth. Taking the 95th percentile instead of the maximum keeps a few very bright
    // pixels from setting the threshold.
    std::vector<float> sub;
    sub.reserve(static_cast<std::size_t>((L.rows + 3) / 4) * static_cast<std::size_t>((L.cols + 3) / 4));
    for (int y = 0; y < small.rows; y += 4) {
        const float* p = small.ptr<float>(y);
        for (int x = 0; x < small.cols; x += 4)
            sub.push_back(p[x]);
    }
    const double ref = num::percentile(std::move(sub), 95.0);
    // A NaN reference fails this test too: nothing can be detected.
    if (!(ref > 0.0001))
        return std::nullopt;

    // A reference of 0.8 puts the threshold at 0.28.
    const float thr = static_cast<float>(0.35 * ref);
    cv::Mat mask(L.size(), CV_8U);
    for (int y = 0; y < small.rows; ++y) {
        const float* p = small.ptr<float>(y);
        uchar* m = mask.ptr<uchar>(y);
        for (int x = 0; x < small.cols; ++x)
            m[x] = p[x] > thr ? 1 : 0;
    }
    std::vector<std::vector<cv::Point>> cs;
    cv::findContours(mask, cs, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    if (cs.empty())
        return std::nullopt;
    std::size_t big = 0;
    double big_area = cv::contourArea(cs[0]);
    for (std::size_t i = 1; i < cs.size(); ++i) {
        const double a = cv::contourArea(cs[i]);
        if (a > big_area) {
            big = i;
            big_area = a;
        }
    }
    // Filling the outer contour makes filaments and spots on the disc part of it.
    cv::Mat filled = cv::Mat::zeros(L.size(), CV_8U);
    cv::drawContours(filled, cs, static_cast<int>(big), cv::Scalar(1), cv::FILLED);

    // A contour of a single point has area 0, so the floor keeps the radius, and with it the
    // divisors below, above zero. The radius is that of a circle of equal area: 31416 square
    // pixels give about 100.
    const double area = std::max(big_area, 1.0);
    const double radius = std::sqrt(area / CV_PI);
    const cv::Moments mo = cv::moments(filled, true);
    const double m00 = std::max(mo.m00, 1.0);

    // The transform measures the distance to the nearest zero pixel, so the shape has to be the
    // zero part: dist is 0 on it and grows outwards.
    cv::Mat outside = 1 - filled;
    ProminenceGeometry g;
    cv::distanceTransform(outside, g.dist, cv::DIST_L2, 3);
    g.radius = radius;
    g.centre = {mo.m10 / m00, mo.m01 / m00};

    // The softening widens with the gap, within limits. At dim 2000 the sigma is 4 px for a gap of
    // 0.5, 1.4 px for 0 and 16 px from 2 upwards.
    const double sig_in = std::max(1.5, 0.002 * dim) * std::clamp(gp / 0.5, 0.35, 4.0);
    cv::Mat filled_f;
    filled.convertTo(filled_f, CV_32F);
    cv::Mat inside;
    cv::GaussianBlur(filled_f, inside, cv::Size(0, 0), sig_in, sig_in);

    const float band_w = static_cast<float>(0.3 * radius);
    const double g0d = gp / 100.0 * radius;
    const double g1d = g0d + 0.009 * radius;
    const float g0 = static_cast<float>(g0d);
    const float rise = static_cast<float>(std::max(g1d - g0d, 0.001));
    g.weight.create(L.size(), CV_32F);
    for (int y = 0; y < L.rows; ++y) {
        const float* dp = g.dist.ptr<float>(y);
        const float* ip = inside.ptr<float>(y);
        float* wp = g.weight.ptr<float>(y);
        for (int x = 0; x < L.cols; ++x) {
            const float band = smooth(clip01(1.0f - dp[x] / band_w));
            const float gap = smooth(clip01((dp[x] - g0) / rise));
            // The blurred shape is still above 0 just outside its edge, so the last factor damps
            // the weight there even when the gap is 0.
            wp[x] = band * gap * (1.0f - ip[x]);
        }
    }
    return g;
}

}  // namespace

std::optional<ProminenceGeometry> prominence_weight(const cv::Mat& L, double gap_pct,
                                                    const std::optional<geometry::Disc>& disc)
{
    CV_Assert(L.dims == 2 && L.channels() == 1);
    // At the upper limit of 6 the gap ends at 0.06 radii, well inside the 0.3 radii where the band
    // fades out.
    const double gp = std::clamp(gap_pct, 0.0, 6.0);
    if (disc && disc->R > 20)
        return from_circle(L, *disc, gp);
    return from_detection(L, gp);
}

}  // namespace brennic::processing
