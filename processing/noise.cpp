#include "processing/noise.h"

#include "core/numeric.h"
#include "processing/strips.h"
#include "processing/wavelets.h"

#include <opencv2/imgproc.hpp>

#include <vector>

namespace brennic::processing {

namespace {

cv::Mat grey_plane(const cv::Mat& img)
{
    cv::Mat f;
    if (img.depth() == CV_32F)
        f = img;
    else
        img.convertTo(f, CV_32F);
    return _channel_mean(f);
}

double max_of(const cv::Mat& m)
{
    double v = 0.0;
    cv::minMaxLoc(m, nullptr, &v);
    return v;
}

// |c - c1| at the mask's pixels (all pixels for an empty mask), row-major.
std::vector<float> finest_abs(const cv::Mat& c, const cv::Mat& c1, const cv::Mat& mask)
{
    std::vector<float> vals;
    for (int y = 0; y < c.rows; ++y) {
        const float* a = c.ptr<float>(y);
        const float* b = c1.ptr<float>(y);
        const uchar* m = mask.empty() ? nullptr : mask.ptr<uchar>(y);
        for (int x = 0; x < c.cols; ++x)
            if (!m || m[x])
                vals.push_back(std::abs(a[x] - b[x]));
    }
    return vals;
}

double pixel_sigma(const std::vector<float>& finest)
{
    return _median_every_third(finest) / 0.6745 / _WAVE_NOISE[0];
}

}  // namespace

double estimate_noise(const cv::Mat& img)
{
    if (img.empty())
        return 0.0;
    const cv::Mat c = grey_plane(img);
    const cv::Mat c1 = _b3_smooth(c, 1);
    const cv::Mat c2 = _b3_smooth(c1, 2);
    const cv::Mat c3 = _b3_smooth(c2, 4);
    const cv::Mat w2 = cv::abs(c2 - c3);
    const cv::Mat inside = c3 > static_cast<float>(0.15 * max_of(c3));
    cv::Mat structure;
    gaussian_blur(w2, structure, 4.0);

    cv::Mat flat;  // empty: every pixel
    if (cv::countNonZero(inside) > 2000) {
        std::vector<float> s;
        for (int y = 0; y < structure.rows; ++y) {
            const float* sp = structure.ptr<float>(y);
            const uchar* ip = inside.ptr<uchar>(y);
            for (int x = 0; x < structure.cols; ++x)
                if (ip[x])
                    s.push_back(sp[x]);
        }
        const float med = num::median_f32(std::move(s));
        flat = inside & (structure < med);
        if (cv::countNonZero(flat) < 500)
            flat = inside;
    }
    return pixel_sigma(finest_abs(c, c1, flat));
}

std::optional<double> estimate_noise_sky(const cv::Mat& img)
{
    if (img.empty())
        return std::nullopt;
    const cv::Mat c = grey_plane(img);
    const cv::Mat c1 = _b3_smooth(c, 1);
    const cv::Mat c2 = _b3_smooth(c1, 2);
    cv::Mat lvl;
    gaussian_blur(c2, lvl, 6.0);
    cv::Mat sky = lvl < static_cast<float>(0.06 * max_of(lvl));
    // The default erosion border never erodes: the image edge counts as sky.
    cv::erode(sky, sky, cv::Mat::ones(25, 25, CV_8U));
    if (cv::countNonZero(sky) < 5000)
        return std::nullopt;
    return pixel_sigma(finest_abs(c, c1, sky));
}

}  // namespace brennic::processing
