/*
 * Writes a recording as a fixed 178-byte header followed by raw frame rows, with no separators or
 * trailer. The constructor sends the header, each write call appends one frame, and stream errors
 * go unreported until close is asked for its result. Frame sizes are not compared with the header,
 * so the caller keeps the two consistent or lets them differ deliberately.
 */
#include "ser_writer.h"

#include <algorithm>
#include <stdexcept>

namespace brennic::testsupport {

namespace {

// Shifting instead of copying memory gives low byte first on any host: 800 (0x0320) in four bytes
// becomes 20 03 00 00.
void put_le(std::vector<std::uint8_t>& b, int off, std::uint64_t v, int bytes)
{
    for (int k = 0; k < bytes; ++k)
        b[static_cast<std::size_t>(off + k)] = static_cast<std::uint8_t>(v >> (8 * k));
}

// The limit of 40 keeps long text out of the next field, which starts 40 bytes later; shorter text
// leaves the buffer's zeros behind it.
void put_text(std::vector<std::uint8_t>& b, int off, const std::string& s)
{
    for (std::size_t k = 0; k < s.size() && k < 40; ++k)
        b[static_cast<std::size_t>(off) + k] = static_cast<std::uint8_t>(s[k]);
}

}  // namespace

std::vector<std::uint8_t> ser_header_bytes(const SerHeader& h)
{
    std::vector<std::uint8_t> b(178, 0);
    const std::string id = "LUCAM-RECORDER";
    std::copy(id.begin(), id.end(), b.begin());
    auto put32 = [&](int off, std::int32_t v) { put_le(b, off, static_cast<std::uint32_t>(v), 4); };
    put32(14, h.lu_id);
    put32(18, h.color_id);
    put32(22, h.little_endian);
    put32(26, h.width);
    put32(30, h.height);
    put32(34, h.depth);
    put32(38, h.frame_count);
    put_text(b, 42, h.observer);
    put_text(b, 82, h.instrument);
    put_text(b, 122, h.telescope);
    put_le(b, 162, static_cast<std::uint64_t>(h.local_time), 8);
    put_le(b, 170, static_cast<std::uint64_t>(h.utc_time), 8);
    return b;
}

SerWriter::SerWriter(const std::string& path, const SerHeader& header, bool big_endian)
    : out_(path, std::ios::binary | std::ios::trunc), big_endian_(big_endian)
{
    const std::vector<std::uint8_t> b = ser_header_bytes(header);
    out_.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

void SerWriter::write(const cv::Mat& frame)
{
    const int n = frame.cols * frame.channels();
    if (frame.depth() == CV_8U) {
        // Rows go out one at a time because a matrix, such as a view into a larger one, may have
        // gaps between them.
        for (int y = 0; y < frame.rows; ++y)
            out_.write(reinterpret_cast<const char*>(frame.ptr<std::uint8_t>(y)), n);
        return;
    }
    if (frame.depth() != CV_16U)
        throw std::invalid_argument("SerWriter: 8-bit or 16-bit samples only");
    row_.resize(static_cast<std::size_t>(n) * 2);
    // Position of the high byte in each pair; 1 - hi is the low one's. 0x1234 is written 34 12 by
    // default and 12 34 when big_endian_ is set.
    const int hi = big_endian_ ? 0 : 1;
    for (int y = 0; y < frame.rows; ++y) {
        const std::uint16_t* s = frame.ptr<std::uint16_t>(y);
        for (int i = 0; i < n; ++i) {
            row_[2 * static_cast<std::size_t>(i) + hi] = static_cast<std::uint8_t>(s[i] >> 8);
            row_[2 * static_cast<std::size_t>(i) + 1 - hi] = static_cast<std::uint8_t>(s[i]);
        }
        out_.write(reinterpret_cast<const char*>(row_.data()), static_cast<std::streamsize>(row_.size()));
    }
}

bool SerWriter::close()
{
    out_.close();
    return static_cast<bool>(out_);
}

void write_ser(const std::string& path, const SerHeader& header, const std::vector<cv::Mat>& frames, bool big_endian)
{
    SerWriter w(path, header, big_endian);
    for (const cv::Mat& f : frames)
        w.write(f);
    if (!w.close())
        throw std::runtime_error("cannot write " + path);
}

}  // namespace brennic::testsupport
