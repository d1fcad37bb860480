/*
 * Writes a text into an image through two 8-bit masks, one for the letters and one for a wider
 * halo. The layout follows from the image size, and the masks then act as per-pixel weights on a
 * float copy, leaving the input untouched.
 */
#include "batch/stamp.h"

#include "core/numeric.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace brennic::batch {

StampLayout stamp_layout(int W, int H)
{
    StampLayout l;
    // A width of 3600 gives scale 2 and stroke 4; below 900 the floor of 0.5 holds, with stroke 1.
    l.scale = std::max(0.5, W / 1800.0);
    l.th = std::max(1, static_cast<int>(num::round_half_even(l.scale * 2)));
    l.org = cv::Point(static_cast<int>(std::trunc(0.02 * W)), static_cast<int>(std::trunc(H - 0.025 * H)));
    return l;
}

cv::Mat burn_stamp(const cv::Mat& img, const std::string& text)
{
    const StampLayout l = stamp_layout(img.cols, img.rows);
    cv::Mat fg = cv::Mat::zeros(img.rows, img.cols, CV_8U);
    cv::Mat bg = cv::Mat::zeros(img.rows, img.cols, CV_8U);
    cv::putText(bg, text, l.org, cv::FONT_HERSHEY_SIMPLEX, l.scale, cv::Scalar(255), 3 * l.th, cv::LINE_AA);
    cv::putText(fg, text, l.org, cv::FONT_HERSHEY_SIMPLEX, l.scale, cv::Scalar(255), l.th, cv::LINE_AA);

    cv::Mat src;
    img.convertTo(src, CV_32F);
    const int nc = src.channels();
    cv::Mat out(src.size(), src.type());
    for (int y = 0; y < src.rows; ++y) {
        const uchar* pf = fg.ptr<uchar>(y);
        const uchar* pb = bg.ptr<uchar>(y);
        const float* ps = src.ptr<float>(y);
        float* po = out.ptr<float>(y);
        for (int x = 0; x < src.cols; ++x) {
            const float f = pf[x] / 255.0f;
            // Keeps the halo at least as strong as the letter above it.
            const float b = std::max(pb[x] / 255.0f, f);
            const float keep = 1.0f - 0.85f * b;
            for (int c = 0; c < nc; ++c) {
                // Full halo leaves 15 % of the image; a full letter replaces it with 1.0.
                const float v = ps[x * nc + c] * keep;
                po[x * nc + c] = v * (1.0f - f) + f;
            }
        }
    }
    return out;
}

}  // namespace brennic::batch
