#pragma once
// Element-wise float32 loops over the rows of an image, so that a stage's
// plain form and its strip-split form run the very same arithmetic.
#include "processing/strips.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <vector>

namespace brennic::processing {

// The runner to split an element-wise pass with: the pipeline call's, when
// it is not already running strips.
inline Strips* element_runner()
{
    Strips* s = current_strips();
    return s && !s->busy() ? s : nullptr;
}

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
    if (Strips* st = element_runner())
        st->rows(m.rows, [&](int y0, int y1) { each_rows(m, y0, y1, fn); });
    else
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
    if (Strips* st = element_runner())
        st->rows(d.rows, [&](int y0, int y1) { each2_rows(d, s, y0, y1, fn); });
    else
        each2_rows(d, s, 0, d.rows, fn);
}

// cv::exp and cv::log in place. Under a runner they always go by the
// runner's strips (whatever its thread count), so that the elements that
// the library's vector loop and its scalar tail take stay the same from one
// call to the next.
inline void exp_in_place(cv::Mat& m)
{
    if (Strips* st = element_runner())
        st->rows(m.rows, [&](int y0, int y1) {
            cv::Mat v = m.rowRange(y0, y1);
            cv::exp(v, v);
        });
    else
        cv::exp(m, m);
}

inline void log_in_place(cv::Mat& m)
{
    if (Strips* st = element_runner())
        st->rows(m.rows, [&](int y0, int y1) {
            cv::Mat v = m.rowRange(y0, y1);
            cv::log(v, v);
        });
    else
        cv::log(m, m);
}

// fn(y, out) for every row, each strip of rows filling its own vector; of
// the values in row order (the order of one pass) every step-th from the
// first is kept. The strips' values are moved into place in parallel too.
template <class T = float, class Fn>
std::vector<T> gather_rows(int rows, Fn fn, std::size_t step = 1)
{
    std::vector<std::vector<T>> parts(static_cast<std::size_t>((rows + Strips::kRows - 1) / Strips::kRows));
    const int n = static_cast<int>(parts.size());
    split_rows(n, [&](int p0, int p1) {
        for (int p = p0; p < p1; ++p)
            for (int y = p * Strips::kRows; y < std::min(rows, (p + 1) * Strips::kRows); ++y)
                fn(y, parts[static_cast<std::size_t>(p)]);
    }, 1);
    std::vector<std::size_t> at(parts.size() + 1, 0);
    for (std::size_t p = 0; p < parts.size(); ++p)
        at[p + 1] = at[p] + parts[p].size();
    std::vector<T> out((at.back() + step - 1) / step);
    split_rows(n, [&](int p0, int p1) {
        for (int p = p0; p < p1; ++p) {
            std::vector<T> part = std::move(parts[static_cast<std::size_t>(p)]);
            const std::size_t g = at[static_cast<std::size_t>(p)];
            for (std::size_t i = (step - g % step) % step; i < part.size(); i += step)
                out[(g + i) / step] = part[i];
        }
    }, 1);
    return out;
}

// The sum over every row of fn(y), rows counted by strips.
template <class Fn>
std::size_t count_rows(int rows, Fn fn)
{
    std::vector<std::size_t> per(static_cast<std::size_t>(std::max(rows, 0)), 0);
    split_rows(rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y)
            per[static_cast<std::size_t>(y)] = fn(y);
    });
    std::size_t n = 0;
    for (std::size_t c : per)
        n += c;
    return n;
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

inline void mul_gain3(cv::Mat& img, const cv::Mat& gain)
{
    if (Strips* st = element_runner())
        st->rows(img.rows, [&](int y0, int y1) { mul_gain3_rows(img, gain, y0, y1); });
    else
        mul_gain3_rows(img, gain, 0, img.rows);
}

}  // namespace brennic::processing
