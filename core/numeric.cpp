/*
 * Numeric helpers for percentiles, medians, robust spread, interpolation, least squares and
 * per-group statistics. The double-valued order statistics meet in select_percentile, which partly
 * sorts a working copy instead of sorting it fully. It expects input without NaN, so callers
 * either answer NaN beforehand or drop the NaN samples. KeyGroups lays samples out group by group
 * in one array, and the group functions then run median_of on each stretch, reusing scratch
 * buffers between groups.
 */
#include "core/numeric.h"

#include "core/text.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace brennic::num {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// a + (b - a) * t, written the way that keeps the end points exact.
double lerp(double a, double b, double t)
{
    // Working from the nearer end makes t = 1 return b itself, where a + (b - a) could miss it by
    // a rounding error.
    const double d = b - a;
    return t >= 0.5 ? b - d * (1.0 - t) : a + d * t;
}

template <typename T>
bool has_nan(const std::vector<T>& v)
{
    return std::any_of(v.begin(), v.end(), [](T x) { return std::isnan(x); });
}

// Selects the two neighbours of the virtual index with nth_element; values
// is reordered.
template <typename T>
double select_percentile(std::vector<T>& values, double q)
{
    const std::size_t n = values.size();
    if (n == 0)
        return kNaN;
    // Position among the sorted values, counted from 0. Four values at q = 50 give 1.5, so lo is
    // 1, hi is 2 and t is 0.5: halfway between the second and third.
    const double pos = std::clamp(q, 0.0, 100.0) / 100.0 * static_cast<double>(n - 1);
    const auto lo = static_cast<std::size_t>(std::floor(pos));
    const std::size_t hi = std::min(lo + 1, n - 1);
    const double t = pos - static_cast<double>(lo);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(lo), values.end());
    const double a = values[lo];
    // At the last element there is no upper part to search. With t = 0 the return also keeps an
    // infinite upper neighbour out of lerp, where infinity times zero would give NaN.
    if (hi == lo || t == 0.0)
        return a;
    // The smallest element above position lo is the minimum of the upper part.
    const double b = *std::min_element(values.begin() + static_cast<std::ptrdiff_t>(lo) + 1, values.end());
    return lerp(a, b, t);
}

template <typename T>
double percentile_impl(std::vector<T>& values, double q)
{
    // NaN compares false with everything, which breaks the ordering nth_element requires, so it
    // has to be ruled out before the selection.
    if (has_nan(values))
        return kNaN;
    return select_percentile(values, q);
}

template <typename T>
void drop_nan(std::vector<T>& v)
{
    v.erase(std::remove_if(v.begin(), v.end(), [](T x) { return std::isnan(x); }), v.end());
}

}  // namespace

double percentile(std::vector<double> values, double q) { return percentile_impl(values, q); }
double percentile(std::vector<float> values, double q) { return percentile_impl(values, q); }

std::vector<double> percentiles(std::vector<float> values, std::span<const double> qs)
{
    std::vector<double> out;
    out.reserve(qs.size());
    // One scan serves the whole list. Each selection reorders values but keeps the same elements,
    // so the qs may come in any order.
    const bool nan = has_nan(values);
    for (double q : qs)
        out.push_back(nan ? kNaN : select_percentile(values, q));
    return out;
}

std::vector<float> to_vector(const cv::Mat& m)
{
    std::vector<float> v;
    if (m.empty())
        return v;
    cv::Mat f;
    if (m.depth() == CV_32F)
        f = m;
    else
        m.convertTo(f, CV_32F);
    v.reserve(f.total() * static_cast<std::size_t>(f.channels()));
    // Rows are copied one at a time because a matrix cut from a larger one has gaps between them.
    // Channels stay interleaved, and other depths, double included, have been converted to float.
    const int row_len = f.cols * f.channels();
    for (int y = 0; y < f.rows; ++y) {
        const float* p = f.ptr<float>(y);
        v.insert(v.end(), p, p + row_len);
    }
    return v;
}

double percentile(const cv::Mat& m, double q) { return percentile(to_vector(m), q); }

std::vector<double> percentiles(const cv::Mat& m, std::span<const double> qs)
{
    return percentiles(to_vector(m), qs);
}

double nanpercentile(std::vector<double> values, double q)
{
    // If nothing but NaN came in, the vector is now empty and the selection returns NaN.
    drop_nan(values);
    return select_percentile(values, q);
}

double median(std::vector<double> values) { return percentile(std::move(values), 50.0); }
double median(std::vector<float> values) { return percentile(std::move(values), 50.0); }
double median(const cv::Mat& m) { return percentile(to_vector(m), 50.0); }

double nanmedian(std::vector<double> values)
{
    drop_nan(values);
    return select_percentile(values, 50.0);
}

double nanmedian(const cv::Mat& m)
{
    auto v = to_vector(m);
    drop_nan(v);
    return select_percentile(v, 50.0);
}

