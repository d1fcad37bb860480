#pragma once
// RAW photographs from cameras, developed through LibRaw: linear 16-bit,
// camera white balance, highlights clipped, no auto-brightening, gamma 1.
#include <opencv2/core.hpp>

#include <cstdint>
#include <string>

namespace brennic::sources {

// New float32 H x W x 3 (B, G, R) in [0, 1]. A file that cannot be opened
// gives the file system's error; one that LibRaw cannot open or develop a
// UserError naming the file and LibRaw's reason. Thread-safe: each call has
// its own LibRaw object.
cv::Mat read_raw(const std::string& path);

// LibRaw's developed samples (R, G, B or one grey channel per pixel, row by
// row) as a new float32 H x W x 3 image in B, G, R order, divided by 65535.
cv::Mat developed_to_bgr(const std::uint16_t* samples, int height, int width, int colors);

}  // namespace brennic::sources
