#pragma once
// The observation time burned into the lower-left corner of a processed
// image: white letters on a dark halo, blended in floating point. Pure.
#include <opencv2/core.hpp>

#include <string>

namespace brennic::batch {

// Font scale, letter stroke and text origin for an image of W x H pixels.
struct StampLayout {
    double scale = 0.5;
    int th = 1;  // letters; the halo is 3 x th
    cv::Point org;
};
StampLayout stamp_layout(int W, int H);

// New float32 image of img's shape; nothing is clipped.
cv::Mat burn_stamp(const cv::Mat& img, const std::string& text);

}  // namespace brennic::batch