// nearbyint follows the current rounding mode; under the default one ties go to the even
// neighbour, so 2.5 gives 2 and 3.5 gives 4.
double round_half_even(double x) { return std::nearbyint(x); }

double round_to(double x, int decimals)
{
    if (!std::isfinite(x))
        return x;
    // Rounds by way of the decimal text, and keeps x if that text does not parse.
    return parse_double(fmt_fixed(x, decimals)).value_or(x);
}

std::vector<double> linspace(double a, double b, int n, bool endpoint)
{
    std::vector<double> out;
    if (n <= 0)
        return out;
    out.resize(static_cast<std::size_t>(n));
    // From 0 to 1 with n = 5 the step is 0.25 with the end point and 0.2 without it. A single
    // point with endpoint set has div 0 and yields just a.
    const int div = endpoint ? n - 1 : n;
    const double step = div > 0 ? (b - a) / div : 0.0;
    for (int i = 0; i < n; ++i)
        out[static_cast<std::size_t>(i)] = a + step * i;
    // a + step * i can miss b by a rounding error, so the last point is set outright.
    if (endpoint && n > 1)
        out.back() = b;
    return out;
}

double interp(double x, std::span<const double> xp, std::span<const double> fp)
{
    const std::size_t n = std::min(xp.size(), fp.size());
    if (n == 0)
        return kNaN;
    if (x <= xp[0])
        return fp[0];
    if (x >= xp[n - 1])
        return fp[n - 1];
    // xp must be ascending. The search finds the first knot strictly above x, so xp[i] <= x <
    // xp[j] and the divisor is positive even where knots repeat. For knots 0, 10, 20 and x = 12, j
    // is 2 and t is 0.2.
    const auto it = std::upper_bound(xp.begin(), xp.begin() + static_cast<std::ptrdiff_t>(n), x);
    const std::size_t j = static_cast<std::size_t>(it - xp.begin());
    const std::size_t i = j - 1;
    const double t = (x - xp[i]) / (xp[j] - xp[i]);
    return fp[i] + (fp[j] - fp[i]) * t;
}

double mad_sigma(std::vector<double> values)
{
    // For 1, 2, 3, 4, 100 the median is 3 and the deviations are 2, 1, 0, 1, 97; their median is
    // 1, so the result is 1.4826 and the outlier has no pull.
    const double med = median(values);
    for (double& v : values)
        v = std::abs(v - med);
    return 1.4826 * median(std::move(values));
}

cv::Mat lstsq(const cv::Mat& A, const cv::Mat& b)
{
    cv::Mat a64, b64;
    A.convertTo(a64, CV_64F);
    b.reshape(1, A.rows).convertTo(b64, CV_64F);
    const int n = a64.cols;
    cv::Mat x = cv::Mat::zeros(n, 1, CV_64F);
    if (a64.rows == 0 || n == 0)
        return x;
    cv::Mat w, u, vt;
    cv::SVD::compute(a64, w, u, vt);
    // OpenCV returns the singular values in descending order, so the first is the largest.
    const double smax = w.rows > 0 ? w.at<double>(0) : 0.0;
    const double cutoff = std::numeric_limits<double>::epsilon() * std::max(a64.rows, n) * smax;
    // x = V diag(1/s) U^T b over the singular values above the cutoff.
    const cv::Mat utb = u.t() * b64;
    for (int i = 0; i < w.rows; ++i) {
        const double s = w.at<double>(i);
        // Dividing by a near-zero singular value would blow up rounding noise. Skipping it gives
        // the smallest-norm solution when columns depend on each other, and zeros for an all-zero
        // A.
        if (!(s > cutoff))
            continue;
        x += vt.row(i).t() * (utb.at<double>(i) / s);
    }
    return x;
}

}  // namespace brennic::num

