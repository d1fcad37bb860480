#include "geometry/disc_fit.h"
#include "geometry/circle_lsq.h"
#include "geometry/radius_map.h"

#include "core/numeric.h"
#include "sources/pixels.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace brennic::geometry {

namespace {

// Area reduction by one factor in both directions; float32 result.
cv::Mat reduce(const cv::Mat& g, double s)
{
    cv::Mat out;
    cv::resize(g, out, cv::Size(), s, s, cv::INTER_AREA);
    if (out.depth() != CV_32F)
        out.convertTo(out, CV_32F);
    return out;
}

cv::Mat as_float(const cv::Mat& g)
{
    if (g.depth() == CV_32F)
        return g;
    cv::Mat f;
    g.convertTo(f, CV_32F);
    return f;
}

// Grey version of a grey or B, G, R image; other channel counts are not
// images of the program.
cv::Mat grey(const cv::Mat& img)
{
    cv::Mat g = sources::to_gray(img);
    if (g.channels() != 1)
        throw std::invalid_argument("expected a grey or B, G, R image");
    return g;
}

}  // namespace

std::optional<Disc> detect_disc(const cv::Mat& img, double frac)
{
    const cv::Mat g = grey(img);
    const int H = g.rows, W = g.cols;
    if (H == 0 || W == 0)
        return std::nullopt;
    const double s = std::min(1.0, 800.0 / std::max(H, W));
    // as_float hands back the caller's own pixels for a float image: blur
    // into a new array, never in place.
    cv::Mat work;
    cv::GaussianBlur(s < 1.0 ? reduce(g, s) : as_float(g), work, cv::Size(0, 0), 2.0, 2.0);

    std::vector<float> sample;
    sample.reserve(static_cast<std::size_t>((work.rows + 1) / 2) * static_cast<std::size_t>((work.cols + 1) / 2));
    for (int y = 0; y < work.rows; y += 2) {
        const float* row = work.ptr<float>(y);
        for (int x = 0; x < work.cols; x += 2)
            sample.push_back(row[x]);
    }
    static constexpr std::array<double, 2> qs{3.0, 99.0};
    const auto p = num::percentiles(std::move(sample), qs);
    const double bg = p[0];
    const double ref = p[1] - bg;
    if (!(ref > 0.0001))
        return std::nullopt;

    const double thr = bg + frac * ref;
    const auto region = detail::largest_region_above(work, thr, cv::CHAIN_APPROX_SIMPLE);
    if (!region)
        return std::nullopt;
    const double best_area = region->area;
    const cv::Moments m = cv::moments(region->contour);
    if (best_area < 100.0 || m.m00 <= 0.0)
        return std::nullopt;
    return Disc{(m.m10 / m.m00) / s, (m.m01 / m.m00) / s, std::sqrt(best_area / M_PI) / s};
}

double disc_sky_level(const cv::Mat& gray)
{
    if (gray.channels() != 1)
        throw std::invalid_argument("expected a grey image");
    const int H = gray.rows, W = gray.cols;
    if (H == 0 || W == 0)
        return std::nan("");
    const double s = std::min(1.0, 400.0 / std::max(H, W));
    cv::Mat work = s < 1.0 ? reduce(gray, s) : as_float(gray);
    cv::Mat blurred;
    cv::GaussianBlur(work, blurred, cv::Size(0, 0), 2.0, 2.0);
    return num::percentile(num::to_vector(blurred), 3.0);
}

bool disc_is_bright(const cv::Mat& img, const std::optional<Disc>& disc)
{
    if (!disc)
        return false;
    const double cx = disc->cx, cy = disc->cy, R = disc->R;
    const cv::Mat g = grey(img);
    const int H = g.rows, W = g.cols;
    if (H == 0 || W == 0)
        return false;
    if (R < 10.0 || R > 3.0 * std::max(H, W))
        return false;
    const double s = std::min(1.0, 600.0 / std::max(H, W));
    const cv::Mat gs = s < 1.0 ? reduce(g, s) : as_float(g);

    // Distances in full-size pixels; the cached map is only read.
    const cv::Mat rmap = radius_map(gs.rows, gs.cols, cx * s, cy * s);
    const float fs = static_cast<float>(s);
    const double r_inner = 0.8 * R, r_core = 0.3 * R, r_out0 = 1.05 * R, r_out1 = 1.35 * R;
    std::vector<float> inner, core, outer;
    for (int y = 0; y < gs.rows; ++y) {
        const float* rm = rmap.ptr<float>(y);
        const float* v = gs.ptr<float>(y);
        for (int x = 0; x < gs.cols; ++x) {
            const double r = static_cast<double>(rm[x] / fs);
            if (r < r_inner) {
                inner.push_back(v[x]);
                if (r < r_core)
                    core.push_back(v[x]);
            } else if (r > r_out0 && r < r_out1) {
                outer.push_back(v[x]);
            }
        }
    }
    if (inner.size() < 50 || outer.size() < 50)
        return false;
    const double bg = std::min(disc_sky_level(gs), num::percentile(outer, 20.0));
    const double vin = num::median(std::move(inner)) - bg;
    const double vout = num::median(std::move(outer)) - bg;
    if (core.size() >= 50 && num::median(std::move(core)) - bg < 0.5 * vin)
        return false;
    const double top = num::percentile(num::to_vector(gs), 99.5) - bg;
    return vin > 2.0 * vout && vin > 0.0001 && vin > 0.25 * top;
}

}  // namespace brennic::geometry
