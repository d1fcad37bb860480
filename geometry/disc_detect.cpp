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

namespace {

// 1 where the whole area of a reduced pixel lies on covered ground; the
// mask of a full frame is empty.
cv::Mat covered_at(const cv::Mat& covered, cv::Size size)
{
    if (covered.empty())
        return cv::Mat();
    cv::Mat f;
    cv::Mat(covered != 0).convertTo(f, CV_32F, 1.0 / 255.0);
    if (f.size() != size)
        cv::resize(f, f, size, 0, 0, cv::INTER_AREA);
    return f > 0.999f;
}

// The sky level of disc_sky_level over covered ground alone: the blur is
// normalised by the blurred coverage, so ground that no panel covers (0)
// does not pull the pixels beside it down.
double covered_sky_level(const cv::Mat& gray, const cv::Mat& covered)
{
    const double s = std::min(1.0, 400.0 / std::max(gray.rows, gray.cols));
    const cv::Mat work = s < 1.0 ? reduce(gray, s) : as_float(gray);
    const cv::Mat keep = covered_at(covered, work.size());
    cv::Mat m, num, den;
    keep.convertTo(m, CV_32F, 1.0 / 255.0);
    cv::GaussianBlur(work.mul(m), num, cv::Size(0, 0), 2.0, 2.0);
    cv::GaussianBlur(m, den, cv::Size(0, 0), 2.0, 2.0);
    std::vector<float> v;
    for (int y = 0; y < work.rows; ++y) {
        const float* n = num.ptr<float>(y);
        const float* d = den.ptr<float>(y);
        const std::uint8_t* k = keep.ptr<std::uint8_t>(y);
        for (int x = 0; x < work.cols; ++x)
            if (k[x])
                v.push_back(n[x] / d[x]);
    }
    return v.empty() ? std::nan("") : num::percentile(std::move(v), 3.0);
}

// `covered` empty: the whole frame counts. Otherwise only pixels on covered
// ground are measured; uncovered ground is neither sky nor a dark centre.
bool bright_test(const cv::Mat& img, const std::optional<Disc>& disc, const cv::Mat& covered)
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
    const cv::Mat keep = covered_at(covered, gs.size());

    // Distances in full-size pixels; the cached map is only read.
    const cv::Mat rmap = radius_map(gs.rows, gs.cols, cx * s, cy * s);
    const float fs = static_cast<float>(s);
    const double r_inner = 0.8 * R, r_core = 0.3 * R, r_out0 = 1.05 * R, r_out1 = 1.35 * R;
    std::vector<float> inner, core, outer, lit;
    for (int y = 0; y < gs.rows; ++y) {
        const float* rm = rmap.ptr<float>(y);
        const float* v = gs.ptr<float>(y);
        const std::uint8_t* k = keep.empty() ? nullptr : keep.ptr<std::uint8_t>(y);
        for (int x = 0; x < gs.cols; ++x) {
            if (k && !k[x])
                continue;
            if (k)
                lit.push_back(v[x]);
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
    const double sky = keep.empty() ? disc_sky_level(gs) : covered_sky_level(g, covered);
    const double bg = std::min(sky, num::percentile(outer, 20.0));
    const double vin = num::median(std::move(inner)) - bg;
    const double vout = num::median(std::move(outer)) - bg;
    if (core.size() >= 50 && num::median(std::move(core)) - bg < 0.5 * vin)
        return false;
    const double top = num::percentile(keep.empty() ? num::to_vector(gs) : std::move(lit), 99.5) - bg;
    return vin > 2.0 * vout && vin > 0.0001 && vin > 0.25 * top;
}

}  // namespace

bool disc_is_bright(const cv::Mat& img, const std::optional<Disc>& disc)
{
    return bright_test(img, disc, cv::Mat());
}

bool disc_is_bright(const cv::Mat& img, const std::optional<Disc>& disc, const cv::Mat& covered)
{
    if (covered.size() != img.size() || covered.type() != CV_8U)
        throw std::invalid_argument("coverage mask of another size or type");
    // A frame covered all over is measured as any other image.
    if (static_cast<std::size_t>(cv::countNonZero(covered)) == covered.total())
        return bright_test(img, disc, cv::Mat());
    return bright_test(img, disc, covered);
}

}  // namespace brennic::geometry
