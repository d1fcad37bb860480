/*
 * Finds the bright disc in an image and fits a circle to its outline. A rough detection places a
 * central window, whose median above the sky level sets a brightness threshold; the outline of the
 * largest region above it goes to a least-squares circle fit that is repeated while outliers are
 * dropped. The raw fit falls back to the rough disc when refinement fails, whereas the checked
 * fits return none and also test the size, scatter and angular coverage of the limb. The fits
 * without "raw" in their name then pass the result through a brightness test.
 */
#include "geometry/circle_lsq.h"
#include "geometry/disc_fit.h"

#include "core/numeric.h"
#include "sources/pixels.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace brennic::geometry {

namespace detail {

std::optional<CircleSolve> solve_circle(const std::vector<cv::Point2d>& pts, const std::vector<std::uint8_t>* keep)
{
    // Householder QR of the n x 3 system, then the SVD of the 3 x 3 factor:
    // the same singular values and minimum-norm solution as an SVD of the
    // whole system, at a cost linear in n.
    std::array<std::vector<double>, 3> col;
    std::vector<double> rhs;
    const std::size_t reserve = pts.size();
    for (auto& c : col)
        c.reserve(reserve);
    rhs.reserve(reserve);
    for (std::size_t i = 0; i < pts.size(); ++i) {
        if (keep && !(*keep)[i])
            continue;
        const double x = pts[i].x, y = pts[i].y;
        if (!std::isfinite(x) || !std::isfinite(y))
            return std::nullopt;
        // The circle is made linear as 2ax + 2by + c = x² + y², with c = r² - a² - b². Callers get
        // the radius back as sqrt(c + a² + b²).
        col[0].push_back(2 * x);
        col[1].push_back(2 * y);
        col[2].push_back(1.0);
        rhs.push_back(x * x + y * y);
    }
    const std::size_t n = rhs.size();
    if (n == 0)
        return std::nullopt;

    double R[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    double qtb[3] = {0, 0, 0};
    // With fewer than three points the remaining rows of R stay zero, and the SVD below treats
    // them as undetermined directions.
    const std::size_t kmax = std::min<std::size_t>(3, n);
    for (std::size_t k = 0; k < kmax; ++k) {
        std::vector<double>& v = col[k];
        double norm2 = 0.0;
        for (std::size_t i = k; i < n; ++i)
            norm2 += v[i] * v[i];
        const double norm = std::sqrt(norm2);
        if (norm > 0.0) {
            // alpha takes the sign opposite to v[k], so the subtraction cannot cancel digits. For
            // the column (3, 4) the norm is 5, alpha is -5 and the reflector becomes (8, 4), which
            // maps the column to (-5, 0).
            const double alpha = v[k] > 0 ? -norm : norm;
            v[k] -= alpha;
            double vn2 = 0.0;
            for (std::size_t i = k; i < n; ++i)
                vn2 += v[i] * v[i];
            auto reflect = [&](std::vector<double>& t) {
                double dot = 0.0;
                for (std::size_t i = k; i < n; ++i)
                    dot += v[i] * t[i];
                const double f = 2.0 * dot / vn2;
                for (std::size_t i = k; i < n; ++i)
                    t[i] -= f * v[i];
            };
            for (std::size_t j = k + 1; j < 3; ++j)
                reflect(col[j]);
            reflect(rhs);
            // The reflector must stay intact until the later columns and rhs have been reflected;
            // only then may its head be replaced by the diagonal entry of R.
            v[k] = alpha;
        }
        R[k][k] = v[k];
        for (std::size_t j = k + 1; j < 3; ++j)
            R[k][j] = col[j][k];
        qtb[k] = rhs[k];
    }

    cv::Mat Rm(3, 3, CV_64F, R);
    cv::Mat w, u, vt;
    cv::SVD::compute(Rm, w, u, vt, cv::SVD::FULL_UV);
    const double wmax = w.at<double>(0);
    // Singular values at or below this cutoff count as zero and add nothing to the solution, which
    // gives the minimum-norm answer instead of a division by almost nothing. Points that all have
    // y = 0, for example, leave b at 0 rather than fail.
    const double cutoff = std::numeric_limits<double>::epsilon() * static_cast<double>(std::max<std::size_t>(n, 3)) * wmax;
    double x[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        const double wi = w.at<double>(i);
        if (!(wi > cutoff))
            continue;
        double ub = 0.0;
        for (int r = 0; r < 3; ++r)
            ub += u.at<double>(r, i) * qtb[r];
        const double coef = ub / wi;
        for (int j = 0; j < 3; ++j)
            x[j] += vt.at<double>(i, j) * coef;
    }
    if (!std::isfinite(x[0]) || !std::isfinite(x[1]) || !std::isfinite(x[2]))
        return std::nullopt;
    return CircleSolve{x[0], x[1], x[2]};
}

namespace {

// Spread of the kept values about their own mean, divided by n rather than n - 1; NaN when nothing
// is kept.
double population_std(const std::vector<double>& v, const std::vector<std::uint8_t>& keep)
{
    double sum = 0.0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < v.size(); ++i)
        if (keep[i]) {
            sum += v[i];
            ++n;
        }
    if (n == 0)
        return std::nan("");
    const double mean = sum / static_cast<double>(n);
    double ss = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i)
        if (keep[i])
            ss += (v[i] - mean) * (v[i] - mean);
    return std::sqrt(ss / static_cast<double>(n));
}

}  // namespace

