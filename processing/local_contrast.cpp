/*
 * Adds to a plane its difference from a blurred copy, scaled by a weight that peaks at mid-grey;
 * the blur is finished before the strips read it.
 */
#include "processing/local_contrast.h"

#include "processing/strips.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace brennic::processing {

cv::Mat local_contrast(const cv::Mat& L, double sigma, double amount)
{
    if (std::abs(amount) < 0.0001 || L.empty())
        return L;
    cv::Mat f;
    if (L.depth() == CV_32F)
        f = L;
    else
        L.convertTo(f, CV_32F);
    cv::Mat base;
    gaussian_blur(f, base, sigma);
    const float a = static_cast<float>(amount);
    cv::Mat out(f.size(), CV_32F);
    split_rows(f.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* l = f.ptr<float>(y);
            const float* b = base.ptr<float>(y);
            float* o = out.ptr<float>(y);
            for (int x = 0; x < f.cols; ++x) {
                const float lc = std::clamp(l[x], 0.0f, 1.0f);
                // The weight is 1 at L = 0.5, 0.6 at 0.9 and 0 at both ends. Without the clamp, L
                // = 1.2 would give the root a negative argument.
                const float mid = std::sqrt(4.0f * lc * (1.0f - lc));
                o[x] = l[x] + a * (l[x] - b[x]) * mid;
            }
        }
    });
    return out;
}

}  // namespace brennic::processing
