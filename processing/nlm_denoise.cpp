#include "processing/nlm_denoise.h"

#include "core/numeric.h"
#include "processing/helpers.h"
#include "processing/nlm.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace brennic::processing {

namespace {

cv::Mat denoise_crop(const cv::Mat& crop, double h_pct)
{
    // A NaN pixel must not turn the levels into NaN: it is left out here
    // and mapped to 0 below.
    std::vector<double> sample;
    float vmax = 0.0f;
    for (int y = 0; y < crop.rows; ++y) {
        const float* p = crop.ptr<float>(y);
        for (int x = 0; x < crop.cols; ++x)
            vmax = std::max(vmax, p[x]);  // a NaN p[x] leaves vmax
        if (y % 4 == 0)
            for (int x = 0; x < crop.cols; x += 4)
                sample.push_back(p[x]);
    }
    const double p999 = num::nanpercentile(std::move(sample), 99.9);
    const double lvl = std::isnan(p999) ? 0.001 : std::max(p999, 0.001);
    const double top = std::max(lvl, static_cast<double>(vmax));

    // The brightest pixel maps to 65535; NaN goes to 0 before the
    // truncation, which is undefined for it.
    const auto ftop = static_cast<float>(top);
    cv::Mat u16(crop.size(), CV_16U);
    for (int y = 0; y < crop.rows; ++y) {
        const float* s = crop.ptr<float>(y);
        auto* d = u16.ptr<std::uint16_t>(y);
        for (int x = 0; x < crop.cols; ++x) {
            const float v = s[x] / ftop * 65535.0f;
            d[x] = std::isnan(v) ? 0 : static_cast<std::uint16_t>(std::clamp(v, 0.0f, 65535.0f));
        }
    }
    const double h = h_pct / 100.0 * 65535.0 * (lvl / top);
    const cv::Mat den = nlm_u16(u16, static_cast<float>(h));
    cv::Mat out;
    den.convertTo(out, CV_32F);
    out *= top / 65535.0;
    return out;
}

}  // namespace

cv::Mat nlm_denoise(const cv::Mat& img, double h_pct, const std::optional<geometry::Disc>& disc)
{
    if (h_pct < 0.02)
        return img;
    return apply_on_luma(img, disc, [h_pct](const cv::Mat& crop) { return denoise_crop(crop, h_pct); });
}

}  // namespace brennic::processing
