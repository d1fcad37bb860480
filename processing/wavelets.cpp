/*
 * Splits an image into detail layers by smoothing it again and again with an ever wider kernel,
 * then adds the layers back to the smooth rest, each with its own gain. Every level works on the
 * output of the level before, so the order of the loop matters. When a threshold is asked for, the
 * noise is measured on the finest layer once the residual exists, and scaled for the other layers.
 * With a coverage mask, the smoothing is normalised by the mask so that uncovered ground has no
 * influence.
 */
#include "processing/wavelets.h"

#include "core/numeric.h"
#include "processing/pixel_ops.h"
#include "processing/strips.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace brennic::processing {

namespace {

float soft_threshold(float v, float t)
{
    // With t 0.2, 0.5 becomes 0.3, -0.5 becomes -0.3 and 0.1 becomes 0.
    const float a = std::max(std::abs(v) - t, 0.0f);
    if (v > 0.0f)
        return a;
    if (v < 0.0f)
        return -a;
    return v == 0.0f ? 0.0f : v;  // NaN stays NaN
}

// Finest-layer noise sigma measured over the bright disc of the residual.
double finest_layer_sigma(const cv::Mat& layer0, const cv::Mat& residual)
{
    const cv::Mat a = _channel_mean(cv::abs(layer0));
    const cv::Mat ref = _channel_mean(residual);
    double maxv = 0.0;
    cv::minMaxLoc(ref, nullptr, &maxv);
    // Bright means above 15% of the residual's peak. The residual decides because it is smoothed,
    // so single noisy pixels hardly affect the choice.
    const float limit = static_cast<float>(0.15 * maxv);
    const int on_disc = cv::countNonZero(ref > limit);
    std::vector<float> vals;
    // With 1000 bright pixels or fewer the sample would be too small, so the whole image is used;
    // the loop below repeats the same test.
    vals.reserve(on_disc > 1000 ? static_cast<std::size_t>(on_disc) : a.total());
    for (int y = 0; y < a.rows; ++y) {
        const float* ap = a.ptr<float>(y);
        const float* rp = ref.ptr<float>(y);
        for (int x = 0; x < a.cols; ++x)
            if (on_disc <= 1000 || rp[x] > limit)
                vals.push_back(ap[x]);
    }
    // For Gaussian noise the median of the absolute values is 0.6745 sigma, so dividing gives
    // sigma; strong detail in a few pixels barely moves a median.
    return _median_every_third(vals) / 0.6745;
}

}  // namespace

cv::Mat _b3_kernel(int step)
{
    // Step 2 gives 9 taps with values at 0, 2, 4, 6 and 8. The length is odd for any step, so the
    // kernel has a centre tap.
    cv::Mat k(4 * step + 1, 1, CV_32F, cv::Scalar(0));
    for (int i = 0; i < 5; ++i)
        k.at<float>(i * step) = _B3[static_cast<std::size_t>(i)];
    return k;
}

cv::Mat _b3_smooth(const cv::Mat& img, int step)
{
    const cv::Mat k = _b3_kernel(step);
    cv::Mat out;
    filter_rows(img, out, img.type(), [&](const cv::Mat& s, cv::Mat& d) {
        cv::sepFilter2D(s, d, -1, k, k, cv::Point(-1, -1), 0.0, cv::BORDER_REFLECT);
    });
    return out;
}

cv::Mat _channel_mean(const cv::Mat& img)
{
    if (img.channels() == 1)
        return img;
    const int nc = img.channels();
    cv::Mat out(img.rows, img.cols, CV_32F);
    const float n = static_cast<float>(nc);
    split_rows(img.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* p = img.ptr<float>(y);
            float* o = out.ptr<float>(y);
            for (int x = 0; x < img.cols; ++x) {
                float s = p[x * nc];
                for (int ch = 1; ch < nc; ++ch)
                    s += p[x * nc + ch];
                o[x] = s / n;
            }
        }
    });
    return out;
}

double _median_every_third(const std::vector<float>& values)
{
    std::vector<float> sample;
    sample.reserve(values.size() / 3 + 1);
    for (std::size_t i = 0; i < values.size(); i += 3)
        sample.push_back(values[i]);
    return static_cast<double>(num::median_f32(std::move(sample)));
}

double _layer_threshold(double thr, double sig1, int j)
{
    // sig1 is measured on layer 0 and already contains that layer's factor, hence the division by
    // it. With thr 3 and sig1 0.01, layer 0 gets 0.03 and layer 1 gets 0.03 * 0.2 / 0.889, about
    // 0.00675.
    return thr * sig1 * _WAVE_NOISE[static_cast<std::size_t>(std::min(j, 3))] / _WAVE_NOISE[0];
}

