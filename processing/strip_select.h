#pragma once
// Percentiles of many float32 values with the order statistics counted out
// over the current pipeline call's strips (a radix select on the values'
// bits) instead of one nth_element on one thread: the same numbers as
// num::percentiles and num::median_of.
#include "core/numeric.h"

#include <opencv2/core.hpp>

#include <span>
#include <vector>

namespace brennic::processing {

// num::percentiles(values, qs): all NaN when a value is NaN.
std::vector<double> strip_percentiles(std::span<const float> values, std::span<const double> qs);
// num::percentiles of a float32 array's values.
std::vector<double> strip_percentiles(const cv::Mat& m, std::span<const double> qs);
double strip_percentile(const cv::Mat& m, double q);

// num::median_f32(values), except that a median of -0 comes back as 0.
float strip_median_f32(std::span<const float> values);

// num::median_of(values, rule, scratch).
float strip_median_of(std::span<const float> values, num::NanRule rule);

}  // namespace brennic::processing
