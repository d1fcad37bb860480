/*
 * Checks the numeric helpers against values worked out by hand: percentiles and medians, decimal
 * rounding, interpolation, grouping of samples by integer key, and least squares. KeyGroups sorts
 * samples into groups that group_medians and group_mad_sigmas then reduce to one value per group.
 * NaN handling and empty input are checked along the way, since the plain and the NaN-skipping
 * variants differ there.
 */
#include "core/numeric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

using namespace brennic::num;

TEST(Percentile, LinearInterpolationAgainstHandValues)
{
    // Sorted: 1 2 3 4 10; position q/100 * 4.
    const std::vector<double> v{10, 2, 4, 1, 3};
    struct Case { double q, want; };
    // For q=90 the position is 3.6, so the result lies 0.6 of the way from 4 to 10, which is 7.6.
    for (const Case c : {Case{0, 1}, Case{100, 10}, Case{50, 3}, Case{25, 2}, Case{90, 7.6}, Case{99, 9.76}, Case{12.5, 1.5}})
        EXPECT_NEAR(percentile(v, c.q), c.want, 1e-12) << "q=" << c.q;
}

TEST(Percentile, MatOfAnyDepthAndNanRule)
{
    cv::Mat m = (cv::Mat_<uint8_t>(2, 2) << 0, 100, 200, 255);
    EXPECT_NEAR(percentile(m, 50), 150.0, 1e-9);
    EXPECT_TRUE(std::isnan(percentile(std::vector<double>{1, NAN, 3}, 50)));
    // With the NaN dropped, 1 and 3 remain and their midpoint is 2; the plain percentile above
    // returns NaN instead.
    EXPECT_DOUBLE_EQ(nanpercentile({1, NAN, 3}, 50), 2.0);
    EXPECT_TRUE(std::isnan(percentile(std::vector<double>{}, 50)));
}

TEST(Median, EvenCountIsMeanOfMiddleAndNanMedianSkipsNan)
{
    EXPECT_DOUBLE_EQ(median(std::vector<double>{4, 1, 3, 2}), 2.5);
    EXPECT_DOUBLE_EQ(median(std::vector<double>{5, 1, 3}), 3.0);
    EXPECT_DOUBLE_EQ(nanmedian({NAN, 4, 1, NAN, 3, 2}), 2.5);
    EXPECT_TRUE(std::isnan(nanmedian({NAN, NAN})));
}

TEST(Rounding, HalfToEvenAndExactDecimals)
{
    EXPECT_EQ(round_half_even(2.5), 2.0);
    EXPECT_EQ(round_half_even(3.5), 4.0);
    EXPECT_EQ(round_half_even(-2.5), -2.0);
    EXPECT_EQ(round_to(100.05, 1), 100.0);  // 100.05 is 100.04999... in binary
    // The double nearest 2.675 lies slightly below it, so this is no tie and rounds down.
    EXPECT_EQ(round_to(2.675, 2), 2.67);
    EXPECT_EQ(round_to(0.125, 2), 0.12);  // exact tie goes to even
    EXPECT_EQ(round_to(1.5, 0), 2.0);
}

TEST(Linspace, EndpointsAndSteps)
{
    auto v = linspace(0, 1, 5);
    ASSERT_EQ(v.size(), 5u);
    EXPECT_DOUBLE_EQ(v[1], 0.25);
    EXPECT_EQ(v.back(), 1.0);
    // Without the endpoint the step is 1/4 instead of 1/3, and the last value stops one step short
    // of 1.
    auto w = linspace(0, 1, 4, false);
    EXPECT_DOUBLE_EQ(w.back(), 0.75);
    EXPECT_TRUE(linspace(0, 1, 0).empty());
}

TEST(Interp, InsideAndOutsideRange)
{
    const std::vector<double> xp{0, 1, 3}, fp{0, 10, 30};
    EXPECT_DOUBLE_EQ(interp(0.5, xp, fp), 5.0);
    // 2.0 is halfway between the knots 1 and 3, giving 20. Outside the knots the end values are
    // held, not extrapolated.
    EXPECT_DOUBLE_EQ(interp(2.0, xp, fp), 20.0);
    EXPECT_DOUBLE_EQ(interp(-1, xp, fp), 0.0);
    EXPECT_DOUBLE_EQ(interp(9, xp, fp), 30.0);
}

TEST(MedianF32, OddEvenAndFloatMean)
{
    EXPECT_EQ(median_f32({3.0f, 1.0f, 2.0f}), 2.0f);
    EXPECT_EQ(median_f32({4.0f, 1.0f, 3.0f, 2.0f}), 2.5f);
    // The mean of the two middle values is rounded to float32 once.
    const float a = 1.0f, b = std::nextafter(1.0f, 2.0f);
    // The sum 2 + 2^-23 falls midway between two floats and rounds to the even one, 2, so the
    // result is 1.
    EXPECT_EQ(median_f32({b, a}), (a + b) / 2.0f);
    EXPECT_TRUE(std::isnan(median_f32({})));
    EXPECT_TRUE(std::isnan(median_f32({1.0f, NAN})));
}

