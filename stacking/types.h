#pragma once
// Small value types shared by the quality pass, the stacking and their callers.
#include <vector>

namespace brennic::stacking {

// Rectangle in frame pixels, half-open: columns x0 .. x1 - 1, rows y0 .. y1 - 1.
struct RegionRect {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int width() const { return x1 - x0; }
    int height() const { return y1 - y0; }
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    bool operator==(const RegionRect&) const = default;
};

// A zone's place inside its padded box, in box pixels before up-scaling.
struct StackCrop {
    int ox = 0, oy = 0, w = 0, h = 0;
    bool operator==(const StackCrop&) const = default;
};

// One value per frame, in frame order: q the brightness-normalised sharpness
// score, hf the fine-noise ratio.
struct FrameScores {
    std::vector<double> q;
    std::vector<double> hf;
    bool operator==(const FrameScores&) const = default;
};

}  // namespace brennic::stacking
