#include "sources/frame_source.h"

#include "sources/pixels.h"

namespace brennic::sources {

FrameSource::~FrameSource() = default;

GrayRows::~GrayRows() = default;

std::unique_ptr<GrayRows> FrameSource::gray_rows(int) const { return nullptr; }

std::optional<StoredGray> FrameSource::stored_gray(int) const { return std::nullopt; }

cv::Mat FrameSource::get_gray(int i) const { return to_gray(get_frame(i)); }

void FrameSource::get_frame_and_gray(int i, cv::Mat& frame, cv::Mat& gray) const
{
    frame = get_frame(i);
    gray = to_gray(frame);
}

namespace {

// v / 255 and v / 65535 in single precision: the division is exact IEEE, so
// these are the bits of the SER reader's tables, and they vectorise. The
// clones sit on a free function: clang 14 gives a cloned member function no
// symbol that callers in other files can link against.
__attribute__((target_clones("avx2", "default")))
void convert_stored_row(const std::uint8_t* s, int bytes_per_sample, bool big_endian, int n, float* out)
{
    if (bytes_per_sample == 1) {
        for (int x = 0; x < n; ++x)
            out[x] = static_cast<float>(s[x]) / 255.0f;
    } else if (big_endian) {
        for (int x = 0; x < n; ++x)
            out[x] = static_cast<float>(std::uint16_t(s[2 * x] << 8 | s[2 * x + 1])) / 65535.0f;
    } else {
        for (int x = 0; x < n; ++x)
            out[x] = static_cast<float>(std::uint16_t(s[2 * x + 1] << 8 | s[2 * x])) / 65535.0f;
    }
}

}  // namespace

void StoredGray::convert_row(int y, int x0, int n, float* out) const
{
    const std::uint8_t* s = data + std::size_t(y) * row_bytes + std::size_t(x0) * bytes_per_sample;
    convert_stored_row(s, bytes_per_sample, big_endian, n, out);
}

std::shared_ptr<const Calibration> FrameSource::calib() const
{
    std::lock_guard lock(calib_mutex_);
    return calib_;
}

void FrameSource::set_calib(std::shared_ptr<const Calibration> c)
{
    std::lock_guard lock(calib_mutex_);
    calib_ = std::move(c);
}

}  // namespace brennic::sources