TEST(KeyGroups, StableGroupsAndMedianRules)
{
    const std::vector<int> keys{2, 0, 2, 1, 2, 0, 2};
    const std::vector<float> vals{5, 1, NAN, 7, 3, 2, 4};
    // Four groups are asked for but no key is 3, so the last group exists and is empty.
    const KeyGroups g(keys, vals, 4);
    ASSERT_EQ(g.groups(), 4);
    EXPECT_EQ(g.size(0), 2u);
    EXPECT_EQ(g.size(3), 0u);
    const auto s2 = g.samples(2);
    ASSERT_EQ(s2.size(), 4u);
    EXPECT_EQ(s2[0], 5.0f);  // input order kept
    EXPECT_TRUE(std::isnan(s2[1]));
    EXPECT_EQ(s2[3], 4.0f);

    const auto omit = group_medians(g, 2, NanRule::omit);
    EXPECT_FLOAT_EQ(omit[0], 1.5f);
    EXPECT_TRUE(std::isnan(omit[1]));  // one sample, below the count
    EXPECT_FLOAT_EQ(omit[2], 4.0f);    // NaN left out: 3 4 5
    EXPECT_TRUE(std::isnan(omit[3]));
    const auto prop = group_medians(g, 1, NanRule::propagate);
    EXPECT_FLOAT_EQ(prop[1], 7.0f);
    // Group 2 holds a NaN, which under propagate makes its whole median NaN.
    EXPECT_TRUE(std::isnan(prop[2]));

    const std::vector<int> nk{0, 0};
    const std::vector<float> nv{NAN, NAN};
    EXPECT_TRUE(std::isnan(group_medians(KeyGroups(nk, nv, 1), 1)[0]));
    // Valid keys run from 0 to groups - 1, so key 3 with three groups is refused.
    EXPECT_THROW(KeyGroups(std::vector<int>{3}, std::vector<float>{1}, 3), std::out_of_range);
}

// Counted and placed in parts, run in reverse order on threads of their
// own: the groups of the one-pass sort, for fewer samples than parts too.
TEST(KeyGroups, InParts_TheSameGroups)
{
    // Joins every thread before returning, so a pass over the parts is complete, and the reference
    // to fn still valid, when run ends.
    const auto run = [](int parts, const std::function<void(int)>& fn) {
        std::vector<std::thread> ts;
        for (int p = parts - 1; p >= 0; --p)
            ts.emplace_back([&fn, p] { fn(p); });
        for (std::thread& t : ts)
            t.join();
    };
    for (const std::size_t n : {0, 3, 31, 1000, 20011}) {
        std::vector<int> keys(n);
        std::vector<float> vals(n);
        for (std::size_t i = 0; i < n; ++i) {
            // 7919 leaves 2 modulo 13, so keys go 0, 2, 4 and so on, reaching all 13 groups once n
            // is at least 13. Each value is its input index, so any change of order within a group
            // shows.
            keys[i] = static_cast<int>((i * 7919) % 13);
            vals[i] = static_cast<float>(i);
        }
        const KeyGroups one(keys, vals, 13);
        for (const int parts : {1, 5, 32}) {
            const KeyGroups split(keys, vals, 13, parts, run);
            ASSERT_EQ(split.groups(), 13);
            for (int g = 0; g < 13; ++g) {
                ASSERT_EQ(split.size(g), one.size(g)) << n << " " << parts << " " << g;
                for (std::size_t i = 0; i < one.size(g); ++i)
                    EXPECT_EQ(split.samples(g)[i], one.samples(g)[i]) << n << " " << parts << " " << g;
            }
        }
    }
    // run catches nothing, and an exception leaving a std::thread ends the process, so the error
    // has to be thrown on the calling thread.
    EXPECT_THROW(KeyGroups(std::vector<int>{0, 3}, std::vector<float>{1, 2}, 3, 2, run), std::out_of_range);
}

TEST(KeyGroups, MadSigmaPerGroup)
{
    // 1 2 3 4 100: median 3, deviations 2 1 0 1 97, their median 1.
    const std::vector<int> keys{0, 0, 0, 0, 0, 1};
    const std::vector<float> vals{1, 2, 3, 4, 100, 9};
    const auto s = group_mad_sigmas(KeyGroups(keys, vals, 2), 2);
    // The median deviation of 1 is scaled by 1.4826, which makes it match a standard deviation for
    // normal data; the outlier 100 has no pull. Group 1 has one sample, below the minimum of two,
    // hence NaN.
    EXPECT_FLOAT_EQ(s[0], 1.4826f);
    EXPECT_TRUE(std::isnan(s[1]));
}

TEST(Lstsq, OverdeterminedFitAndMinimumNorm)
{
    // y = 2 + 3 x through five exact points.
    const cv::Mat A = (cv::Mat_<float>(5, 2) << 1, 0, 1, 1, 1, 2, 1, 3, 1, 4);
    const cv::Mat b = (cv::Mat_<float>(5, 1) << 2, 5, 8, 11, 14);
    const cv::Mat x = lstsq(A, b);
    ASSERT_EQ(x.type(), CV_64F);
    EXPECT_NEAR(x.at<double>(0), 2.0, 1e-12);
    EXPECT_NEAR(x.at<double>(1), 3.0, 1e-12);
    // Two equal columns: of all solutions x0 + x1 = 2 the shortest.
    const cv::Mat D = (cv::Mat_<double>(3, 2) << 1, 1, 1, 1, 1, 1);
    const cv::Mat y = lstsq(D, cv::Mat(3, 1, CV_64F, cv::Scalar(2)));
    EXPECT_NEAR(y.at<double>(0), 1.0, 1e-12);
    EXPECT_NEAR(y.at<double>(1), 1.0, 1e-12);
    // A zero matrix fits every x equally, and the shortest is all zeros; a NaN would count as
    // nonzero and fail here.
    EXPECT_EQ(cv::countNonZero(lstsq(cv::Mat::zeros(4, 3, CV_64F), cv::Mat::ones(4, 1, CV_64F))), 0);
}
