#pragma once
// Thin samples of an image for quick display statistics.
#include <opencv2/core.hpp>

#include <cstring>

namespace brennic::mainwindow {

// Rows and columns 0, step, 2 step, ... of m (all channels), as a new dense array.
inline cv::Mat every_nth(const cv::Mat& m, int step)
{
    const int rows = (m.rows + step - 1) / step;
    const int cols = (m.cols + step - 1) / step;
    cv::Mat out(rows, cols, m.type());
    const std::size_t px = m.elemSize();
    for (int y = 0; y < rows; ++y) {
        const uchar* src = m.ptr<uchar>(y * step);
        uchar* dst = out.ptr<uchar>(y);
        for (int x = 0; x < cols; ++x)
            std::memcpy(dst + x * px, src + static_cast<std::size_t>(x) * step * px, px);
    }
    return out;
}

}  // namespace brennic::mainwindow