// Six rounds of fitting and selection. Residuals are measured for every point, dropped ones
// included, so a point rejected early can return once the circle has moved. On return keep and res
// belong to the returned circle, which was itself fitted to the selection of the round before.
std::optional<IteratedFit> iterate_circle(const std::vector<cv::Point2d>& pts, std::size_t min_keep)
{
    const std::size_t n = pts.size();
    IteratedFit f;
    f.keep.assign(n, 1);
    f.res.assign(n, 0.0);
    for (int it = 0; it < 6; ++it) {
        const auto sol = solve_circle(pts, &f.keep);
        if (!sol)
            return std::nullopt;
        f.a = sol->a;
        f.b = sol->b;
        // The floor of 1 keeps the square root real when the solution gives a zero or negative
        // squared radius.
        f.r = std::sqrt(std::max(sol->c + sol->a * sol->a + sol->b * sol->b, 1.0));
        for (std::size_t i = 0; i < n; ++i)
            f.res[i] = std::fabs(std::hypot(pts[i].x - f.a, pts[i].y - f.b) - f.r);
        // The tolerance never falls below 1.5 px, so an outline with pixel-sized steps is not
        // thinned out round after round: a spread of 0.5 still gives 1.5, a spread of 2 gives 4.
        const double tol = std::max(1.5, 2.0 * population_std(f.res, f.keep));
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n; ++i) {
            f.keep[i] = f.res[i] < tol ? 1 : 0;
            kept += f.keep[i];
        }
        if (kept < min_keep)
            return std::nullopt;
    }
    return f;
}

std::optional<LargestRegion> largest_region_above(const cv::Mat& img, double threshold, int approx)
{
    cv::Mat mask(img.size(), CV_8U);
    cv::parallel_for_(cv::Range(0, img.rows), [&](const cv::Range& r) {
        for (int y = r.start; y < r.end; ++y) {
            const float* src = img.ptr<float>(y);
            std::uint8_t* dst = mask.ptr<std::uint8_t>(y);
            // Pixels are read as float32, so img must be CV_32F. A NaN pixel compares false and
            // stays outside the region.
            for (int x = 0; x < img.cols; ++x)
                dst[x] = static_cast<double>(src[x]) > threshold ? 1 : 0;
        }
    });
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, approx);
    if (contours.empty())
        return std::nullopt;
    std::size_t best = 0;
    // Starting below zero lets a contour of zero area, such as a single pixel, still be chosen;
    // among equal areas the first wins.
    double best_area = -1.0;
    for (std::size_t i = 0; i < contours.size(); ++i) {
        const double a = cv::contourArea(contours[i]);
        if (a > best_area) {
            best_area = a;
            best = i;
        }
    }
    return LargestRegion{std::move(contours[best]), best_area};
}

std::vector<cv::Point2d> limb_points(const cv::Mat& blurred, double threshold)
{
    // Without chain approximation every outline pixel is a point, so straight stretches keep their
    // weight in the fit and the callers' minimum point counts mean outline length.
    const auto region = largest_region_above(blurred, threshold, cv::CHAIN_APPROX_NONE);
    if (!region)
        return {};
    std::vector<cv::Point2d> pts;
    pts.reserve(region->contour.size());
    for (const cv::Point& p : region->contour)
        pts.emplace_back(p.x, p.y);
    return pts;
}

}  // namespace detail

