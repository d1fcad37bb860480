/*
 * Splits a value into a power of ten and a factor, then picks the candidate factor with the
 * smallest logarithmic distance.
 */
#include "annotation/nice_number.h"

#include <charconv>
#include <cmath>
#include <string>

namespace brennic::annotation {

namespace {

// The double nearest 10^e: std::pow need not be correctly rounded.
double pow10(int e)
{
    const std::string text = "1e" + std::to_string(e);
    double out = 1.0;
    std::from_chars(text.data(), text.data() + text.size(), out);
    return out;
}

}  // namespace

double nice_number(double v)
{
    if (!std::isfinite(v) || v <= 0.0)
        return 1.0;
    const int e = static_cast<int>(std::floor(std::log10(v)));
    const double p = pow10(e);
    const double f = v / p;
    double best = 1.0;
    double best_dist = std::abs(std::log(f / 1.0));
    for (double c : {2.0, 5.0, 10.0}) {
        const double dist = std::abs(std::log(f / c));
        // The strict comparison keeps the smaller candidate on a tie. For v = 300, f is 3: 2 is
        // 0.41 away and 5 is 0.51, giving 200.
        if (dist < best_dist) {
            best = c;
            best_dist = dist;
        }
    }
    return best * p;
}

}  // namespace brennic::annotation
