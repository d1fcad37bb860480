/*
 * Holds the strip versions of percentile and median to the results of their num counterparts, with
 * exact equality and not a tolerance. The inputs cover ties, zeros of both signs, infinities, NaN
 * and lengths from 0 to 100001. A StripScope puts a Strips object in force for the comparisons,
 * once with 1 and once with 8 as its argument.
 */
#include "processing/strip_select.h"
#include "processing/strips.h"

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace brennic::processing {
namespace {

// Repeatable random numbers, seeded from length and kind. Kind 0 is plain; kind 1 rounds to
// thirds, so 0.4 becomes 0.333, and sets every fifth value to -0.0; kind 2 puts in infinities, +
// at index 3 and - at index 100.
std::vector<float> values(std::size_t n, int kind)
{
    // At least one column is made even for n = 0; the vector then copies none of it.
    cv::Mat m(1, static_cast<int>(std::max<std::size_t>(n, 1)), CV_32F);
    cv::RNG(static_cast<std::uint64_t>(n) * 7 + static_cast<std::uint64_t>(kind)).fill(m, cv::RNG::NORMAL, 0.0, 1.0);
    std::vector<float> v(m.begin<float>(), m.begin<float>() + static_cast<std::ptrdiff_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        if (kind == 1)
            v[i] = std::round(v[i] * 3.0f) / 3.0f;  // many ties, and zeros of both signs
        if (kind == 1 && i % 5 == 0)
            v[i] = -0.0f;
        if (kind == 2 && i % 97 == 3)
            v[i] = i % 2 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    }
    return v;
}

TEST(StripSelect, SameNumbersAsTheSortingPercentiles)
{
    const std::array<double, 7> qs{0.0, 2.0, 25.0, 50.0, 70.0, 99.9, 100.0};
    for (const int threads : {1, 8}) {
        Strips st(threads);
        const StripScope scope(st);
        for (const std::size_t n : {0, 1, 2, 31, 1000, 100001})
            for (const int kind : {0, 1, 2}) {
                const std::vector<float> v = values(n, kind);
                const std::vector<double> want = num::percentiles(v, qs);
                const std::vector<double> got = strip_percentiles(v, qs);
                // NaN is unequal to itself, so it needs its own branch. Equality also takes 0.0
                // and -0.0 as the same, so the sign of a zero result is not checked.
                for (std::size_t i = 0; i < qs.size(); ++i)
                    if (std::isnan(want[i]))
                        EXPECT_TRUE(std::isnan(got[i])) << n << " " << kind << " " << qs[i];
                    else
                        EXPECT_EQ(got[i], want[i]) << n << " " << kind << " " << qs[i];
                std::vector<float> scratch;
                const float m = num::median_of(v, num::NanRule::propagate, scratch);
                if (!std::isnan(m)) {
                    EXPECT_EQ(strip_median_of(v, num::NanRule::propagate), m) << n << " " << kind;
                }
                // Even counts average the two middle values in float.
                const float m32 = num::median_f32(v);
                if (std::isnan(m32))
                    EXPECT_TRUE(std::isnan(strip_median_f32(v))) << n << " " << kind;
                else
                    EXPECT_EQ(strip_median_f32(v), m32) << n << " " << kind;
            }
    }
}

TEST(StripSelect, NaNsPropagateOrAreLeftOut)
{
    std::vector<float> v = values(5000, 0);
    v[17] = v[4000] = std::numeric_limits<float>::quiet_NaN();
    const std::array<double, 2> qs{10.0, 50.0};
    for (const double p : strip_percentiles(v, qs))
        EXPECT_TRUE(std::isnan(p));
    EXPECT_TRUE(std::isnan(strip_median_of(v, num::NanRule::propagate)));
    EXPECT_TRUE(std::isnan(strip_median_f32(v)));
    std::vector<float> scratch;
    // Leaving out the two NaNs keeps 4998 values, an even count, so the median has two middle
    // values.
    EXPECT_EQ(strip_median_of(v, num::NanRule::omit), num::median_of(v, num::NanRule::omit, scratch));
    const std::vector<float> all_nan(10, std::numeric_limits<float>::quiet_NaN());
    // With every value left out nothing remains to take a median of, and the answer is NaN.
    EXPECT_TRUE(std::isnan(strip_median_of(all_nan, num::NanRule::omit)));
    // A float32 array's values, as num::percentiles reads them.
    std::vector<float> data = values(5000, 1);
    // The matrix uses the vector's memory without copying, so data must outlive it and hold 50 *
    // 100 values.
    const cv::Mat m(50, 100, CV_32F, data.data());
    EXPECT_EQ(strip_percentile(m, 37.5), num::percentile(m, 37.5));
}

}  // namespace
}  // namespace brennic::processing
