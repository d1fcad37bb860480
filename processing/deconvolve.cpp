#include "processing/deconvolve.h"

#include "processing/helpers.h"
#include "processing/limb_ringing.h"
#include "processing/strips.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace brennic::processing {

namespace {

// The element-wise steps are the library's own calls on views of rows, so
// every pixel goes through the operations of the whole-image calls.
cv::Mat deconvolve_crop(const cv::Mat& crop, double sigma, int iters, double amount)
{
    // crop is a contiguous copy; so are the planes made here.
    cv::Mat obs(crop.size(), CV_32F), est(crop.size(), CV_32F), ratio(crop.size(), CV_32F);
    row_views(crop.rows, [&](int y0, int y1) {
        cv::Mat o = obs.rowRange(y0, y1), e = est.rowRange(y0, y1);
        cv::max(crop.rowRange(y0, y1), 0.0001f, o);
        o.copyTo(e);
    });
    cv::Mat conv, back;
    // The Gaussian is symmetric, so the correlation step is the same blur.
    for (int i = 0; i < iters; ++i) {
        gaussian_blur(est, conv, sigma);
        row_views(crop.rows, [&](int y0, int y1) {
            cv::Mat r = ratio.rowRange(y0, y1);
            cv::divide(obs.rowRange(y0, y1), cv::max(conv.rowRange(y0, y1), 0.0001f), r);
        });
        gaussian_blur(ratio, back, sigma);
        row_views(crop.rows, [&](int y0, int y1) {
            cv::Mat e = est.rowRange(y0, y1);
            cv::multiply(e, back.rowRange(y0, y1), e);
        });
    }
    const auto a = static_cast<float>(amount);
    cv::Mat out(crop.size(), CV_32F);
    split_rows(crop.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* c = crop.ptr<float>(y);
            const float* e = est.ptr<float>(y);
            float* o = out.ptr<float>(y);
            for (int x = 0; x < crop.cols; ++x)
                o[x] = std::max(c[x] + a * (e[x] - c[x]), 0.0f);
        }
    });
    return out;
}

}  // namespace

cv::Mat rl_deconvolve(const cv::Mat& img, double sigma, double iters, double amount,
                      const std::optional<geometry::Disc>& disc)
{
    if (amount < 0.01 || iters < 1)
        return img;
    const double sg = std::max(sigma, 0.3);
    const int n = static_cast<int>(std::trunc(iters));
    cv::Mat out = apply_on_luma(img, disc, [&](const cv::Mat& crop) { return deconvolve_crop(crop, sg, n, amount); });
    // The input before deconvolution is the reference for the sky floor.
    if (disc)
        out = suppress_limb_ringing(out, img, *disc);
    return out;
}

}  // namespace brennic::processing
