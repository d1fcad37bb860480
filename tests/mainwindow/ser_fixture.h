#pragma once
// Tiny recordings written by the window tests: 8-bit mono SER files of a
// blurred disc, and still images.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <QTemporaryDir>

#include <cstdint>
#include <fstream>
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

inline void put32(std::vector<char>& h, int off, std::int32_t v)
{
    for (int k = 0; k < 4; ++k)
        h[static_cast<std::size_t>(off + k)] = static_cast<char>(static_cast<std::uint32_t>(v) >> (8 * k));
}

// An 8-bit mono SER of the given frames (all of one size).
inline void write_ser(const std::string& path, const std::vector<cv::Mat>& frames, const std::string& observer = {})
{
    std::vector<char> h(178, 0);
    const std::string id = "LUCAM-RECORDER";
    std::copy(id.begin(), id.end(), h.begin());
    put32(h, 26, frames.front().cols);
    put32(h, 30, frames.front().rows);
    put32(h, 34, 8);
    put32(h, 38, static_cast<int>(frames.size()));
    for (std::size_t k = 0; k < observer.size() && k < 40; ++k)
        h[42 + k] = observer[k];
    std::ofstream out(path, std::ios::binary);
    out.write(h.data(), static_cast<std::streamsize>(h.size()));
    for (const cv::Mat& f : frames)
        for (int y = 0; y < f.rows; ++y)
            out.write(f.ptr<char>(y), f.cols);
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
