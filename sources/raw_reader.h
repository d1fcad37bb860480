#pragma once
// RAW photographs from cameras, developed through LibRaw: linear 16-bit,
// camera white balance, highlights clipped, no auto-brightening, gamma 1.
#include <opencv2/core.hpp>

#include <string>

namespace brennic::sources {

// New float32 H x W x 3 (B, G, R) in [0, 1]. A file that cannot be opened
// gives the file system's error; one that LibRaw cannot open or develop a
// UserError naming the file and LibRaw's reason. Thread-safe: each call has
// its own LibRaw object.
cv::Mat read_raw(const std::string& path);

}  // namespace brennic::sources
