/*
 * Flags outlier frames in two passes over one shared mask, first by q and then by hf, each
 * comparing logarithms with the median of the frames still unmarked.
 */
#include "stacking/bad_frames.h"

#include "core/numeric.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace brennic::stacking {

namespace {

constexpr double kNoiseFactor = 1.8;
constexpr double kLogFloor = 1e-30;
constexpr double kMadToSigma = 1.4826;
constexpr double kMinSigma = 0.1;
constexpr std::size_t kMinValid = 8;

void mark_high(const std::vector<double>& v, double min_ratio, double nsig, std::vector<bool>& mask)
{
    const std::size_t n = v.size();
    std::vector<double> lv(n);
    // hf can be zero or negative here, as only q is checked for sign; the floor keeps its
    // logarithm finite.
    for (std::size_t i = 0; i < n; ++i)
        lv[i] = std::log(std::max(v[i], kLogFloor));

    std::vector<double> valid;
    valid.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (!mask[i])
            valid.push_back(lv[i]);
    const double med = num::median(valid);
    for (double& x : valid)
        x = std::abs(x - med);
    const double sig = std::max(kMadToSigma * num::median(valid), kMinSigma);
    // The larger limit decides. With nsig 6 and sig at its 0.1 floor the first is 0.6: a min_ratio
    // of 3 wins with log 3 = 1.10, but 1.8 gives only 0.59, so 0.6 holds, about 1.82 times the
    // median.
    const double threshold = std::max(nsig * sig, std::log(min_ratio));
    for (std::size_t i = 0; i < n; ++i)
        if (lv[i] - med > threshold)
            mask[i] = true;
}

}  // namespace

std::vector<bool> detect_bad_frames(const std::vector<double>& q, const std::vector<double>& hf,
                                    double factor, double nsig)
{
    if (q.size() != hf.size())
        throw std::invalid_argument("detect_bad_frames: q and hf differ in length");
    const std::size_t n = q.size();
    std::vector<bool> mask(n, false);
    std::size_t valid = 0;
    for (std::size_t i = 0; i < n; ++i) {
        mask[i] = !std::isfinite(q[i]) || !std::isfinite(hf[i]) || q[i] <= 0.0;
        valid += mask[i] ? 0 : 1;
    }
    if (valid < kMinValid)
        return mask;
    mark_high(q, factor, nsig, mask);
    // Frames just marked by q no longer shape this median and spread, so swapping the passes can
    // change the result.
    mark_high(hf, kNoiseFactor, nsig, mask);
    return mask;
}

}  // namespace brennic::stacking
