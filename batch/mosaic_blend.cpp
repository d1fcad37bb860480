/*
 * Evens out the brightness of panels already warped onto a common canvas and merges them into one
 * image. equalise_and_blend fixes the order: a luminance threshold, one gain per panel from the
 * overlaps, a plane correction panel by panel, then an average weighted by squared distance maps.
 * The gains and planes are multiplied into the panels in place, so each step measures what the
 * previous one left, while the threshold is taken once, before the gains. Work is shared out so
 * that threads write separate results, which keeps the image the same for any worker count.
 */
#include "batch/mosaic_blend.h"

#include "core/errors.h"
#include "core/numeric.h"
#include "stacking/worker_pool.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

namespace brennic::batch {

namespace {

// Rows [y0, y1) of the canvas in strips; every pixel's arithmetic is its own,
// so the result does not depend on where the strips cut.
void for_rows(stacking::ParallelFor* pf, int rows, const std::function<void(int, int)>& fn)
{
    if (!pf || pf->threads() < 2 || rows < 64) {
        fn(0, rows);
        return;
    }
    // Four strips per thread let a thread that finishes early take another. The 64-bit product
    // cannot overflow, and neighbouring strips share their bound, so they tile the rows exactly:
    // 100 rows in 8 parts start [0, 12), [12, 25) and end at 100.
    const int parts = std::min(rows, pf->threads() * 4);
    pf->run(parts, [&](int k, int) {
        fn(int(std::int64_t(rows) * k / parts), int(std::int64_t(rows) * (k + 1) / parts));
    });
}

// fn(0) .. fn(count - 1), each writing only its own results.
void for_items(stacking::ParallelFor* pf, int count, const std::function<void(int)>& fn)
{
    if (!pf || pf->threads() < 2 || count < 2) {
        for (int k = 0; k < count; ++k)
            fn(k);
        return;
    }
    pf->run(count, [&](int k, int) { fn(k); });
}

constexpr const char* kEmptyMosaic = "El mosaico ha quedado vacío: los paneles son demasiado pequeños.";

bool is_empty(const cv::Mat& mask) { return cv::countNonZero(mask) == 0; }

// Masks are 0 outside their bounding box, so every masked loop may stay in
// it; in canvas pixels.
cv::Rect mask_box(const WarpedPanel& p) { return cv::boundingRect(p.mask) + p.at; }

// A row of one of a panel's images, indexed by canvas column (times the
// channels for colour).
template <class T>
struct CanvasRow {
    T* row;
    int x0;
    // For colour, both x and x0 count channel elements. With a panel at canvas column 10, column
    // 12 and channel 1 give 12 * 3 + 1 - 30 = 7, which is the panel's column 2, channel 1.
    T& operator[](int x) const { return row[x - x0]; }
};

// Row y of the canvas in one of a panel's images.
template <class T>
CanvasRow<const T> canvas_row(const cv::Mat& m, const WarpedPanel& p, int y)
{
    // The row must lie inside the panel. Callers ensure it by looping only over mask_box or an
    // intersection of such boxes.
    return {m.ptr<T>(y - p.at.y), p.at.x * m.channels()};
}

template <class T>
CanvasRow<T> canvas_row(cv::Mat& m, const WarpedPanel& p, int y)
{
    return {m.ptr<T>(y - p.at.y), p.at.x * m.channels()};
}

// The canvas as far as the panels reach (the whole canvas for panels of its
// size).
cv::Size extent(const std::vector<WarpedPanel>& panels)
{
    cv::Size s(0, 0);
    for (const WarpedPanel& p : panels) {
        s.width = std::max(s.width, p.at.x + p.mask.cols);
        s.height = std::max(s.height, p.at.y + p.mask.rows);
    }
    return s;
}

}  // namespace

// Solves A x = b in the least-squares sense through the SVD. Where A leaves a direction
// undetermined, that direction contributes nothing, which gives the solution of smallest norm
// instead of a failure. A must be CV_64F and b must hold one value per row.
std::vector<double> lstsq_min_norm(const cv::Mat& A, const std::vector<double>& b)
{
    const int m = A.rows, n = A.cols;
    cv::Mat w, u, vt;
    cv::SVD::compute(A, w, u, vt);
    std::vector<double> x(std::size_t(n), 0.0);
    double smax = 0.0;
    for (int i = 0; i < w.rows; ++i)
        smax = std::max(smax, w.at<double>(i));
    // The cutoff scales with the matrix: for 4 x 3 and a largest singular value of 1000 it is
    // about 9e-13. Smaller values are rounding noise, and dividing by them would swamp the
    // solution.
    const double cutoff = std::numeric_limits<double>::epsilon() * double(std::max(m, n)) * smax;
    for (int k = 0; k < w.rows; ++k) {
        const double s = w.at<double>(k);
        // Written as a negation so that a NaN singular value is skipped along with zero.
        if (!(s > 0.0) || s < cutoff)
            continue;
        double ub = 0.0;
        for (int r = 0; r < m; ++r)
            ub += u.at<double>(r, k) * b[std::size_t(r)];
        const double f = ub / s;
        for (int c = 0; c < n; ++c)
            x[std::size_t(c)] += f * vt.at<double>(k, c);
    }
    return x;
}

// A quarter of the typical bright level: 90th percentiles of 0.6, 0.8 and 1.0 have median 0.8 and
// give 0.2. The median keeps one unusually bright or dark panel from setting the level for all.
double luminance_threshold(const std::vector<WarpedPanel>& panels, stacking::ParallelFor* pool)
{
    // NaN marks a panel the erosion left empty: it has no level of its own.
    std::vector<double> p90(panels.size(), std::numeric_limits<double>::quiet_NaN());
    for_items(pool, int(panels.size()), [&](int k) {
        const WarpedPanel& p = panels[std::size_t(k)];
        // This box is in the panel's own pixels, not the canvas's, because mask and lum are both
        // read by panel row and column here.
        const cv::Rect box = cv::boundingRect(p.mask);
        std::vector<float> v;
        for (int y = box.y; y < box.y + box.height; ++y) {
            const std::uint8_t* m = p.mask.ptr<std::uint8_t>(y);
            const float* l = p.lum.ptr<float>(y);
            for (int x = box.x; x < box.x + box.width; ++x)
                if (m[x])
                    v.push_back(l[x]);
        }
        if (!v.empty())
            p90[std::size_t(k)] = num::percentile(std::move(v), 90.0);
    });
    std::vector<double> lit;
    for (double v : p90)
        if (!std::isnan(v))
            lit.push_back(v);
    // A comparison with NaN is false, so this threshold would admit no overlap pixel.
    // equalise_and_blend rejects a set of wholly empty masks before calling.
    if (lit.empty())
        return std::numeric_limits<double>::quiet_NaN();
    return 0.25 * num::median(std::move(lit));
}

// Each usable overlap asks for gains with g_i * mi = g_j * mj, which is linear in the logarithms:
// L_i - L_j = log(mj / mi). If i is the reference with median 0.4 and j has 0.5, then g_i = 1 and
// g_j = 0.8, and both overlaps end at 0.4.
GainSolution solve_gains(const std::vector<WarpedPanel>& panels, double thr, int ref,
                         stacking::ParallelFor* pool)
{
    const int n = int(panels.size());
    std::vector<cv::Rect> boxes;
    for (const WarpedPanel& p : panels)
        boxes.push_back(mask_box(p));
    std::vector<std::pair<int, int>> ij;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            ij.emplace_back(i, j);

    // Overlap statistics of every pair, each in its own slot; count 0 marks
    // a pair below 500 pixels.
    struct Stat {
        std::size_t count = 0;
        double mi = 0, mj = 0;
    };
    std::vector<Stat> stats(ij.size());
    for_items(pool, int(ij.size()), [&](int k) {
        const auto [i, j] = ij[std::size_t(k)];
        const cv::Rect box = boxes[std::size_t(i)] & boxes[std::size_t(j)];
        const WarpedPanel& a = panels[std::size_t(i)];
        const WarpedPanel& b = panels[std::size_t(j)];
        std::vector<float> li, lj;
        for (int y = box.y; y < box.y + box.height; ++y) {
            const auto ma = canvas_row<std::uint8_t>(a.mask, a, y);
            const auto mb = canvas_row<std::uint8_t>(b.mask, b, y);
            const auto la = canvas_row<float>(a.lum, a, y);
            const auto lb = canvas_row<float>(b.lum, b, y);
            // A pixel counts only when it is lit in both panels, so the two medians describe the
            // same places on the canvas.
            for (int x = box.x; x < box.x + box.width; ++x)
                if (ma[x] && mb[x] && double(la[x]) > thr && double(lb[x]) > thr) {
                    li.push_back(la[x]);
                    lj.push_back(lb[x]);
                }
        }
        if (li.size() < 500)
            return;
        Stat& s = stats[std::size_t(k)];
        // The count must be read before the vectors are moved into the median.
        s.count = li.size();
        s.mi = num::median(std::move(li));
        s.mj = num::median(std::move(lj));
    });

    GainSolution out;
    std::vector<std::vector<double>> rows;
    std::vector<double> rhs;
    // The equations are assembled on one thread in pair order, so the rows of the system and the
    // order of out.used do not depend on which thread finished first.
    for (std::size_t k = 0; k < ij.size(); ++k) {
        const Stat& s = stats[k];
        if (s.count == 0)
            continue;
        const auto [i, j] = ij[k];
        // Least squares squares each residual, so a weight of sqrt(count) makes an overlap count
        // in proportion to its pixels.
        const double w = std::sqrt(double(s.count));
        std::vector<double> row(std::size_t(n), 0.0);
        row[std::size_t(i)] = w;
        row[std::size_t(j)] = -w;
        rows.push_back(std::move(row));
        // The floors keep the logarithm finite when a median is zero or negative.
        rhs.push_back(w * std::log(std::max(s.mj, 1e-06) / std::max(s.mi, 1e-06)));
        out.used.emplace_back(i, j);
    }
    // The overlaps fix only ratios between gains, so any common factor would fit equally well.
    // This row pins the reference's logarithm to 0, a gain of 1. A panel in no usable pair has a
    // column of zeros, and the minimum-norm solution leaves its gain at 1 as well.
    std::vector<double> anchor(std::size_t(n), 0.0);
    anchor[std::size_t(ref)] = 1000.0;
    rows.push_back(std::move(anchor));
    rhs.push_back(0.0);

    cv::Mat A(int(rows.size()), n, CV_64F);
    for (int r = 0; r < A.rows; ++r)
        for (int c = 0; c < n; ++c)
            A.at<double>(r, c) = rows[std::size_t(r)][std::size_t(c)];
    const std::vector<double> L = lstsq_min_norm(A, rhs);
    for (double l : L)
        out.gains.push_back(std::exp(l));
    return out;
}

void apply_gains(std::vector<WarpedPanel>& panels, const std::vector<double>& gains,
                 stacking::ParallelFor* strips)
{
    for (std::size_t k = 0; k < panels.size(); ++k) {
        WarpedPanel& p = panels[k];
        const double g = gains[k];
        const bool grey = p.warped.channels() == 1;
        const int cols = p.warped.cols * p.warped.channels();
        for_rows(strips, p.warped.rows, [&](int y0, int y1) {
            for (int y = y0; y < y1; ++y) {
                float* w = p.warped.ptr<float>(y);
                for (int x = 0; x < cols; ++x)
                    w[x] = float(double(w[x]) * g);
                // Only colour panels have lum scaled separately. For grey panels the code relies
                // on lum sharing its pixels with warped: a second multiplication would then apply
                // the gain twice.
                if (!grey) {
                    float* l = p.lum.ptr<float>(y);
                    for (int x = 0; x < p.lum.cols; ++x)
                        l[x] = float(double(l[x]) * g);
                }
            }
        });
    }
}

// Scans the overlap twice in the same order: first to count the pixels and note each row's extent,
// then to take evenly spaced samples once the count is known. Coordinates are canvas pixels
// throughout, as equalise_planes evaluates the plane there.
PlaneSamples plane_samples(const cv::Mat& acc_l, const cv::Mat& acc_m, const WarpedPanel& panel, double thr)
{
    const cv::Rect box = mask_box(panel);
    auto scan = [&](const std::function<void(int, int)>& hit) {
        for (int y = box.y; y < box.y + box.height; ++y) {
            const std::uint8_t* am = acc_m.ptr<std::uint8_t>(y);
            const auto m = canvas_row<std::uint8_t>(panel.mask, panel, y);
            const float* al = acc_l.ptr<float>(y);
            const auto l = canvas_row<float>(panel.lum, panel, y);
            const auto d = canvas_row<float>(panel.wts, panel, y);
            // The distance map must exceed 25, which keeps the samples away from the panel's
            // border.
            for (int x = box.x; x < box.x + box.width; ++x)
                if (am[x] && m[x] && double(al[x]) > thr && double(l[x]) > thr && d[x] > 25.0f)
                    hit(x, y);
        }
    };
    PlaneSamples s;
    scan([&](int x, int y) {
        ++s.count;
        // A span is (row, first x, last x). Gaps inside a row are not recorded, since only the
        // ends matter to plane_range.
        if (s.spans.empty() || s.spans.back()[0] != y)
            s.spans.emplace_back(y, x, x);
        else
            s.spans.back()[2] = x;
    });
    // Bounds the cost of the fit: 100000 pixels give stride 2 and 50000 samples, and there are
    // always fewer than 80000. The minimum of 1 keeps the modulo below valid for small overlaps.
    const std::int64_t stride = std::max<std::int64_t>(1, s.count / 40000);
    s.samples.reserve(std::size_t((s.count + stride - 1) / stride));
    std::int64_t k = 0;
    scan([&](int x, int y) {
        if (k++ % stride != 0)
            return;
        // The factor that would bring the panel to the composite at this pixel. The floor keeps
        // the divisor positive.
        const float ratio =
            acc_l.at<float>(y, x) / std::max(panel.lum.at<float>(y - panel.at.y, x - panel.at.x), 1e-06f);
        s.samples.emplace_back(double(x), double(y), double(ratio));
    });
    return s;
}

std::optional<cv::Vec3d> fit_plane(const PlaneSamples& s)
{
    // The test uses all overlap pixels, not the thinned samples. With 2000 or fewer the panel gets
    // no plane and keeps just its gain.
    if (s.count <= 2000)
        return std::nullopt;
    cv::Mat A(int(s.samples.size()), 3, CV_64F);
    std::vector<double> b;
    b.reserve(s.samples.size());
    for (int r = 0; r < A.rows; ++r) {
        const cv::Vec3d& p = s.samples[std::size_t(r)];
        A.at<double>(r, 0) = p[0];
        A.at<double>(r, 1) = p[1];
        A.at<double>(r, 2) = 1.0;
        b.push_back(p[2]);
    }
    const std::vector<double> x = lstsq_min_norm(A, b);
    return cv::Vec3d(x[0], x[1], x[2]);
}

// Coordinates count from the mask's own corner, so coefficients fitted on the canvas apply only to
// a mask that starts at the canvas origin.
cv::Mat plane_field(const cv::Vec3d& abc, const cv::Mat& mask)
{
    cv::Mat field(mask.size(), CV_32F);
    for (int y = 0; y < mask.rows; ++y) {
        const std::uint8_t* m = mask.ptr<std::uint8_t>(y);
        float* f = field.ptr<float>(y);
        for (int x = 0; x < mask.cols; ++x) {
            const double v = abc[0] * x + abc[1] * y + abc[2];
            f[x] = m[x] ? float(std::clamp(v, 0.5, 2.0)) : 1.0f;
        }
    }
    return field;
}

std::pair<double, double> plane_range(const cv::Vec3d& abc, const PlaneSamples& s)
{
    // A plane is extreme at the ends of every row, so the spans suffice.
    double lo = 2.0, hi = 0.5;
    for (const cv::Vec3i& r : s.spans)
        for (int x : {r[1], r[2]}) {
            const double v = std::clamp(abc[0] * x + abc[1] * r[0] + abc[2], 0.5, 2.0);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    // Without spans, lo and hi are still at their reversed starting values 2.0 and 0.5. Taking the
    // smaller returns an ordered pair, which std::clamp requires of its bounds.
    return {std::min(lo, hi), hi};
}

// The first panel in order is left as it is. Each later one is fitted to the composite of those
// before it, corrected, and then folded in, so the panels cannot be processed in parallel or
// reordered without changing the result.
void equalise_planes(std::vector<WarpedPanel>& panels, const std::vector<int>& order, double thr,
                     stacking::ParallelFor* strips)
{
    const WarpedPanel& r = panels[std::size_t(order.front())];
    const cv::Size size = extent(panels);
    const cv::Rect rr(r.at, r.mask.size());
    cv::Mat acc_l(size, CV_32F, cv::Scalar(0));
    r.lum.copyTo(acc_l(rr), r.mask);
    cv::Mat acc_m(size, CV_8U, cv::Scalar(0));
    r.mask.copyTo(acc_m(rr));
    // Blend weight of the panels folded in so far: the sum of their squared
    // distance maps.
    cv::Mat acc_w(size, CV_32F, cv::Scalar(0));
    // acc_wr is a view into acc_w. Its size and type already match the product, so multiply writes
    // through it into the canvas array instead of allocating a new one.
    cv::Mat acc_wr = acc_w(rr);
    cv::multiply(r.wts, r.wts, acc_wr);

    for (std::size_t o = 1; o < order.size(); ++o) {
        WarpedPanel& p = panels[std::size_t(order[o])];
        const cv::Rect box = mask_box(p);
        const PlaneSamples samples = plane_samples(acc_l, acc_m, p, thr);
        if (const std::optional<cv::Vec3d> abc = fit_plane(samples)) {
            const cv::Vec3d c = *abc;
            // Named copies: clang 14 cannot capture structured bindings in a lambda.
            const std::pair<double, double> range = plane_range(c, samples);
            const double lo = range.first, hi = range.second;
            const bool grey = p.warped.channels() == 1;
            const int ch = p.warped.channels();
            // The field is 1 outside the mask, so only its box changes.
            for_rows(strips, box.height, [&](int y0, int y1) {
                for (int y = box.y + y0; y < box.y + y1; ++y) {
                    const auto m = canvas_row<std::uint8_t>(p.mask, p, y);
                    const auto d = canvas_row<float>(p.wts, p, y);
                    const float* aw = acc_w.ptr<float>(y);
                    const auto w = canvas_row<float>(p.warped, p, y);
                    const auto l = canvas_row<float>(p.lum, p, y);
                    for (int x = box.x; x < box.x + box.width; ++x) {
                        // Where no earlier panel has weight there is nothing to match. Skipping
                        // also avoids 0 / 0 when this panel's distance is 0 too.
                        if (!m[x] || !(aw[x] > 0.0f))
                            continue;
                        // The correction applies in proportion to the weight of the earlier
                        // panels. With aw = 100 and d = 10 the share is 0.5, so a plane value of
                        // 1.2 becomes a factor of 1.1. As that weight falls to 0 the factor tends
                        // to 1, which joins the uncorrected pixels without a step.
                        const double share = double(aw[x]) / (double(aw[x]) + double(d[x]) * double(d[x]));
                        // The plane is held to the range it takes over the sampled spans, so it
                        // cannot extrapolate to stronger values elsewhere in the panel.
                        const double v = std::clamp(c[0] * x + c[1] * y + c[2], lo, hi);
                        const float f = float(1.0 + (v - 1.0) * share);
                        for (int k = 0; k < ch; ++k)
                            w[x * ch + k] *= f;
                        if (!grey)
                            l[x] *= f;
                    }
                }
            });
        }
        // Folding in must follow the correction, so that the next panel is fitted to corrected
        // values. It happens even when no plane was fitted.
        for (int y = box.y; y < box.y + box.height; ++y) {
            const auto m = canvas_row<std::uint8_t>(p.mask, p, y);
            const auto l = canvas_row<float>(p.lum, p, y);
            const auto d = canvas_row<float>(p.wts, p, y);
            std::uint8_t* am = acc_m.ptr<std::uint8_t>(y);
            float* al = acc_l.ptr<float>(y);
            float* aw = acc_w.ptr<float>(y);
            for (int x = box.x; x < box.x + box.width; ++x) {
                if (!m[x])
                    continue;
                // A running half, not an equal mean: where three panels overlap, they count 1/4,
                // 1/4 and 1/2 in order.
                al[x] = am[x] ? 0.5f * (al[x] + l[x]) : l[x];
                am[x] = 1;
                aw[x] += d[x] * d[x];
            }
        }
    }
}

cv::Mat blend_panels(const std::vector<WarpedPanel>& panels, stacking::ParallelFor* strips, cv::Mat* covered)
{
    const cv::Mat& first = panels.front().warped;
    const int ch = first.channels();
    std::vector<cv::Rect> boxes;
    cv::Rect all;
    for (const WarpedPanel& p : panels) {
        boxes.push_back(mask_box(p));
        // An empty box still carries its panel's position, so it is left out of the union.
        if (!boxes.back().empty())
            all = all.empty() ? boxes.back() : (all | boxes.back());
    }
    if (all.empty())
        throw UserError(kEmptyMosaic);
    // Nothing is added outside the boxes, so the sums need only their union.
    cv::Mat num(all.size(), first.type(), cv::Scalar::all(0));
    cv::Mat den(all.size(), CV_32F, cv::Scalar(0));

    // Outside its mask a panel weighs 0 and adds nothing, so each panel's
    // sums stay in its box; panels are added in index order at every pixel.
    for_rows(strips, num.rows, [&](int y0, int y1) {
        for (int r = y0; r < y1; ++r) {
            const int y = all.y + r;
            float* nm = num.ptr<float>(r);
            float* dn = den.ptr<float>(r);
            for (std::size_t k = 0; k < panels.size(); ++k) {
                const cv::Rect& b = boxes[k];
                if (y < b.y || y >= b.y + b.height)
                    continue;
                const WarpedPanel& p = panels[k];
                const float* d = p.wts.ptr<float>(y - p.at.y);
                const float* v = p.warped.ptr<float>(y - p.at.y);
                for (int x = b.x; x < b.x + b.width; ++x) {
                    const int px = x - p.at.x, ox = x - all.x;
                    // Squaring favours the panel whose edge is farther away: distances of 30 and
                    // 10 weigh 900 and 100, a 90/10 mix where plain distances would give 75/25.
                    const float w = d[px] * d[px];
                    for (int c = 0; c < ch; ++c)
                        nm[ox * ch + c] += v[px * ch + c] * w;
                    dn[ox] += w;
                }
            }
            for (int x = 0; x < num.cols; ++x) {
                // A pixel with no weight becomes exactly 0 and is left unlit below.
                const float dv = dn[x];
                const float q = std::max(dv, 1e-09f);
                for (int c = 0; c < ch; ++c)
                    nm[x * ch + c] = dv > 0.0f ? nm[x * ch + c] / q : 0.0f;
            }
        }
    });

    cv::Mat lit = den > 0.0f;
    den.release();
    // Crops to pixels that received weight, which can be fewer than the masks cover, because a
    // masked pixel at distance 0 adds none.
    const cv::Rect crop = cv::boundingRect(lit);
    if (crop.empty())
        throw UserError(kEmptyMosaic);
    if (covered) {
        lit(crop).copyTo(*covered);
        // The comparison produced 255 for lit pixels. Using the mask on itself turns those into 1
        // and leaves the zeros.
        covered->setTo(1, *covered);
    }
    // The clone lets the larger buffer be freed with num. When there is nothing to crop, num is
    // returned without a copy.
    return crop == cv::Rect(0, 0, num.cols, num.rows) ? num : num(crop).clone();
}

// Modifies the canvas panels in place, so their original brightness is gone afterwards.
// placement.ref and placement.order index those same panels.
MosaicResult equalise_and_blend(Canvas& canvas, const Placement& placement,
                                const std::vector<std::string>& names, const ProgressFn& progress,
                                int workers)
{
    std::vector<WarpedPanel>& panels = canvas.panels;
    const int n = int(panels.size());
    bool any = false;
    for (const WarpedPanel& p : panels)
        any = any || !is_empty(p.mask);
    if (!any)
        throw UserError(kEmptyMosaic);

    std::optional<stacking::ParallelFor> pf;
    // With one worker no pool is created, and the null pointer makes the helpers run on the
    // calling thread.
    if (workers > 1)
        pf.emplace(workers);
    stacking::ParallelFor* strips = pf ? &*pf : nullptr;

    const double thr = luminance_threshold(panels, strips);
    const GainSolution g = solve_gains(panels, thr, placement.ref, strips);
    apply_gains(panels, g.gains, strips);
    equalise_planes(panels, placement.order, thr, strips);

    report(progress, 0.85, "Fundiendo las uniones");
    MosaicResult out;
    out.image = blend_panels(panels, strips, &out.covered);
    out.info.n = n;
    out.info.ref = names[std::size_t(placement.ref)];
    out.info.size = {out.image.cols, out.image.rows};
    out.info.gains = g.gains;
    // Counts the overlaps that entered the gain solution, not the pairs that were registered.
    out.info.pairs = int(g.used.size());
    for (int k = 0; k < n; ++k) {
        const cv::Matx33d& T = placement.T[std::size_t(k)];
        // The angle comes from the first column of T, so a uniform scale cancels out: entries 0.5
        // and 0.866 give 30 degrees.
        out.info.rot.push_back(std::atan2(T(1, 0), T(0, 0)) * 180.0 / CV_PI);
    }
    report(progress, 1.0, "Mosaico listo");
    return out;
}

}  // namespace brennic::batch
