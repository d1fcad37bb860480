#pragma once
// Stacking one zone of the frame: the padded box around the zone, and a source
// that serves only that box of every frame of another source.
#include "sources/frame_source.h"
#include "stacking/types.h"

#include <opencv2/core.hpp>

#include <string>

namespace brennic::stacking {

// Default margin added on every side of a zone, pixels.
inline constexpr int REGION_PAD = 48;
// Default least side of the stacked box, pixels.
inline constexpr int REGION_MIN_SIDE = 160;

struct PaddedRegion {
    RegionRect box;  // the rectangle to stack, inside the frame
    StackCrop crop;  // the zone's place inside box
    bool operator==(const PaddedRegion&) const = default;
};

// The zone roi (inside the W x H frame) widened by pad on every side and to at
// least min_side, never leaving the frame; a frame side shorter than min_side
// is taken whole.
PaddedRegion padded_region(const RegionRect& roi, int W, int H, int pad = REGION_PAD,
                           int min_side = REGION_MIN_SIDE);

// A frame source serving the box of every frame of the wrapped source. The
// box is clamped to the wrapped frame. The wrapped source must outlive the
// wrapper. Only path, width, height, n_frames and is_color are copied; its
// calibration stays with the wrapped source, which applies it.
// Threading: keeps no state of its own; get_frame is as thread-safe as the
// wrapped source's.
class RegionSer : public sources::FrameSource {
public:
    // Throws std::invalid_argument when the clamped box is empty.
    RegionSer(sources::FrameSource& ser, const RegionRect& box);

    sources::FrameSource& _ser;
    RegionRect box;

    // Contiguous height x width (x 3) with the wrapped source's type.
    cv::Mat get_frame(int i) const override;
    // The wrapped raw frame cut to the same box.
    cv::Mat get_raw_frame(int i) const override;
    std::string info() const override;

private:
    cv::Mat cut(const cv::Mat& frame) const;
};

}  // namespace brennic::stacking
