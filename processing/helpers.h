#pragma once
// Small helpers shared by the processing stages: the array fingerprint that
// cache keys are built from, the luminance window around the disc through
// which the luminance-only corrections run, and the cubic smoothstep.
// None keeps state; all may be called from any thread.
#include "geometry/types.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brennic::processing {

// Shape, buffer address and a rounded sample sum of an array. The fingerprint
// keeps a reference to the array's pixels (not compared) so that the buffer
// cannot be freed and handed to another array at the same address while a
// cache key holds it.
struct Fingerprint {
    std::vector<int> shape;  // rows, cols, channels
    std::uintptr_t address = 0;
    double sum = 0.0;        // rows 0, 61, 122, ... x columns 0, 67, 134, ..., to 4 decimals
    cv::Mat hold;

    bool operator==(const Fingerprint& o) const
    {
        return shape == o.shape && address == o.address && sum == o.sum;
    }
};

// An empty array has no fingerprint.
std::optional<Fingerprint> fp(const cv::Mat& a);

// A member of a cache key: none, a number (integers as doubles, so 2 and
// 2.0 are equal), a text or a fingerprint.
using KeyItem = std::variant<std::monostate, double, std::string, Fingerprint>;
using CacheKey = std::vector<KeyItem>;

inline KeyItem key_item(const std::optional<Fingerprint>& f)
{
    return f ? KeyItem(*f) : KeyItem(std::monostate{});
}
inline KeyItem key_item(const std::optional<double>& v)
{
    return v ? KeyItem(*v) : KeyItem(std::monostate{});
}

// A function of a float32 luminance crop giving an array of its shape; it
// must not write into the crop.
using LumaFn = std::function<cv::Mat(const cv::Mat& crop)>;

// Runs `fn` on the luminance inside the square of half side margin * R
// around the disc (the whole image with no disc or R <= 50) and returns a
// new float32 image of img's shape: a grey image takes the result in the
// window, a colour image is multiplied there by clip(new / (crop + 0.001),
// 0, 30) on all three channels. A window wholly off the image gives the
// float32 copy without calling `fn`.
cv::Mat apply_on_luma(const cv::Mat& img, const std::optional<geometry::Disc>& disc, const LumaFn& fn,
                      double margin = 1.3);

// t^2 (3 - 2t) with t = clip((x - a) / max(b - a, 1e-9), 0, 1).
double smoothstep(double x, double a, double b);
// The same element-wise on a float32 array, as a new float32 array.
cv::Mat smoothstep(const cv::Mat& x, double a, double b);

}  // namespace brennic::processing
