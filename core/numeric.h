#pragma once
// Numeric helpers with the exact semantics the computing code relies on:
// linear-interpolation percentiles, medians, half-to-even rounding, rounding
// to n decimals by the exact double value, linspace and linear interpolation.
#include <opencv2/core.hpp>

#include <functional>
#include <span>
#include <vector>

namespace brennic::num {

// q in [0, 100]; position q/100 * (n - 1) in the sorted values, interpolated
// between neighbours. Empty input gives NaN; any NaN in the input gives NaN.
double percentile(std::vector<double> values, double q);
double percentile(std::vector<float> values, double q);
// Several percentiles of the same values, in the order of qs.
std::vector<double> percentiles(std::vector<float> values, std::span<const double> qs);
// Every element of a Mat of any depth and channel count.
double percentile(const cv::Mat& m, double q);
std::vector<double> percentiles(const cv::Mat& m, std::span<const double> qs);
// The same with NaNs removed first (all NaN or empty gives NaN).
double nanpercentile(std::vector<double> values, double q);

// Median of an even count is the mean of the two middle values.
double median(std::vector<double> values);
double median(std::vector<float> values);
double median(const cv::Mat& m);
double nanmedian(std::vector<double> values);
double nanmedian(const cv::Mat& m);

// Every element of a Mat as float (channels interleaved), row by row.
std::vector<float> to_vector(const cv::Mat& m);

// Half-to-even ("banker's") rounding: 2.5 -> 2, 3.5 -> 4, -0.5 -> -0.
double round_half_even(double x);
// Rounded to n decimals by the exact binary value: 100.05 -> 100.0.
double round_to(double x, int decimals);

// n values from a to b; with endpoint the last is exactly b.
std::vector<double> linspace(double a, double b, int n, bool endpoint = true);

// Piecewise-linear interpolation at x through (xp, fp), xp increasing;
// outside the range the end values.
double interp(double x, std::span<const double> xp, std::span<const double> fp);

// Robust sigma: 1.4826 times the median absolute deviation.
double mad_sigma(std::vector<double> values);

// Least-squares solution x of A x = b (A: M x N, b: M x 1, any float depth),
// as an N x 1 CV_64F matrix. The solve goes by SVD in double; singular values
// below eps * max(M, N) * the largest one count as zero, so a rank-deficient
// A gives the minimum-norm solution.
cv::Mat lstsq(const cv::Mat& A, const cv::Mat& b);

}  // namespace brennic::num

namespace brennic::num {

// Median of float32 values kept in float32, as a float32 array's median is:
// the middle value, or the float32 mean of the two middle values. Empty
// input or any NaN gives NaN. values is taken by value and reordered.
float median_f32(std::vector<float> values);

// Samples grouped by an integer key in [0, groups), for per-cell, per-ring or
// per-zone statistics in one pass: a stable counting sort keeps each group's
// samples in their input order. Out-of-range keys throw std::out_of_range.
class KeyGroups {
public:
    KeyGroups(std::span<const int> keys, std::span<const float> values, int groups);
    // The same groups, the samples counted and placed in `parts` runs: run(parts,
    // fn) calls fn(p) once for every p in [0, parts), in any order, on any threads.
    using PartRunner = std::function<void(int parts, const std::function<void(int)>& fn)>;
    KeyGroups(std::span<const int> keys, std::span<const float> values, int groups, int parts, const PartRunner& run);
    int groups() const { return static_cast<int>(offsets_.size()) - 1; }
    // Samples of group g, NaN included.
    std::size_t size(int g) const { return offsets_[static_cast<std::size_t>(g) + 1] - offsets_[static_cast<std::size_t>(g)]; }
    std::span<const float> samples(int g) const
    {
        return std::span<const float>(values_).subspan(offsets_[static_cast<std::size_t>(g)], size(g));
    }

private:
    std::vector<std::size_t> offsets_;
    std::vector<float> values_;
};

// What a NaN sample does to a group's statistic: left out (an all-NaN group
// gives NaN), or turning the statistic into NaN. Either way no NaN reaches
// the selection.
enum class NanRule { omit, propagate };

// Median as float (mean of the two middle values for an even count); empty
// gives NaN. scratch is reused between calls to spare allocations.
float median_of(std::span<const float> values, NanRule rule, std::vector<float>& scratch);

// Per group: the median of groups holding at least min_count samples (NaN
// samples counted), NaN for the others.
std::vector<float> group_medians(const KeyGroups& g, std::size_t min_count, NanRule rule = NanRule::omit);
// Per group: 1.4826 x median(|v - median(v)|), the deviations taken in float,
// under the same count and NaN rules.
std::vector<float> group_mad_sigmas(const KeyGroups& g, std::size_t min_count, NanRule rule = NanRule::omit);

}  // namespace brennic::num