namespace {

cv::Mat gray_float(const cv::Mat& img)
{
    cv::Mat g = sources::to_gray(img);
    if (g.channels() != 1)
        throw std::invalid_argument("expected a grey or B, G, R image");
    // The conversion does not rescale, so levels and thresholds stay in the units of the input
    // image.
    if (g.depth() != CV_32F) {
        cv::Mat f;
        g.convertTo(f, CV_32F);
        return f;
    }
    if (!g.isContinuous())
        return g.clone();
    return g;
}

// Median of the window rows [y0, y1) and columns [x0, x1).
double window_median(const cv::Mat& g, int y0, int y1, int x0, int x1)
{
    std::vector<float> v;
    v.reserve(static_cast<std::size_t>(y1 - y0) * static_cast<std::size_t>(x1 - x0));
    for (int y = y0; y < y1; ++y) {
        const float* row = g.ptr<float>(y);
        v.insert(v.end(), row + x0, row + x1);
    }
    return num::median(std::move(v));
}

cv::Mat blurred(const cv::Mat& g)
{
    cv::Mat b;
    // A zero kernel size lets OpenCV derive it from the sigma of 1.5 px.
    cv::GaussianBlur(g, b, cv::Size(0, 0), 1.5, 1.5);
    return b;
}

}  // namespace

std::optional<Disc> raw_fit_disc_circle(const cv::Mat& img, double frac)
{
    const cv::Mat g = gray_float(img);
    // The rough detection of the colour image is that of its grey version.
    const auto rough = detect_disc(g, std::max(frac, 0.5));
    if (!rough)
        return std::nullopt;
    const int H = g.rows, W = g.cols;
    // Half the side of the central window: R = 150 gives 52, a window of 104 px before clipping to
    // the image. A very small R gives 0 and so an empty window.
    const int q = static_cast<int>(0.35 * rough->R);
    const int icx = static_cast<int>(rough->cx), icy = static_cast<int>(rough->cy);
    const int y0 = std::max(0, icy - q), y1 = std::min(H, icy + q);
    const int x0 = std::max(0, icx - q), x1 = std::min(W, icx + q);
    // An empty window has no level to measure.
    if (y1 <= y0 || x1 <= x0)
        return rough;
    const double bg = disc_sky_level(g);
    const double level = window_median(g, y0, y1, x0, x1) - bg;
    if (!(level > 0.0001))
        return rough;
    // The threshold lies the fraction frac of the way from sky to disc: with sky 100, disc median
    // 1100 and frac 0.5 it is 600.
    const auto pts = detail::limb_points(blurred(g), bg + frac * level);
    if (pts.size() < 50)
        return rough;
    const auto fit = detail::iterate_circle(pts, 50);
    if (!fit)
        return rough;
    return Disc{fit->a, fit->b, fit->r};
}

std::optional<Disc> fit_disc_circle(const cv::Mat& img, double frac)
{
    auto d = raw_fit_disc_circle(img, frac);
    return disc_is_bright(img, d) ? d : std::nullopt;
}

