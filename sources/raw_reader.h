#pragma once
// RAW photographs from cameras, developed through LibRaw in the helper
// program brennic-raw: linear 16-bit, camera white balance, highlights
// clipped, no auto-brightening, gamma 1. RAW support is optional at run
// time: only the helper links LibRaw.
#include <opencv2/core.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace brennic::sources {

// The sentence shown when the helper or its library cannot be started.
extern const char* const RAW_MISSING;

// Throws UserError(RAW_MISSING) unless the helper program starts (the
// dynamic loader finds LibRaw). A success is remembered until the helper's
// path changes; a failure is not, so the next RAW read checks again.
// Thread-safe: overlapping calls wait for one check.
void need_raw_helper();

// New float32 H x W x 3 (B, G, R) in [0, 1]. Checks the helper first, so a
// missing one fails before the file is opened; a file that cannot be opened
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

// The helper program: beside the running program, else where this build
// made it. Tests may point it elsewhere.
inline constexpr const char* RAW_HELPER_NAME = "brennic-raw";
std::string raw_helper_path();
void set_raw_helper_path(const std::string& path);

// The helper's developed samples (R, G, B or one grey channel per pixel, row
// by row) as a new float32 H x W x 3 image in B, G, R order, divided by 65535.
cv::Mat developed_to_bgr(const std::uint16_t* samples, int height, int width, int colors);

}  // namespace brennic::sources
