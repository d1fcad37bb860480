#include "fixtures.h"

#include "core/errors.h"

#include <opencv2/videoio.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace brennic::sources::testing {

TempDir::TempDir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "brennic-src-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

int planes_of(int color_id) { return (color_id == 100 || color_id == 101) ? 3 : 1; }

namespace {

void put32(std::vector<std::uint8_t>& h, int off, std::int32_t v)
{
    for (int k = 0; k < 4; ++k)
        h[off + k] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * k));
}

void put_text(std::vector<std::uint8_t>& h, int off, const std::string& s)
{
    for (std::size_t k = 0; k < s.size() && k < 40; ++k)
        h[off + k] = static_cast<std::uint8_t>(s[k]);
}

}  // namespace

std::vector<std::uint8_t> ser_header(const SerLayout& layout, int frames)
{
    std::vector<std::uint8_t> h(178, 0);
    const std::string id = "LUCAM-RECORDER";
    std::copy(id.begin(), id.end(), h.begin());
    put32(h, 14, 0);
    put32(h, 18, layout.color_id);
    put32(h, 22, layout.little_flag);
    put32(h, 26, layout.width);
    put32(h, 30, layout.height);
    put32(h, 34, layout.depth);
    put32(h, 38, layout.header_count.value_or(frames));
    put_text(h, 42, layout.observer);
    put_text(h, 82, layout.instrument);
    put_text(h, 122, layout.telescope);
    const auto t = static_cast<std::uint64_t>(layout.utc_ticks);
    for (int k = 0; k < 8; ++k)
        h[170 + k] = static_cast<std::uint8_t>(t >> (8 * k));
    return h;
}

std::vector<int> ramp_samples(const SerLayout& layout, int k)
{
    const int n = layout.width * layout.height * planes_of(layout.color_id);
    const int maxv = layout.depth <= 8 ? 255 : (1 << std::min(layout.depth, 16)) - 1;
    std::vector<int> s(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        s[static_cast<std::size_t>(i)] = (i * 7 + k * 13 + 40) % (maxv + 1);
    // Keep the ramp smooth for the byte-order test: slow steps of 1..3.
    if (layout.depth > 8)
        for (int i = 0; i < n; ++i)
            s[static_cast<std::size_t>(i)] = (1000 + i * 3 + k * 5) % (maxv + 1);
    return s;
}

void write_ser_samples(const std::string& path, const SerLayout& layout, const std::vector<std::vector<int>>& frames)
{
    std::vector<std::uint8_t> bytes = ser_header(layout, static_cast<int>(frames.size()));
    const bool two = layout.depth > 8;
    for (const auto& f : frames)
        for (int v : f) {
            if (!two) {
                bytes.push_back(static_cast<std::uint8_t>(v));
            } else if (layout.big_endian) {
                bytes.push_back(static_cast<std::uint8_t>(v >> 8));
                bytes.push_back(static_cast<std::uint8_t>(v));
            } else {
                bytes.push_back(static_cast<std::uint8_t>(v));
                bytes.push_back(static_cast<std::uint8_t>(v >> 8));
            }
        }
    write_bytes(path, bytes);
}

void write_ser(const std::string& path, const SerLayout& layout, int frames, int extra)
{
    std::vector<std::vector<int>> fs;
    for (int k = 0; k < frames; ++k)
        fs.push_back(ramp_samples(layout, k));
    write_ser_samples(path, layout, fs);
    if (extra > 0) {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        for (int k = 0; k < extra; ++k)
            out.put(static_cast<char>(k));
    }
}

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_video(const std::string& path, const std::vector<cv::Scalar>& colors, cv::Size size)
{
    cv::VideoWriter w(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('F', 'F', 'V', '1'), 10, size, true);
    if (!w.isOpened())
        return false;
    for (std::size_t k = 0; k < colors.size(); ++k) {
        cv::Mat m(size, CV_8UC3, colors[k]);
        w.write(m);
    }
    w.release();
    return true;
}

bool write_video_frames(const std::string& path, const std::vector<cv::Mat>& frames)
{
    cv::VideoWriter w(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('F', 'F', 'V', '1'), 10, frames.at(0).size(),
                      true);
    if (!w.isOpened())
        return false;
    for (const auto& f : frames)
        w.write(f);
    w.release();
    return true;
}

bool same(const cv::Mat& a, const cv::Mat& b)
{
    if (a.size() != b.size() || a.type() != b.type())
        return false;
    cv::Mat d;
    cv::compare(a.reshape(1), b.reshape(1), d, cv::CMP_NE);
    return cv::countNonZero(d) == 0;
}

std::string message_of(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const UserError& e) {
        return e.what();
    }
    return "<no UserError>";
}

}  // namespace brennic::sources::testing
