/*
 * Finds percentiles and medians of float32 values without sorting or moving them. Each float is
 * mapped to an unsigned key of the same order, and order_stats settles the key of a wanted rank
 * digit by digit, with one counting pass over the values per digit. The passes run over a fixed
 * number of parts with separate counters, so the integer sums are the same however the parts are
 * spread over threads. The public functions first count NaNs to settle the result or the number of
 * valid values, then turn percentiles or the middle into ranks.
 */
#include "processing/strip_select.h"

#include "processing/pixel_ops.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>

namespace brennic::processing {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Parts of the values, fixed by their count alone.
constexpr int kParts = 32;
// The key's digits, high to low.
constexpr std::array<int, 3> kShift{21, 10, 0};
// The widths add up to 32, so three passes settle the whole key; each shift is the sum of the
// widths after it.
constexpr std::array<int, 3> kWidth{11, 11, 10};
constexpr int kBins = 1 << 11;

// An unsigned key in the values' order; -0 counts as 0.
std::uint32_t key_of(float v)
{
    const std::uint32_t b = std::bit_cast<std::uint32_t>(v == 0.0f ? 0.0f : v);
    // Negative floats grow in magnitude with their bits, so all bits are flipped; the others only
    // get the top bit set, to lie above them. 1.0f (0x3f800000) becomes 0xbf800000 and -1.0f
    // (0xbf800000) becomes 0x407fffff.
    return b & 0x80000000u ? ~b : b | 0x80000000u;
}

float value_of(std::uint32_t k) { return std::bit_cast<float>(k & 0x80000000u ? k & 0x7fffffffu : ~k); }

// As num's: a + (b - a) * t, keeping the end points exact.
double lerp(double a, double b, double t)
{
    const double d = b - a;
    return t >= 0.5 ? b - d * (1.0 - t) : a + d * t;
}

void run_parts(const std::function<void(int)>& fn)
{
    // Strips of height 1 make each part its own unit of work. fn must write only to its own part's
    // data, as parts may run at once.
    if (Strips* st = element_runner(); st && st->threads() > 1)
        st->rows(kParts, [&](int p0, int p1) {
            for (int p = p0; p < p1; ++p)
                fn(p);
        }, 1);
    else
        for (int p = 0; p < kParts; ++p)
            fn(p);
}

struct Part {
    std::size_t begin, end;
};

Part part(std::size_t n, int p)
{
    // Neighbours share a bound, so nothing is missed or counted twice: 100 values give [0, 3), [3,
    // 6) and finally [96, 100). With fewer than 32 values some parts are empty.
    return {n * static_cast<std::size_t>(p) / kParts, n * static_cast<std::size_t>(p + 1) / kParts};
}

// The values of the given ranks (0-based, among the non-NaN values): the
// key's digits found high to low, each by counting the values that share
// the digits found so far.
std::vector<float> order_stats(std::span<const float> v, const std::vector<std::size_t>& ranks)
{
    const std::size_t nt = ranks.size();
    std::vector<std::uint32_t> prefix(nt, 0);
    // Each rank must be below the number of non-NaN values, since the digit search further down
    // stops only on finding its bucket.
    std::vector<std::size_t> left(ranks);
    for (std::size_t level = 0; level < kShift.size(); ++level) {
        const int shift = kShift[level], width = kWidth[level], above = shift + width;
        // Ranks that share their digits so far share one count.
        std::vector<std::uint32_t> groups;
        std::vector<std::size_t> group_of(nt);
        for (std::size_t t = 0; t < nt; ++t) {
            auto it = std::find(groups.begin(), groups.end(), prefix[t]);
            group_of[t] = static_cast<std::size_t>(it - groups.begin());
            if (it == groups.end())
                groups.push_back(prefix[t]);
        }
        const std::size_t ng = groups.size();
        // Laid out by part, then group, then digit; one group takes 32 x 2048 counters.
        std::vector<std::uint32_t> hist(static_cast<std::size_t>(kParts) * ng * kBins, 0u);
        run_parts([&](int p) {
            const auto [b, e] = part(v.size(), p);
            std::uint32_t* h = hist.data() + static_cast<std::size_t>(p) * ng * kBins;
            const std::uint32_t mask = (1u << width) - 1u;
            for (std::size_t i = b; i < e; ++i) {
                if (std::isnan(v[i]))
                    continue;
                const std::uint32_t k = key_of(v[i]);
                const std::uint32_t d = (k >> shift) & mask;
                // On the first pass no digits are known, so there is one group, and shifting a
                // 32-bit key by 32 would be undefined.
                if (above >= 32) {
                    ++h[d];
                    continue;
                }
                const std::uint32_t hi = k >> above;
                // A value that matches no group can't be at a wanted rank and goes uncounted.
                for (std::size_t g = 0; g < ng; ++g)
                    if (hi == groups[g]) {
                        ++h[g * kBins + d];
                        break;
                    }
            }
        });
        for (std::size_t t = 0; t < nt; ++t) {
            const std::size_t g = group_of[t];
            std::uint32_t d = 0;
            for (;; ++d) {
                std::size_t c = 0;
                for (int p = 0; p < kParts; ++p)
                    c += hist[(static_cast<std::size_t>(p) * ng + g) * kBins + d];
                // With 5 left and buckets of 3 and 4, the first is passed, leaving 2, and digit 1
                // is chosen; the 2 is then the rank among the values sharing that digit.
                if (left[t] < c)
                    break;
                left[t] -= c;
            }
            prefix[t] = (prefix[t] << width) | d;
        }
    }
    std::vector<float> out(nt);
    for (std::size_t t = 0; t < nt; ++t)
        out[t] = value_of(prefix[t]);
    return out;
}

std::size_t nan_count(std::span<const float> v)
{
    std::array<std::size_t, kParts> c{};
    run_parts([&](int p) {
        const auto [b, e] = part(v.size(), p);
        for (std::size_t i = b; i < e; ++i)
            c[static_cast<std::size_t>(p)] += std::isnan(v[i]) ? 1 : 0;
    });
    std::size_t n = 0;
    for (std::size_t x : c)
        n += x;
    return n;
}

// select_percentile of num over the n non-NaN values of v.
std::vector<double> select(std::span<const float> v, std::size_t n, std::span<const double> qs)
{
    std::vector<double> out(qs.size(), kNaN);
    // Also keeps n - 1 below from wrapping round.
    if (n == 0)
        return out;
    struct Want {
        std::size_t lo, hi;
        double t;
    };
    std::vector<Want> wants;
    std::vector<std::size_t> ranks;
    for (double q : qs) {
        // For n = 5 and q = 30 the position is 1.2: ranks 1 and 2, weight about 0.2. At q = 100
        // both ranks are the last.
        const double pos = std::clamp(q, 0.0, 100.0) / 100.0 * static_cast<double>(n - 1);
        const auto lo = static_cast<std::size_t>(std::floor(pos));
        const std::size_t hi = std::min(lo + 1, n - 1);
        wants.push_back({lo, hi, pos - static_cast<double>(lo)});
        ranks.push_back(lo);
        ranks.push_back(hi);
    }
    // The lookup by binary search needs sorted ranks, and dropping duplicates saves searches.
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    const std::vector<float> stats = order_stats(v, ranks);
    const auto at = [&](std::size_t r) {
        return static_cast<double>(stats[static_cast<std::size_t>(std::lower_bound(ranks.begin(), ranks.end(), r) - ranks.begin())]);
    };
    for (std::size_t i = 0; i < wants.size(); ++i) {
        const Want& w = wants[i];
        const double a = at(w.lo);
        // Without the shortcut an infinite value would turn into NaN, through inf - inf or inf *
        // 0.
        out[i] = w.hi == w.lo || w.t == 0.0 ? a : lerp(a, at(w.hi), w.t);
    }
    return out;
}

}  // namespace