namespace brennic::num {

float median_f32(std::vector<float> values)
{
    const std::size_t n = values.size();
    if (n == 0 || has_nan(values))
        return std::numeric_limits<float>::quiet_NaN();
    const std::size_t mid = n / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
    const float b = values[mid];
    if (n % 2 == 1)
        return b;
    // nth_element left the lower half in front of mid, so its maximum is the other middle value.
    // For 4, 1, 3, 2, b is 3 and a is 2, giving 2.5.
    const float a = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
    return (a + b) / 2.0f;
}

KeyGroups::KeyGroups(std::span<const int> keys, std::span<const float> values, int groups)
    : offsets_(static_cast<std::size_t>(std::max(groups, 0)) + 1, 0)
{
    const std::size_t n = std::min(keys.size(), values.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (keys[i] < 0 || keys[i] >= groups)
            throw std::out_of_range("group key outside [0, groups)");
        // Counts go one slot up, so the running sum turns offsets_[g] into the start of group g.
        // Keys 1, 0, 1 in two groups give 0, 1, 2 and then 0, 1, 3.
        ++offsets_[static_cast<std::size_t>(keys[i]) + 1];
    }
    for (std::size_t g = 1; g < offsets_.size(); ++g)
        offsets_[g] += offsets_[g - 1];
    values_.resize(n);
    // A separate copy of the starts advances as samples are placed, leaving offsets_ intact; input
    // order is kept within a group.
    std::vector<std::size_t> next(offsets_.begin(), offsets_.end() - 1);
    for (std::size_t i = 0; i < n; ++i)
        values_[next[static_cast<std::size_t>(keys[i])]++] = values[i];
}

KeyGroups::KeyGroups(std::span<const int> keys, std::span<const float> values, int groups, int parts,
                     const PartRunner& run)
    : offsets_(static_cast<std::size_t>(std::max(groups, 0)) + 1, 0)
{
    const std::size_t n = std::min(keys.size(), values.size());
    const auto P = static_cast<std::size_t>(std::max(parts, 1));
    const auto G = static_cast<std::size_t>(std::max(groups, 0));
    // Both passes must cut the input at the same places, or the counts would not match the
    // placing. Ten samples in three parts start at 0, 3 and 6.
    const auto lo = [&](std::size_t p) { return n * p / P; };
    // Per part and group: first the count, then where the part's samples of
    // the group start, so that each group keeps the input order.
    std::vector<std::size_t> at(P * G, 0);
    // One byte per part, so parts running at once write to separate objects; the throw waits until
    // run has returned.
    std::vector<char> bad(P, 0);
    run(static_cast<int>(P), [&](int pi) {
        const auto p = static_cast<std::size_t>(pi);
        std::size_t* c = at.data() + p * G;
        for (std::size_t i = lo(p); i < lo(p + 1); ++i) {
            if (keys[i] < 0 || keys[i] >= groups) {
                bad[p] = 1;
                return;
            }
            ++c[static_cast<std::size_t>(keys[i])];
        }
    });
    if (std::find(bad.begin(), bad.end(), 1) != bad.end())
        throw std::out_of_range("group key outside [0, groups)");
    std::size_t next = 0;
    for (std::size_t g = 0; g < G; ++g) {
        for (std::size_t p = 0; p < P; ++p) {
            // If group 0 has 2 samples in part 0 and 1 in part 1, the parts start at 0 and 2, and
            // group 1 begins at 3.
            const std::size_t c = at[p * G + g];
            at[p * G + g] = next;
            next += c;
        }
        offsets_[g + 1] = next;
    }
    values_.resize(n);
    // Each part writes to stretches reserved for it alone, so no lock is needed.
    run(static_cast<int>(P), [&](int pi) {
        const auto p = static_cast<std::size_t>(pi);
        std::size_t* pos = at.data() + p * G;
        for (std::size_t i = lo(p); i < lo(p + 1); ++i)
            values_[pos[static_cast<std::size_t>(keys[i])]++] = values[i];
    });
}

float median_of(std::span<const float> values, NanRule rule, std::vector<float>& scratch)
{
    // values must not view scratch, which is emptied here. Afterwards scratch holds the kept
    // samples, reordered; group_mad_sigmas reads them from there.
    scratch.clear();
    for (float v : values) {
        if (std::isnan(v)) {
            if (rule == NanRule::propagate)
                return std::numeric_limits<float>::quiet_NaN();
            continue;
        }
        scratch.push_back(v);
    }
    return static_cast<float>(select_percentile(scratch, 50.0));
}

std::vector<float> group_medians(const KeyGroups& g, std::size_t min_count, NanRule rule)
{
    std::vector<float> out(static_cast<std::size_t>(g.groups()), std::numeric_limits<float>::quiet_NaN());
    std::vector<float> scratch;
    for (int k = 0; k < g.groups(); ++k)
        if (g.size(k) >= min_count && g.size(k) > 0)
            out[static_cast<std::size_t>(k)] = median_of(g.samples(k), rule, scratch);
    return out;
}

std::vector<float> group_mad_sigmas(const KeyGroups& g, std::size_t min_count, NanRule rule)
{
    std::vector<float> out(static_cast<std::size_t>(g.groups()), std::numeric_limits<float>::quiet_NaN());
    std::vector<float> scratch, dev;
    for (int k = 0; k < g.groups(); ++k) {
        if (g.size(k) < min_count || g.size(k) == 0)
            continue;
        const float med = median_of(g.samples(k), rule, scratch);
        if (std::isnan(med))
            continue;
        // scratch now holds the finite-or-infinite samples that entered the median.
        dev.assign(scratch.begin(), scratch.end());
        for (float& v : dev)
            v = std::abs(v - med);
        // The deviations sit in their own buffer because this call overwrites scratch.
        const float mad = median_of(dev, rule, scratch);
        out[static_cast<std::size_t>(k)] = static_cast<float>(1.4826 * static_cast<double>(mad));
    }
    return out;
}

}  // namespace brennic::num
