/*
 * Raises pixels just outside the limb to a floor taken from the unsharpened image, which fills the
 * dark undershoot and leaves brighter detail as it was. A distance map gives each pixel a fade
 * weight, and if no weight is non-zero the work stops there. Otherwise an eroded, blurred copy of
 * src is multiplied by the weights, and the larger of that product and the sharpened value is
 * kept.
 */
#include "processing/limb_ringing.h"

#include "core/numeric.h"
#include "processing/strips.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>

namespace brennic::processing {

double _ringing_band(double R) { return std::max(8.0, 0.02 * R); }

// The side is odd, so the erosion window is centred on its pixel, and it is at least 7. R = 2000
// gives n = 6 and a side of 13.
int _ringing_kernel(double R)
{
    const int n = static_cast<int>(num::round_half_even(0.003 * R));
    return 2 * std::max(3, n) + 1;
}

float _ringing_fade(float d, double band)
{
    // 1 on the limb ring (-0.5, 0.5], smoothstep down to 0 at 0.5 + band.
    if (!(d > -0.5f))
        return 0.0f;
    // With band = 20, d = 10.5 gives u = 0.5 and a weight of 0.5; on the ring itself u reaches 1
    // or more and is clamped to 1.
    const float u = std::clamp(1.0f - (d - 0.5f) / static_cast<float>(band), 0.0f, 1.0f);
    return u * u * (3.0f - 2.0f * u);
}

cv::Mat suppress_limb_ringing(const cv::Mat& sharp, const cv::Mat& src, const geometry::Disc& disc)
{
    if (src.size() != sharp.size() || src.channels() != sharp.channels())
        throw std::invalid_argument("suppress_limb_ringing: images of different shapes");
    const double R = disc.R;
    // Written as a negation so that a NaN radius also returns here.
    if (!(R > 20.0))
        return sharp;
    // Shared and read-only: only read below.
    const cv::Mat r = strip_radius_map(sharp.rows, sharp.cols, disc.cx, disc.cy);
    const double band = _ringing_band(R);
    const float fR = static_cast<float>(R);
    cv::Mat fade(sharp.rows, sharp.cols, CV_32F);
    std::atomic<bool> any{false};
    split_rows(r.rows, [&](int y0, int y1) {
        bool some = false;
        for (int y = y0; y < y1; ++y) {
            const float* rp = r.ptr<float>(y);
            float* fp = fade.ptr<float>(y);
            for (int x = 0; x < r.cols; ++x) {
                fp[x] = _ringing_fade(rp[x] - fR, band);
                some = some || fp[x] != 0.0f;
            }
        }
        if (some)
            any = true;
    });
    if (!any)
        return sharp;

    cv::Mat s;
    if (src.depth() == CV_32F && src.isContinuous())
        s = src;
    else
        src.convertTo(s, CV_32F);
    const int k = _ringing_kernel(R);
    cv::Mat lo;
    const cv::Mat box = cv::Mat::ones(k, k, CV_8U);
    filter_rows(s, lo, s.type(), [&](const cv::Mat& a, cv::Mat& b) { cv::erode(a, b, box); });
    gaussian_blur(lo, lo, 1.5);

    cv::Mat sh;
    if (sharp.depth() == CV_32F)
        sh = sharp;
    else
        sharp.convertTo(sh, CV_32F);
    cv::Mat out(sh.size(), sh.type());
    const int nc = sh.channels();
    split_rows(out.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* a = sh.ptr<float>(y);
            const float* l = lo.ptr<float>(y);
            const float* f = fade.ptr<float>(y);
            float* o = out.ptr<float>(y);
            for (int x = 0; x < out.cols; ++x)
                for (int ch = 0; ch < nc; ++ch) {
                    const int i = x * nc + ch;
                    // std::max returns its first argument when the comparison fails, so a NaN in
                    // sharp stays NaN.
                    o[i] = std::max(a[i], l[i] * f[x]);
                }
        }
    });
    return out;
}

}  // namespace brennic::processing
