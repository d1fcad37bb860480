#pragma once
// Row strips of one pipeline call, run on that call's own threads. Strip
// bounds are fixed by the row count alone, so a result never depends on how
// many threads ran it.
//
// Threading: a Strips object belongs to one pipeline call. While the call
// runs, StripScope makes it the current runner of the calling thread, so
// that the filters below (used by the stages) split their work; on any other
// thread, or while the runner is already running strips, they filter whole.
// The scope also takes the big planes made outside strips from the call's
// pool (plane_pool.h).
#include "core/numeric.h"
#include "core/parallel_for.h"
#include "processing/plane_pool.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <functional>
#include <span>

namespace brennic::processing {

class Strips {
public:
    static constexpr int kRows = 32;

    explicit Strips(int threads) : pf_(std::max(1, threads)) {}

    int threads() const { return pf_.threads(); }
    // The call's big planes, reused within the call.
    PlanePool& pool() { return pool_; }
    bool busy() const { return busy_; }

    // fn(y0, y1) for every strip of [0, rows), strips of `height` rows.
    void rows(int rows, const std::function<void(int, int)>& fn, int height = kRows);

    // A local filter split by strips: out rows [y0, y1) = the same rows of
    // fn(src rows [y0 - halo, y1 + halo) as a view of src). OpenCV filters
    // on a view read the real rows beyond it, so the halo only has to cover
    // what fn makes in its own temporaries.
    cv::Mat filter(const cv::Mat& src, int halo, int out_type, const std::function<cv::Mat(const cv::Mat&)>& fn);

    // A scratch plane over memory kept for the whole call, so that the long
    // blurs do not fault in a fresh one each time. Only for use outside
    // rows(); the next call may hand out the same memory.
    cv::Mat scratch(cv::Size size, int type);

private:
    PlanePool pool_;
    ParallelFor pf_;
    bool busy_ = false;
    cv::Mat scratch_;
};

// The runner of the pipeline call on this thread, or null.
Strips* current_strips();

class StripScope {
public:
    explicit StripScope(Strips& s);
    ~StripScope();
    StripScope(const StripScope&) = delete;
    StripScope& operator=(const StripScope&) = delete;

private:
    Strips* prev_;
    PoolUse use_;
};

// fn(y0, y1) over [0, rows): by the current runner's strips (of `height`
// rows) when there is one and it is free, else once over all rows. For
// per-pixel loops whose rows are independent.
void split_rows(int rows, const std::function<void(int, int)>& fn, int height = Strips::kRows);

// fn(src rows, dst rows) over the current runner's strips when it is free
// and has threads, else fn(src, dst) once; dst is made of src's size and
// the given type. For library filters that read the real rows beyond a view
// and no running sums, so the pixels are the whole-image call's.
void filter_rows(const cv::Mat& src, cv::Mat& dst, int type,
                 const std::function<void(const cv::Mat&, cv::Mat&)>& fn);

// fn(y0, y1) over the current runner's strips (even on one thread) when it
// is free, else once over all rows. For library element-wise calls on views
// of whole rows of continuous images: each strip but the last holds a
// multiple of 32 elements, so the library's vector loop and its scalar tail
// take the same elements as one call over the whole image.
void row_views(int rows, const std::function<void(int, int)>& fn);

// cv::resize(src, dst, dsize, fx, fy, interpolation) with the library's
// loops on the current runner's threads when it is free: the library
// resizes each output row on its own, so the pixels are those of one thread.
void strip_resize(const cv::Mat& src, cv::Mat& dst, cv::Size dsize, double fx, double fy, int interpolation);

// num::KeyGroups(keys, values, groups), the samples counted and placed by
// the current runner's strips.
num::KeyGroups strip_key_groups(std::span<const int> keys, std::span<const float> values, int groups);

// geometry::radius_map, a map that is not cached made by the current
// runner's strips.
cv::Mat strip_radius_map(int rows, int cols, double cx, double cy);

// cv::GaussianBlur(src, dst, Size(0, 0), sigma, sigma, border), split over
// the current runner when there is one; the same pixels either way. dst may
// be src.
void gaussian_blur(const cv::Mat& src, cv::Mat& dst, double sigma, int border = cv::BORDER_DEFAULT);

// cv::boxFilter(src, dst, -1, (2r + 1)^2, normalised, border), split alike
// but also on one thread: the same pixels for any thread count, within
// rounding of the whole-image call's. A dst of src's size and type (other
// pixels than src's) is written in place.
void box_filter(const cv::Mat& src, cv::Mat& dst, int r, int border);

}  // namespace brennic::processing