std::vector<double> strip_percentiles(std::span<const float> values, std::span<const double> qs)
{
    if (nan_count(values) > 0)
        return std::vector<double>(qs.size(), kNaN);
    return select(values, values.size(), qs);
}

std::vector<double> strip_percentiles(const cv::Mat& m, std::span<const double> qs)
{
    // The span needs float32 values without gaps between rows; anything else goes to the general
    // version. Channels are pooled as plain values.
    if (m.depth() != CV_32F || !m.isContinuous())
        return num::percentiles(m, qs);
    return strip_percentiles(std::span<const float>(m.ptr<float>(), m.total() * static_cast<std::size_t>(m.channels())),
                             qs);
}

double strip_percentile(const cv::Mat& m, double q)
{
    const std::array<double, 1> qs{q};
    return strip_percentiles(m, qs)[0];
}

float strip_median_f32(std::span<const float> values)
{
    const std::size_t n = values.size();
    if (n == 0 || nan_count(values) > 0)
        return std::numeric_limits<float>::quiet_NaN();
    // Five values use rank 2 alone; four use ranks 1 and 2.
    const std::size_t mid = n / 2;
    if (n % 2 == 1)
        return order_stats(values, {mid})[0];
    // The largest value below the middle and the middle one, averaged in float.
    const std::vector<float> ab = order_stats(values, {mid - 1, mid});
    return (ab[0] + ab[1]) / 2.0f;
}

float strip_median_of(std::span<const float> values, num::NanRule rule)
{
    const std::size_t nans = nan_count(values);
    if (nans > 0 && rule == num::NanRule::propagate)
        return std::numeric_limits<float>::quiet_NaN();
    const std::array<double, 1> qs{50.0};
    // Under the other rule NaNs are left out of the count, and if nothing remains the result is
    // still NaN.
    return static_cast<float>(select(values, values.size() - nans, qs)[0]);
}

}  // namespace brennic::processing
