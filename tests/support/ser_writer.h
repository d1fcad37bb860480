#pragma once
// SER recordings written by the tests and benchmarks: one header layout,
// frames streamed from 8-bit or 16-bit matrices.
#include <opencv2/core.hpp>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace brennic::testsupport {

// The header fields in file order. Nothing is checked: tests craft broken
// headers on purpose.
struct SerHeader {
    std::int32_t lu_id = 0;
    std::int32_t color_id = 0;
    std::int32_t little_endian = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t depth = 8;
    std::int32_t frame_count = 0;
    std::string observer, instrument, telescope;  // cut to 40 bytes
    std::int64_t local_time = 0;
    std::int64_t utc_time = 0;
};

// The 178 header bytes.
std::vector<std::uint8_t> ser_header_bytes(const SerHeader& h);

// Writes the header at once, then each frame as it comes: every sample of
// every row (channels interleaved), one byte for CV_8U, two for CV_16U in
// the chosen order.
class SerWriter {
public:
    SerWriter(const std::string& path, const SerHeader& header, bool big_endian = false);
    void write(const cv::Mat& frame);
    // Flushes and closes; false when any write failed.
    bool close();

private:
    std::ofstream out_;
    bool big_endian_;
    std::vector<std::uint8_t> row_;
};

// A whole recording at once; frame_count is taken from the header as given.
void write_ser(const std::string& path, const SerHeader& header, const std::vector<cv::Mat>& frames,
               bool big_endian = false);

}  // namespace brennic::testsupport
