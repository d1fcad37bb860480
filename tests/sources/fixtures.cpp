/*
 * Writes the small files the tests read, reads bytes back and compares results. For SER files a
 * SerLayout drives both halves: ramp_samples makes the numbers and header_of the header, and
 * write_ser_samples hands the two to the testsupport writer. The raw byte and video helpers need
 * just a path. The functions share no state; TempDir alone owns something, its folder, so a file
 * placed there is gone once the object leaves scope.
 */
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
    // mkdtemp overwrites the six X in place, so the template has to be a writable string and not a
    // literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "brennic-src-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    // The error_code overload keeps the destructor from throwing on a file system error; a folder
    // that cannot be removed is left behind silently.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

int planes_of(int color_id) { return (color_id == 100 || color_id == 101) ? 3 : 1; }

testsupport::SerHeader header_of(const SerLayout& layout, int frames)
{
    testsupport::SerHeader h;
    h.color_id = layout.color_id;
    // This flag is independent of big_endian, which write_ser_samples passes on for the samples,
    // so a layout can make header and data disagree.
    h.little_endian = layout.little_flag;
    h.width = layout.width;
    h.height = layout.height;
    h.depth = layout.depth;
    // A set header_count wins over the real number, so a header can announce 10 frames over a file
    // holding 3.
    h.frame_count = layout.header_count.value_or(frames);
    h.observer = layout.observer;
    h.instrument = layout.instrument;
    h.telescope = layout.telescope;
    h.utc_time = layout.utc_ticks;
    return h;
}

std::vector<std::uint8_t> ser_header(const SerLayout& layout, int frames)
{
    return testsupport::ser_header_bytes(header_of(layout, frames));
}

std::vector<int> ramp_samples(const SerLayout& layout, int k)
{
    const int n = layout.width * layout.height * planes_of(layout.color_id);
    // Depth 12 gives 4095 and 16 gives 65535; greater depths are capped at 16 bits, and those up
    // to 8 use the full byte.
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
    // Samples are cut to the stored width, as a recorder would.
    const bool two = layout.depth > 8;
    std::vector<cv::Mat> mats;
    for (const auto& f : frames) {
        // Each frame becomes one row holding its samples in order, whatever the layout's width and
        // height. The Mat is created inside the loop because push_back shares its buffer: one
        // reused Mat would make all frames equal the last.
        cv::Mat m(1, static_cast<int>(f.size()), two ? CV_16U : CV_8U);
        for (std::size_t i = 0; i < f.size(); ++i) {
            if (two)
                m.ptr<std::uint16_t>(0)[i] = static_cast<std::uint16_t>(f[i]);
            else
                m.ptr<std::uint8_t>(0)[i] = static_cast<std::uint8_t>(f[i]);
        }
        mats.push_back(m);
    }
    testsupport::write_ser(path, header_of(layout, static_cast<int>(frames.size())), mats, layout.big_endian);
}

void write_ser(const std::string& path, const SerLayout& layout, int frames, int extra)
{
    std::vector<std::vector<int>> fs;
    for (int k = 0; k < frames; ++k)
        fs.push_back(ramp_samples(layout, k));
    write_ser_samples(path, layout, fs);
    if (extra > 0) {
        // Append mode puts the bytes 0, 1, 2... after the last frame; the header is not touched
        // and still counts frames alone.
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
    // Releasing finishes the file before true is returned, so the caller can open it at once.
    w.release();
    return true;
}

bool write_video_frames(const std::string& path, const std::vector<cv::Mat>& frames)
{
    // The first frame sets the video's size; an empty list throws std::out_of_range here.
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
    // countNonZero takes a single channel, so reshape(1) lays the channels side by side: 4 x 5
    // with three channels is compared as 4 x 15.
    cv::compare(a.reshape(1), b.reshape(1), d, cv::CMP_NE);
    return cv::countNonZero(d) == 0;
}

std::string message_of(const std::function<void()>& fn)
{
    // Other exception types are not caught and reach the calling test.
    try {
        fn();
    } catch (const UserError& e) {
        return e.what();
    }
    return "<no UserError>";
}

}  // namespace brennic::sources::testing
