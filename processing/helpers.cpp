/*
 * Fingerprints arrays for cache keys, applies luminance corrections to grey or colour images, and
 * evaluates a cubic ramp for single values and arrays. A correction starts from a float32 copy of
 * the whole image; the caller's function then sees a separate crop of the luminance, and its
 * result goes back into that copy, directly for grey and as a gain for colour. The row-wise steps
 * write through views of buffers allocated beforehand, so those buffers must keep their size and
 * type.
 */
#include "processing/helpers.h"

#include "core/numeric.h"
#include "processing/strips.h"
#include "sources/pixels.h"

#include <algorithm>
#include <cmath>

namespace brennic::processing {

std::optional<Fingerprint> fp(const cv::Mat& a)
{
    if (a.empty())
        return std::nullopt;
    Fingerprint f;
    for (int i = 0; i < a.dims; ++i)
        f.shape.push_back(a.size[i]);
    // A grey array keeps two entries and a colour one gets a third, so the two differ in shape
    // even with equal rows and columns.
    if (a.channels() > 1)
        f.shape.push_back(a.channels());
    f.address = reinterpret_cast<std::uintptr_t>(a.data);
    // Only the sampled rows are converted.
    double s = 0.0;
    const int ch = a.channels();
    cv::Mat row;
    // The steps keep the cost low on large images: 100 rows by 200 columns are read at rows 0 and
    // 61 and columns 0, 67 and 134, six pixels in all.
    for (int y = 0; y < a.rows; y += 61) {
        a.row(y).convertTo(row, CV_64F);
        const double* r = row.ptr<double>(0);
        for (int x = 0; x < a.cols; x += 67)
            for (int c = 0; c < ch; ++c)
                s += r[x * ch + c];
    }
    f.sum = num::round_to(s, 4);
    f.hold = a;
    return f;
}

cv::Mat apply_on_luma(const cv::Mat& img, const std::optional<geometry::Disc>& disc, const LumaFn& fn,
                      double margin)
{
    // The copies and conversions by strips.
    cv::Mat out(img.size(), CV_MAKETYPE(CV_32F, img.channels()));
    // Each view already has the target size and type, so convertTo fills the rows of out instead
    // of allocating a new buffer.
    split_rows(img.rows, [&](int y0, int y1) {
        cv::Mat o = out.rowRange(y0, y1);
        img.rowRange(y0, y1).convertTo(o, CV_32F);
    });
    const cv::Mat L = sources::to_gray(img);
    const int H = L.rows, W = L.cols;
    int y0 = 0, y1 = H, x0 = 0, x1 = W;
    if (disc && disc->R > 50.0) {
        // The bounds are half open and cut to the image. With cy = 100.7, R = 60 and margin 1.3, m
        // is 78 and the rows run from 22 up to, but not including, 179.
        const double m = margin * disc->R;
        y0 = std::max(0, static_cast<int>(std::trunc(disc->cy - m)));
        y1 = std::min(H, static_cast<int>(std::trunc(disc->cy + m)) + 1);
        x0 = std::max(0, static_cast<int>(std::trunc(disc->cx - m)));
        x1 = std::min(W, static_cast<int>(std::trunc(disc->cx + m)) + 1);
    }
    if (y1 <= y0 || x1 <= x0)
        return out;
    const cv::Rect win(x0, y0, x1 - x0, y1 - y0);
    cv::Mat crop(win.size(), CV_32F);  // always a contiguous copy
    split_rows(win.height, [&](int y0, int y1) {
        cv::Mat o = crop.rowRange(y0, y1);
        L(win).rowRange(y0, y1).convertTo(o, CV_32F);
    });
    // The result must have the window's size, since it is cut into the same row ranges as the crop
    // below.
    cv::Mat fresh = fn(crop);
    if (fresh.depth() != CV_32F)
        fresh.convertTo(fresh, CV_32F);
    if (out.channels() == 1) {
        split_rows(win.height, [&](int y0, int y1) {
            cv::Mat o = out(win).rowRange(y0, y1);
            fresh.rowRange(y0, y1).copyTo(o);
        });
        return out;
    }
    // The library's element-wise calls on views of rows: the same operations
    // on every pixel as over the whole window.
    cv::Mat w = out(win);
    row_views(win.height, [&](int y0, int y1) {
        // The small offset keeps black pixels from dividing by zero, and the cap limits the lift
        // of very dark ones. A crop value of 0.099 with a new value of 0.2 gives a gain of 2.
        cv::Mat gain;
        cv::divide(fresh.rowRange(y0, y1), crop.rowRange(y0, y1) + 0.001f, gain);
        gain = cv::min(cv::max(gain, 0.0f), 30.0f);
        cv::Mat g3;
        cv::merge(std::vector<cv::Mat>{gain, gain, gain}, g3);
        cv::Mat wr = w.rowRange(y0, y1);
        cv::multiply(wr, g3, wr);
    });
    return out;
}

double smoothstep(double x, double a, double b)
{
    // The lower bound on the width turns b <= a into a near step just above a instead of a
    // division by zero. With a = 2, b = 6 and x = 3, t is 0.25 and the result 0.15625.
    const double t = std::clamp((x - a) / std::max(b - a, 1e-9), 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

cv::Mat smoothstep(const cv::Mat& x, double a, double b)
{
    CV_Assert(x.type() == CV_32F);
    // float32 arithmetic, with the scalars taken as float32 like the array.
    const float fa = static_cast<float>(a);
    // The width is taken in double before narrowing, so close limits do not lose their difference
    // to float32 rounding.
    const float fd = static_cast<float>(std::max(b - a, 1e-9));
    cv::Mat out(x.size(), CV_32F);
    for (int y = 0; y < x.rows; ++y) {
        const float* s = x.ptr<float>(y);
        float* d = out.ptr<float>(y);
        for (int i = 0; i < x.cols; ++i) {
            const float t = std::clamp((s[i] - fa) / fd, 0.0f, 1.0f);
            d[i] = t * t * (3.0f - 2.0f * t);
        }
    }
    return out;
}

}  // namespace brennic::processing
