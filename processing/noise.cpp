/*
 * Estimates pixel noise from the finest detail layer, the grey plane minus its first smoothing, as
 * a scaled median of absolute values. One estimate samples flat parts of the bright area, the
 * other dark sky kept away from it. Each chooses its pixels on coarser smoothings and then hands
 * that choice to pixel_sigma as a predicate. The combined call builds the shared smoothings once
 * and passes them to both.
 */
#include "processing/noise.h"

#include "processing/pixel_ops.h"
#include "processing/strip_select.h"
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

// One whole-image call, so that a NaN pixel meets the library's own rule.
double max_of(const cv::Mat& m)
{
    double v = 0.0;
    cv::minMaxLoc(m, nullptr, &v);
    return v;
}

// The grey plane and its first two smoothings, which both measurements use.
struct Levels {
    cv::Mat c, c1, c2;
};

Levels levels_of(const cv::Mat& img)
{
    Levels l;
    l.c = grey_plane(img);
    l.c1 = _b3_smooth(l.c, 1);
    l.c2 = _b3_smooth(l.c1, 2);
    return l;
}

// The pixel sigma from |c - c1| at the pixels where at(y, x) holds, taken in
// row-major order.
template <class At>
double pixel_sigma(const Levels& l, At at)
{
    // _median_every_third, the median counted out by strips.
    const std::vector<float> sample = gather_rows(l.c.rows, [&](int y, std::vector<float>& out) {
        const float* a = l.c.ptr<float>(y);
        const float* b = l.c1.ptr<float>(y);
        for (int x = 0; x < l.c.cols; ++x)
            if (at(y, x))
                out.push_back(std::abs(a[x] - b[x]));
    }, 3);
    // For Gaussian noise the median absolute value is 0.6745 sigma, so the first division gives
    // the sigma of the detail layer and _WAVE_NOISE[0] scales it back to the pixels. A median is
    // hardly moved by a few strong edges.
    return static_cast<double>(strip_median_f32(sample)) / 0.6745 / _WAVE_NOISE[0];
}

// The number of pixels of a rows x cols image where at(y, x) holds.
template <class At>
std::size_t count_where(int rows, int cols, At at)
{
    return count_rows(rows, [&](int y) {
        std::size_t n = 0;
        for (int x = 0; x < cols; ++x)
            n += at(y, x) ? 1 : 0;
        return n;
    });
}

// The choice of pixels widens when too few qualify: flat bright pixels if there are at least 500,
// else all bright ones, and the whole image when 2000 or fewer are bright. In an all-zero image
// the limit is 0 and nothing exceeds it, so the whole image is used.
double disc_noise(const Levels& l)
{
    const cv::Mat c3 = _b3_smooth(l.c2, 4);
    cv::Mat w2(c3.size(), CV_32F);
    split_rows(c3.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* a = l.c2.ptr<float>(y);
            const float* b = c3.ptr<float>(y);
            float* o = w2.ptr<float>(y);
            for (int x = 0; x < c3.cols; ++x)
                o[x] = std::abs(a[x] - b[x]);
        }
    });
    const auto lim = static_cast<float>(0.15 * max_of(c3));
    const auto inside = [&](int y, int x) { return c3.ptr<float>(y)[x] > lim; };
    cv::Mat structure;
    gaussian_blur(w2, structure, 4.0);
    w2.release();

    const auto count = [&](auto at) { return count_where(c3.rows, c3.cols, at); };
    if (count(inside) <= 2000)
        return pixel_sigma(l, [](int, int) { return true; });  // every pixel
    const std::vector<float> s = gather_rows(c3.rows, [&](int y, std::vector<float>& out) {
        const float* sp = structure.ptr<float>(y);
        for (int x = 0; x < c3.cols; ++x)
            if (inside(y, x))
                out.push_back(sp[x]);
    });
    const float med = strip_median_f32(s);
    // The comparison is strict, so at most half of the bright pixels pass. If structure is uniform
    // none does, and the count below falls back to all bright pixels.
    const auto flat = [&](int y, int x) { return inside(y, x) && structure.ptr<float>(y)[x] < med; };
    if (count(flat) < 500)
        return pixel_sigma(l, inside);
    return pixel_sigma(l, flat);
}

std::optional<double> sky_noise(const Levels& l)
{
    cv::Mat lvl;
    gaussian_blur(l.c2, lvl, 6.0);
    // A maximum of 0.5 gives a limit of 0.03. In an all-zero image the limit is 0, no pixel lies
    // below it, and the result is nullopt.
    const auto lim = static_cast<float>(0.06 * max_of(lvl));
    cv::Mat sky(lvl.size(), CV_8U);
    split_rows(lvl.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* p = lvl.ptr<float>(y);
            uchar* m = sky.ptr<uchar>(y);
            for (int x = 0; x < lvl.cols; ++x)
                m[x] = p[x] < lim ? 255 : 0;
        }
    });
    lvl.release();
    // The default erosion border never erodes: the image edge counts as sky.
    const cv::Mat box = cv::Mat::ones(25, 25, CV_8U);
    // A pixel stays sky only if the whole 25 x 25 window around it is sky, so the sample keeps 12
    // pixels clear of anything brighter.
    filter_rows(sky, sky, CV_8U, [&](const cv::Mat& a, cv::Mat& b) { cv::erode(a, b, box); });
    const auto is_sky = [&](int y, int x) { return sky.ptr<uchar>(y)[x] != 0; };
    if (count_where(sky.rows, sky.cols, is_sky) < 5000)
        return std::nullopt;
    return pixel_sigma(l, is_sky);
}

}  // namespace

double estimate_noise(const cv::Mat& img)
{
    if (img.empty())
        return 0.0;
    return disc_noise(levels_of(img));
}

std::optional<double> estimate_noise_sky(const cv::Mat& img)
{
    if (img.empty())
        return std::nullopt;
    return sky_noise(levels_of(img));
}

NoiseLevels estimate_noise_levels(const cv::Mat& img)
{
    if (img.empty())
        return {0.0, std::nullopt};
    const Levels l = levels_of(img);
    return {disc_noise(l), sky_noise(l)};
}

}  // namespace brennic::processing
