/*
 * Converts float images to grey, to 8- or 16-bit integers and to a stretched display range. Both
 * integer forms share one template that scales, clips and narrows row by row, while the stretch
 * takes its white level from a sparse sample before it divides and clips the whole image.
 */
#include "sources/pixels.h"

#include "core/numeric.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace brennic::sources {

namespace {

template <typename Out>
cv::Mat to_integer(const cv::Mat& img, float scale, int type)
{
    cv::Mat src;
    if (img.depth() == CV_32F)
        src = img;
    else
        img.convertTo(src, CV_32F);
    cv::Mat out(src.rows, src.cols, CV_MAKETYPE(type, src.channels()));
    // Channels are interleaved, so a row is one run of cols * channels samples.
    const int n = src.cols * src.channels();
    for (int y = 0; y < src.rows; ++y) {
        const float* s = src.ptr<float>(y);
        Out* d = out.ptr<Out>(y);
        for (int x = 0; x < n; ++x) {
            // With scale 255, an input of 0.5 gives 128, and 1.0 gives 255.5, which the clip
            // brings back to 255.
            float v = s[x] * scale + 0.5f;
            // NaN fails both comparisons and would be undefined as an integer.
            v = v >= 0.0f ? (v <= scale ? v : scale) : 0.0f;
            d[x] = static_cast<Out>(v);
        }
    }
    return out;
}

}  // namespace

cv::Mat to_gray(const cv::Mat& img)
{
    if (img.channels() != 3)
        return img;
    cv::Mat g;
    cv::cvtColor(img, g, cv::COLOR_BGR2GRAY);
    return g;
}

cv::Mat to_u8(const cv::Mat& img) { return to_integer<std::uint8_t>(img, 255.0f, CV_8U); }

cv::Mat to_u16(const cv::Mat& img) { return to_integer<std::uint16_t>(img, 65535.0f, CV_16U); }

cv::Mat autostretch(const cv::Mat& img, double pct)
{
    std::vector<float> sample;
    const int ch = img.channels();
    sample.reserve(static_cast<std::size_t>((img.rows + 3) / 4) * static_cast<std::size_t>((img.cols + 3) / 4 * ch));
    for (int y = 0; y < img.rows; y += 4) {
        const float* p = img.ptr<float>(y);
        for (int x = 0; x < img.cols; x += 4)
            for (int c = 0; c < ch; ++c)
                sample.push_back(p[x * ch + c]);
    }
    const double p = num::percentile(std::move(sample), pct);
    // A NaN percentile counts as 0, and the floor keeps the divisor positive for a black image.
    const float hi = static_cast<float>(std::max(std::isnan(p) ? 0.0 : p, 1e-6));
    cv::Mat out;
    cv::divide(img, cv::Scalar::all(hi), out);
    cv::max(out, 0.0, out);
    cv::min(out, 1.0, out);
    return out;
}

}  // namespace brennic::sources
