#pragma once
// Row strips of one pipeline call, run on that call's own threads. Strip
// bounds are fixed by the row count alone, so a result never depends on how
// many threads ran it.
#include "core/parallel_for.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <functional>

namespace brennic::processing {

class Strips {
public:
    static constexpr int kRows = 32;

    explicit Strips(int threads) : pf_(std::max(1, threads)) {}

    // fn(y0, y1) for every strip of [0, rows).
    void rows(int rows, const std::function<void(int, int)>& fn)
    {
        const int n = (rows + kRows - 1) / kRows;
        pf_.run(n, [&](int i, int) { fn(i * kRows, std::min(rows, (i + 1) * kRows)); });
    }

    // A local filter split by strips: out rows [y0, y1) = fn(src rows
    // [y0 - halo, y1 + halo) as a view of src) rows [halo', ...). fn must read
    // no further than halo rows from a pixel it writes; OpenCV filters on a
    // view also read the real rows beyond it, so the halo only has to cover
    // what fn makes in its own temporaries.
    cv::Mat filter(const cv::Mat& src, int halo, int out_type, const std::function<cv::Mat(const cv::Mat&)>& fn)
    {
        cv::Mat out(src.size(), out_type);
        rows(src.rows, [&](int y0, int y1) {
            const int a = std::max(0, y0 - halo), b = std::min(src.rows, y1 + halo);
            const cv::Mat part = fn(src.rowRange(a, b));
            part.rowRange(y0 - a, y1 - a).copyTo(out.rowRange(y0, y1));
        });
        return out;
    }

private:
    ParallelFor pf_;
};

}  // namespace brennic::processing
