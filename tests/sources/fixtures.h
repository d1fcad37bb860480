#pragma once
// Small files written by the tests: temporary folders, SER recordings,
// images and lossless videos.
#include "tests/support/ser_writer.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brennic::sources::testing {

// A fresh folder under the system's temporary folder, removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct SerLayout {
    int color_id = 0;
    int width = 5;
    int height = 4;
    int depth = 8;
    std::optional<int> header_count;  // none: the number of frames written
    int little_flag = 0;
    std::string observer, instrument, telescope;
    std::int64_t utc_ticks = 0;
    bool big_endian = false;
};

int planes_of(int color_id);
// The header of `layout` for `frames` frames, and its bytes.
testsupport::SerHeader header_of(const SerLayout& layout, int frames);
std::vector<std::uint8_t> ser_header(const SerLayout& layout, int frames);
// Samples of frame k: a smooth ramp, different per frame, inside the depth.
std::vector<int> ramp_samples(const SerLayout& layout, int k);
// Writes a SER of `frames` ramp frames plus `extra` trailing bytes.
void write_ser(const std::string& path, const SerLayout& layout, int frames, int extra = 0);
// Writes a SER from explicit samples per frame.
void write_ser_samples(const std::string& path, const SerLayout& layout, const std::vector<std::vector<int>>& frames);
void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_bytes(const std::string& path);

// A lossless FFV1 AVI of `colors.size()` frames, each filled by its colour
// plus a small pattern; returns false when no encoder is available.
bool write_video(const std::string& path, const std::vector<cv::Scalar>& colors, cv::Size size = {32, 20});

// A lossless FFV1 AVI of the given 8-bit BGR frames.
bool write_video_frames(const std::string& path, const std::vector<cv::Mat>& frames);

// Every element equal.
bool same(const cv::Mat& a, const cv::Mat& b);

// The sentence of the UserError that fn raises, or "<no UserError>".
std::string message_of(const std::function<void()>& fn);

}  // namespace brennic::sources::testing
