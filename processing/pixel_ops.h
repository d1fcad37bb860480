#pragma once
// Element-wise float32 loops over the rows of an image, so that a stage's
// plain form and its strip-split form run the very same arithmetic.
#include <opencv2/core.hpp>

namespace brennic::processing {

// m (float32, any channel count) in place: v = fn(v), rows [y0, y1).
template <class Fn>
void each_rows(cv::Mat& m, int y0, int y1, Fn fn)
{
    const int n = m.cols * m.channels();
    for (int y = y0; y < y1; ++y) {
        float* p = m.ptr<float>(y);
        for (int x = 0; x < n; ++x)
            p[x] = fn(p[x]);
    }
}

template <class Fn>
void each(cv::Mat& m, Fn fn)
{
    each_rows(m, 0, m.rows, fn);
}

// d = fn(d, s) with s of d's shape, rows [y0, y1).
template <class Fn>
void each2_rows(cv::Mat& d, const cv::Mat& s, int y0, int y1, Fn fn)
{
    const int n = d.cols * d.channels();
    for (int y = y0; y < y1; ++y) {
        float* p = d.ptr<float>(y);
        const float* q = s.ptr<float>(y);
        for (int x = 0; x < n; ++x)
            p[x] = fn(p[x], q[x]);
    }
}

template <class Fn>
void each2(cv::Mat& d, const cv::Mat& s, Fn fn)
{
    each2_rows(d, s, 0, d.rows, fn);
}

// A colour image (3 channels) times a one-channel gain, pixel by pixel.
inline void mul_gain3_rows(cv::Mat& img, const cv::Mat& gain, int y0, int y1)
{
    for (int y = y0; y < y1; ++y) {
        float* p = img.ptr<float>(y);
        const float* g = gain.ptr<float>(y);
        for (int x = 0; x < img.cols; ++x) {
            p[3 * x] *= g[x];
            p[3 * x + 1] *= g[x];
            p[3 * x + 2] *= g[x];
        }
    }
}

}  // namespace brennic::processing
