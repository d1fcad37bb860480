#pragma once
// FITS primary images.
#include <opencv2/core.hpp>

#include <string>

namespace brennic::sources {

// Float32 H x W (or H x W x 3, B, G, R); UserError on a damaged or
// unsupported file. The header is checked before anything is allocated.
cv::Mat read_fits(const std::string& path);

}  // namespace brennic::sources