namespace {

// Level smoothing over the covered pixels alone (m float32 0/1, one
// channel): B3(c m) / B3(m) there, c itself on the uncovered ground, so the
// ground neither darkens the covered edge nor gets a detail layer.
cv::Mat covered_smooth(const cv::Mat& c, const cv::Mat& m, int step)
{
    const int nc = c.channels();
    cv::Mat cm;
    if (nc == 3) {
        // Cloned because c is still needed unmasked below and may share the caller's pixels.
        cm = c.clone();
        mul_gain3(cm, m);
    } else {
        cm = c.mul(m);
    }
    const cv::Mat num = _b3_smooth(cm, step), den = _b3_smooth(m, step);
    cv::Mat out(c.size(), c.type());
    split_rows(c.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* pc = c.ptr<float>(y);
            const float* pm = m.ptr<float>(y);
            const float* pn = num.ptr<float>(y);
            const float* pd = den.ptr<float>(y);
            float* o = out.ptr<float>(y);
            for (int x = 0; x < c.cols; ++x)
                for (int ch = 0; ch < nc; ++ch) {
                    const int i = x * nc + ch;
                    // At a covered pixel the divisor cannot be 0, as the pixel's own centre
                    // weight, 0.375 * 0.375, is part of it. If three quarters of the kernel weight
                    // is covered and holds a constant v, this is 0.75 v / 0.75 = v, with no
                    // darkening at the edge.
                    o[i] = pm[x] > 0.0f ? pn[i] / pd[x] : pc[i];
                }
        }
    });
    return out;
}

}  // namespace

cv::Mat wavelet_sharpen(const cv::Mat& img, std::span<const double> amounts, double thr, const cv::Mat& covered)
{
    const bool all_zero =
        std::all_of(amounts.begin(), amounts.end(), [](double a) { return std::abs(a) < 1e-6; });
    // A positive thr goes on even with zero amounts, because shrinking the layers changes the
    // image by itself.
    if ((thr <= 0.0 && all_zero) || img.empty())
        return img;
    cv::Mat c;
    if (img.depth() == CV_32F)
        c = img;  // only read; every level below is a new array
    else
        img.convertTo(c, CV_32F);
    // Reached with thr above 0, since an empty list counts as all zero. The clone keeps the result
    // apart from the caller's pixels.
    if (amounts.empty())
        return c.data == img.data ? c.clone() : c;

    CV_Assert(covered.empty() || (covered.type() == CV_8UC1 && covered.size() == img.size()));
    cv::Mat m;
    if (!covered.empty()) {
        covered.convertTo(m, CV_32F);
        // Brings any non-zero mask value, 255 for instance, down to 1, as the normalised smoothing
        // needs.
        m = cv::min(m, 1.0f);
    }
    const int n = static_cast<int>(amounts.size());
    std::vector<cv::Mat> layers;
    layers.reserve(amounts.size());
    for (int j = 0; j < n; ++j) {
        cv::Mat cn = m.empty() ? _b3_smooth(c, 1 << j) : covered_smooth(c, m, 1 << j);
        // Each layer is the difference of two successive levels, so the layers plus the last c add
        // up to the input, apart from rounding.
        layers.push_back(c - cn);
        c = cn;
    }
    const double sig1 = thr > 0.0 ? finest_layer_sigma(layers[0], c) : 0.0;

    cv::Mat out = c;  // the residual, owned here
    const int row_len = out.cols * out.channels();
    for (int j = 0; j < n; ++j) {
        const float gain = static_cast<float>(1.0 + amounts[static_cast<std::size_t>(j)] / 100.0);
        const bool shrink = thr > 0.0;
        const float t = static_cast<float>(_layer_threshold(thr, sig1, j));
        const cv::Mat& w = layers[static_cast<std::size_t>(j)];
        for (int y = 0; y < out.rows; ++y) {
            float* o = out.ptr<float>(y);
            const float* wp = w.ptr<float>(y);
            for (int x = 0; x < row_len; ++x) {
                // The layer is shrunk before the gain, so noise under the threshold is dropped and
                // not amplified. An amount of 50 gives gain 1.5; -100 gives 0 and removes the
                // layer.
                const float v = shrink ? soft_threshold(wp[x], t) : wp[x];
                o[x] = o[x] + gain * v;
            }
        }
    }
    return out;
}

}  // namespace brennic::processing
