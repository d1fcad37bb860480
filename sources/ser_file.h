#pragma once
// SER recordings served from a read-only memory map.
//
// Threading: every field is fixed once the constructor returns (the
// calibration snapshot aside, see FrameSource). get_frame, get_raw_frame and
// _raw_bytes only read the map and return new arrays: no lock, no cache, any
// number of threads at once.
#include "sources/formats.h"
#include "sources/frame_source.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brennic::sources {

// A read-only shared mapping of a file's first `length` bytes.
class MappedFile {
public:
    MappedFile() = default;
    MappedFile(int fd, std::size_t length, const std::string& path);
    ~MappedFile();
    MappedFile(MappedFile&& o) noexcept;
    MappedFile& operator=(MappedFile&& o) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    // Whether the file still holds its first `end` bytes. Reading a page of
    // the map past a file that was truncated meanwhile kills the process
    // (SIGBUS), so frames are checked before they are read.
    bool covers(std::size_t end) const;

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    int fd_ = -1;  // a duplicate of the mapped file's descriptor, for fstat
};

class SerFile final : public FrameSource {
public:
    static constexpr int HEADER_SIZE = SER_HEADER_SIZE;

    // "auto" decides the order of 2-byte samples from the picture, "big"
    // forces big-endian, anything else little-endian. UserError with the
    // Spanish sentence for a bad header, an unknown colour ID or no frame;
    // std::system_error when the file cannot be opened, read or mapped.
    explicit SerFile(const std::string& path, const std::string& endian = "auto");

    int lu_id = 0;
    int color_id = 0;
    int little_flag = 0;  // unreliable in the wild, never read
    int planes = 1;
    int bps = 1;
    std::int64_t frame_bytes = 0;
    bool big_endian = false;

    bool is_bayer() const override { return bayer_; }
    cv::Mat get_frame(int i) const override;
    cv::Mat get_raw_frame(int i) const override;
    cv::Mat get_gray(int i) const override;
    void get_frame_and_gray(int i, cv::Mat& frame, cv::Mat& gray) const override;
    std::unique_ptr<GrayRows> gray_rows(int i) const override;
    std::optional<StoredGray> stored_gray(int i) const override;
    std::string info() const override;

    // Copy of the stored bytes of frame i (0 <= i < n_frames).
    std::vector<std::uint8_t> _raw_bytes(int i) const;
    // True when consecutive samples of the middle frame vary less read
    // big-endian than little-endian.
    bool _detect_big_endian() const;

private:
    const std::uint8_t* frame_ptr(int i) const;  // bounds-checked
    struct BayerStrip;  // scratch of one strip's demosaicing
    class BayerGrayRows;
    // Uncalibrated Bayer frame i demosaiced into `frame` (float BGR) and/or
    // its grey `gray`, whichever is given.
    void demosaic(int i, cv::Mat* frame, cv::Mat* gray) const;
    // Rows y0 .. y1 - 1 of the frame stored at src, into the strip-sized
    // views frame_rows and/or gray_rows.
    void demosaic_strip(const std::uint8_t* src, int y0, int y1, BayerStrip& t, cv::Mat* frame_rows,
                        cv::Mat* gray_rows) const;

    bool bayer_ = false;
    MappedFile map_;
};

// Header UTC ticks (100 ns since 0001-01-01) as "%Y-%m-%d %H:%M:%S UTC";
// empty for ticks <= 0 or a date past the year 9999.
std::string _ticks_to_str(std::int64_t ticks);

}  // namespace brennic::sources
