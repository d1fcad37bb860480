#pragma once
// RAW photographs from cameras, developed through LibRaw: linear 16-bit,
// camera white balance, highlights clipped, no auto-brightening, gamma 1.
#include <opencv2/core.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace brennic::sources {

// New float32 H x W x 3 (B, G, R) in [0, 1]. A file that cannot be opened
// gives the file system's error; one that LibRaw cannot open or develop, or
// that crashes or hangs it, a UserError naming the file and the reason.
// Thread-safe: each call develops in its own helper process, so the caller's
// process never runs LibRaw.
cv::Mat read_raw(const std::string& path);

// The development of read_raw on the file's bytes or on an open descriptor
// (read from its current offset), in the helper process, killed after
// `timeout`; `name` is the file name the message shows.
cv::Mat develop_raw_bytes(const std::vector<char>& bytes, const std::string& name,
                          std::chrono::milliseconds timeout);
cv::Mat develop_raw_fd(int input_fd, const std::string& name, std::chrono::milliseconds timeout);

// The helper program that runs LibRaw: it reads the file's bytes from
// `input_fd` and writes the developed samples to `output_fd`; its exit status.
inline constexpr const char* RAW_HELPER_NAME = "brennic-raw";
int raw_helper_main(int input_fd, int output_fd);
const std::string& raw_helper_path();

// LibRaw's developed samples (R, G, B or one grey channel per pixel, row by
// row) as a new float32 H x W x 3 image in B, G, R order, divided by 65535.
cv::Mat developed_to_bgr(const std::uint16_t* samples, int height, int width, int colors);

}  // namespace brennic::sources
