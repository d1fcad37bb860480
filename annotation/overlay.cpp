#include "annotation/overlay.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <stdexcept>

namespace brennic::annotation {

namespace {

constexpr int STRIP = 256;

inline float clip01(float v)
{
    // NaN in the base ends as 0, like a clip that sends NaN below 0.
    return v >= 1.0f ? 1.0f : (v > 0.0f ? v : 0.0f);
}

}  // namespace

void blend_rows(const cv::Mat& base, const QImage& ov, cv::Mat& out, int y0, int y1)
{
    const int w = base.cols;
    const bool grey = base.channels() == 1;
    const uchar* bits = ov.constBits();
    const std::size_t row_bytes = static_cast<std::size_t>(w) * 4;
    for (int y = y0; y < y1; ++y) {
        const uchar* o = bits + static_cast<std::size_t>(y) * row_bytes;
        const float* b = base.ptr<float>(y);
        float* d = out.ptr<float>(y);
        for (int x = 0; x < w; ++x, o += 4, d += 3) {
            const float a = 1.0f - static_cast<float>(o[3]) / 255.0f;
            const float c0 = static_cast<float>(o[0]) / 255.0f;
            const float c1 = static_cast<float>(o[1]) / 255.0f;
            const float c2 = static_cast<float>(o[2]) / 255.0f;
            float b0, b1, b2;
            if (grey) {
                b0 = b1 = b2 = b[x];
            } else {
                b0 = b[3 * x];
                b1 = b[3 * x + 1];
                b2 = b[3 * x + 2];
            }
            d[0] = clip01(b0 * a + c0);
            d[1] = clip01(b1 * a + c1);
            d[2] = clip01(b2 * a + c2);
        }
    }
}

cv::Mat blend_overlay(const cv::Mat& base, const QImage& ov)
{
    const int h = base.rows;
    const int w = base.cols;
    if (base.depth() != CV_32F || (base.channels() != 1 && base.channels() != 3))
        throw std::invalid_argument("blend_overlay: base must be float32 grey or BGR");
    // The byte count is the one check: a padded or resized layer is refused.
    if (ov.sizeInBytes() != static_cast<qsizetype>(h) * w * 4
        || ov.depth() != 32 || ov.bytesPerLine() != static_cast<qsizetype>(w) * 4)
        throw std::invalid_argument("blend_overlay: overlay size differs from the image");
    cv::Mat out(h, w, CV_32FC3);
    const int strips = (h + STRIP - 1) / STRIP;
    // Each strip writes only its own rows, so the result does not depend on
    // how strips are spread over threads.
    cv::parallel_for_(cv::Range(0, strips), [&](const cv::Range& r) {
        for (int s = r.start; s < r.end; ++s)
            blend_rows(base, ov, out, s * STRIP, std::min(h, (s + 1) * STRIP));
    });
    return out;
}

}  // namespace brennic::annotation
