#pragma once
// RAW photographs from cameras, developed through LibRaw: linear 16-bit,
// camera white balance, highlights clipped, no auto-brightening, gamma 1.
#include <opencv2/core.hpp>

#include <string>

namespace brennic::sources {

// Float32 H x W x 3 (B, G, R) in [0, 1]; UserError with a Spanish sentence
// when the file cannot be opened or developed.
cv::Mat read_raw(const std::string& path);

}  // namespace brennic::sources
