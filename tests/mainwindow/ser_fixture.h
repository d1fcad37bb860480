#pragma once
// Tiny recordings written by the window tests: 8-bit mono SER files of a
// blurred disc, and still images.
#include "tests/support/ser_writer.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <QTemporaryDir>

#include <cstdint>
#include <string>
#include <vector>

namespace brennic::testing {

// A disc on a dark sky, blurred by sigma (0 = sharp); 8-bit grey.
inline cv::Mat disc_frame(int w, int h, double sigma, int seed = 0)
{
    cv::Mat f(h, w, CV_8U, cv::Scalar(12));
    cv::circle(f, {w / 2 + seed % 3, h / 2}, std::min(w, h) / 3, cv::Scalar(190), cv::FILLED, cv::LINE_AA);
    // Some texture on the disc so sharpness differs with the blur.
    for (int y = 0; y < h; y += 4)
        for (int x = (y / 4) % 2 * 2; x < w; x += 4)
            if (f.at<std::uint8_t>(y, x) > 100)
                f.at<std::uint8_t>(y, x) = 240;
    if (sigma > 0)
        cv::GaussianBlur(f, f, {0, 0}, sigma);
    return f;
}

// An 8-bit mono SER of the given frames (all of one size).
inline void write_ser(const std::string& path, const std::vector<cv::Mat>& frames, const std::string& observer = {})
{
    testsupport::SerHeader h;
    h.width = frames.front().cols;
    h.height = frames.front().rows;
    h.frame_count = static_cast<int>(frames.size());
    h.observer = observer;
    testsupport::write_ser(path, h, frames);
}

// n frames whose blur grows with the index: frame 0 is the sharpest.
inline std::vector<cv::Mat> blur_series(int n, int w = 64, int h = 48)
{
    std::vector<cv::Mat> v;
    for (int k = 0; k < n; ++k)
        v.push_back(disc_frame(w, h, 0.4 + 0.15 * k, k));
    return v;
}

inline std::string write_png(const std::string& path, int w = 40, int h = 30, int level = 128)
{
    cv::imwrite(path, cv::Mat(h, w, CV_8U, cv::Scalar(level)));
    return path;
}

}  // namespace brennic::testing
