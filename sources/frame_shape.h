#pragma once
// The shape of a frame: (height, width) or (height, width, 3).
#include <opencv2/core.hpp>

#include <compare>
#include <string>

namespace brennic::sources {

struct FrameShape {
    int height = 0;
    int width = 0;
    int channels = 1;  // 1: a two-dimensional array; 3: H x W x 3 (B, G, R)

    bool three_d() const { return channels != 1; }
    auto operator<=>(const FrameShape&) const = default;
};

inline FrameShape shape_of(const cv::Mat& m) { return {m.rows, m.cols, m.channels()}; }

}  // namespace brennic::sources
