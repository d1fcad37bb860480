#include "processing/nlm.h"

#include <opencv2/photo.hpp>

#include <stdexcept>
#include <vector>

namespace brennic::processing {

cv::Mat nlm_u16(const cv::Mat& img_u16, float h)
{
    if (img_u16.type() != CV_16UC1)
        throw std::invalid_argument("nlm_u16: expected a single-channel 16-bit image");
    cv::Mat out;
    const std::vector<float> hs{h};
    cv::fastNlMeansDenoising(img_u16, out, hs, 5, 15, cv::NORM_L1);
    return out;
}

}  // namespace brennic::processing
