#include "processing/deconvolve.h"

#include "processing/helpers.h"
#include "processing/limb_ringing.h"
#include "processing/strips.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace brennic::processing {

namespace {

cv::Mat deconvolve_crop(const cv::Mat& crop, double sigma, int iters, double amount)
{
    const cv::Mat obs = cv::max(crop, 0.0001f);
    cv::Mat est = obs.clone();
    cv::Mat conv, ratio, back;
    // The Gaussian is symmetric, so the correlation step is the same blur.
    for (int i = 0; i < iters; ++i) {
        gaussian_blur(est, conv, sigma);
        cv::divide(obs, cv::max(conv, 0.0001f), ratio);
        gaussian_blur(ratio, back, sigma);
        cv::multiply(est, back, est);
    }
    const auto a = static_cast<float>(amount);
    cv::Mat out(crop.size(), CV_32F);
    for (int y = 0; y < crop.rows; ++y) {
        const float* c = crop.ptr<float>(y);
        const float* e = est.ptr<float>(y);
        float* o = out.ptr<float>(y);
        for (int x = 0; x < crop.cols; ++x)
            o[x] = std::max(c[x] + a * (e[x] - c[x]), 0.0f);
    }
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