namespace {

// Same threshold as in raw_fit_disc_circle, but any doubt ends in none, never in the rough disc.
// An empty covered mask means that no coverage is tested.
std::optional<Disc> checked_fit(const cv::Mat& img, double frac, double min_arc, const cv::Mat& covered)
{
    const cv::Mat g = gray_float(img);
    const auto rough = detect_disc(g, std::max(frac, 0.5));
    if (!rough)
        return std::nullopt;
    const int h = g.rows, w = g.cols;
    const int q = std::max(1, static_cast<int>(0.35 * rough->R));
    const int icx = static_cast<int>(rough->cx), icy = static_cast<int>(rough->cy);
    const int y0 = std::max(0, icy - q), y1 = std::min(h, icy + q);
    const int x0 = std::max(0, icx - q), x1 = std::min(w, icx + q);
    if (y1 <= y0 || x1 <= x0)
        return std::nullopt;
    const double bg = disc_sky_level(g);
    const double level = window_median(g, y0, y1, x0, x1) - bg;
    if (!(level > 0.0001))
        return std::nullopt;
    const auto all = detail::limb_points(blurred(g), bg + frac * level);
    if (all.empty())
        return std::nullopt;

    // Stretches of outline along the frame, or along ground that nothing
    // covers, are not limb.
    constexpr double edge = 3.0;
    // Erosion with a 7 x 7 square keeps a pixel only if everything within 3 px of it is covered.
    // The constant border of 0 makes the area outside the frame count as uncovered.
    cv::Mat inside;
    if (!covered.empty())
        cv::erode(covered, inside, cv::Mat::ones(2 * int(edge) + 1, 2 * int(edge) + 1, CV_8U), cv::Point(-1, -1),
                  1, cv::BORDER_CONSTANT, 0);
    std::vector<cv::Point2d> pts;
    pts.reserve(all.size());
    for (const auto& p : all)
        if (p.x > edge && p.y > edge && p.x < (w - 1) - edge && p.y < (h - 1) - edge &&
            (inside.empty() || inside.at<std::uint8_t>(int(p.y), int(p.x))))
            pts.push_back(p);
    // Counted after the frame and coverage filter; iterate_circle then demands that 100 points
    // also survive the rejection of outliers.
    if (pts.size() < 100)
        return std::nullopt;

    const auto fit = detail::iterate_circle(pts, 100);
    if (!fit)
        return std::nullopt;
    const double a = fit->a, b = fit->b, r = fit->r;
    if (r < 20.0)
        return std::nullopt;

    std::vector<double> kept_res, angles;
    for (std::size_t i = 0; i < pts.size(); ++i)
        if (fit->keep[i]) {
            kept_res.push_back(fit->res[i]);
            angles.push_back(std::atan2(pts[i].y - b, pts[i].x - a));
        }
    double mean = 0.0;
    for (double v : kept_res)
        mean += v;
    mean /= static_cast<double>(kept_res.size());
    double ss = 0.0;
    for (double v : kept_res)
        ss += (v - mean) * (v - mean);
    // The scatter may reach 2 percent of the radius, 10 px for r = 500. kept_res is not empty
    // here, since the fit kept at least 100 points.
    if (std::sqrt(ss / static_cast<double>(kept_res.size())) > 0.02 * r)
        return std::nullopt;

    std::sort(angles.begin(), angles.end());
    // The gap across the ±180° seam of atan2 is taken first, then those between sorted neighbours.
    // Points at 0°, 90° and 180° have gaps of 90°, 90° and 180°, so the arc is 180°. Only the
    // largest gap is subtracted; smaller breaks in the outline do not reduce the arc.
    double max_gap = angles.front() + 2 * M_PI - angles.back();
    for (std::size_t i = 1; i < angles.size(); ++i)
        max_gap = std::max(max_gap, angles[i] - angles[i - 1]);
    const double arc = 360.0 - max_gap * (180.0 / M_PI);
    if (arc < min_arc)
        return std::nullopt;
    return Disc{a, b, r};
}

}  // namespace

std::optional<Disc> raw_fit_disc_checked(const cv::Mat& img, double frac, double min_arc)
{
    return checked_fit(img, frac, min_arc, cv::Mat());
}

std::optional<Disc> fit_disc_checked(const cv::Mat& img, double frac, double min_arc)
{
    auto d = raw_fit_disc_checked(img, frac, min_arc);
    return disc_is_bright(img, d) ? d : std::nullopt;
}

std::optional<Disc> fit_disc_covered(const cv::Mat& img, const cv::Mat& covered, double frac, double min_arc)
{
    // The mask is indexed with the image's own pixel positions and read as single bytes, hence the
    // strict match.
    if (covered.size() != img.size() || covered.type() != CV_8U)
        throw std::invalid_argument("coverage mask of another size or type");
    auto d = checked_fit(img, frac, min_arc, covered);
    return disc_is_bright(img, d, covered) ? d : std::nullopt;
}

std::optional<Disc> circle_from_points(const std::vector<cv::Point2d>& pts)
{
    if (pts.size() < 3)
        return std::nullopt;
    const auto sol = detail::solve_circle(pts);
    if (!sol)
        return std::nullopt;
    // Unlike iterate_circle there is no floor here: a squared radius below 100, that is a radius
    // under 10 px, gives none.
    const double r2 = sol->c + sol->a * sol->a + sol->b * sol->b;
    if (!std::isfinite(r2) || r2 < 100.0)
        return std::nullopt;
    return Disc{sol->a, sol->b, std::sqrt(r2)};
}

}  // namespace brennic::geometry
