#include "sources/raw_reader.h"

#include "core/errors.h"

#include <libraw/libraw.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

namespace brennic::sources {

namespace {

// Larger files than this are no camera RAW; refused before reading them whole.
constexpr std::uintmax_t MAX_RAW_BYTES = std::uintmax_t{2} << 30;
constexpr std::uint64_t MAX_PIXELS = 1000000000;
constexpr std::uint64_t MAX_PIXELS_PER_BYTE = 64;

struct ImageFree {
    void operator()(libraw_processed_image_t* p) const { LibRaw::dcraw_clear_mem(p); }
};

[[noreturn]] void refuse(const std::string& path, const std::string& why)
{
    throw UserError("No se ha podido revelar el RAW de cámara "
                    + std::filesystem::path(path).filename().string() + ": " + why + ".");
}

std::vector<char> read_whole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::system_error(errno ? errno : ENOENT, std::generic_category(), path);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec)
        throw std::system_error(ec, path);
    if (size > MAX_RAW_BYTES)
        refuse(path, "archivo demasiado grande");
    std::vector<char> bytes(static_cast<std::size_t>(size));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (static_cast<std::uintmax_t>(in.gcount()) != size)
        throw std::system_error(EIO, std::generic_category(), path);
    return bytes;
}

}  // namespace

cv::Mat read_raw(const std::string& path)
{
    std::vector<char> bytes = read_whole(path);
    if (bytes.empty())
        refuse(path, libraw_strerror(LIBRAW_FILE_UNSUPPORTED));

    auto raw = std::make_unique<LibRaw>();
    auto& p = raw->imgdata.params;
    p.gamm[0] = 1.0;
    p.gamm[1] = 1.0;
    p.no_auto_bright = 1;
    p.output_bps = 16;
    p.use_camera_wb = 1;
    p.highlight = 0;  // clip

    int rc = raw->open_buffer(bytes.data(), bytes.size());
    // A crafted header must not make LibRaw allocate far more than the file
    // could hold: no compression packs more than a few pixels into a byte.
    if (rc == LIBRAW_SUCCESS) {
        const auto& s = raw->imgdata.sizes;
        const std::uint64_t pixels = std::uint64_t{s.raw_width} * s.raw_height;
        if (pixels > MAX_PIXELS || pixels > MAX_PIXELS_PER_BYTE * bytes.size())
            refuse(path, libraw_strerror(LIBRAW_FILE_UNSUPPORTED));
    }
    if (rc == LIBRAW_SUCCESS)
        rc = raw->unpack();
    if (rc == LIBRAW_SUCCESS)
        rc = raw->dcraw_process();
    if (rc != LIBRAW_SUCCESS)
        refuse(path, libraw_strerror(rc));
    int err = LIBRAW_SUCCESS;
    std::unique_ptr<libraw_processed_image_t, ImageFree> img(raw->dcraw_make_mem_image(&err));
    if (!img || err != LIBRAW_SUCCESS)
        refuse(path, libraw_strerror(err != LIBRAW_SUCCESS ? err : LIBRAW_UNSPECIFIED_ERROR));

    const int h = img->height, w = img->width, colors = img->colors;
    const std::size_t need = static_cast<std::size_t>(h) * static_cast<std::size_t>(w)
        * static_cast<std::size_t>(colors) * 2;
    if (img->type != LIBRAW_IMAGE_BITMAP || img->bits != 16 || (colors != 1 && colors != 3)
        || h <= 0 || w <= 0 || img->data_size < need)
        refuse(path, libraw_strerror(LIBRAW_UNSPECIFIED_ERROR));

    // The buffer is malloc-aligned, so the 16-bit samples can be read in place.
    return developed_to_bgr(reinterpret_cast<const std::uint16_t*>(img->data), h, w, colors);
}

cv::Mat developed_to_bgr(const std::uint16_t* samples, int height, int width, int colors)
{
    cv::Mat out(height, width, CV_32FC3);
    const auto row = static_cast<std::size_t>(width) * static_cast<std::size_t>(colors);
    for (int y = 0; y < height; ++y) {
        float* dst = out.ptr<float>(y);
        const std::uint16_t* src = samples + static_cast<std::size_t>(y) * row;
        for (int x = 0; x < width; ++x) {
            const std::uint16_t* px = src + static_cast<std::size_t>(x) * static_cast<std::size_t>(colors);
            for (int c = 0; c < 3; ++c)
                dst[x * 3 + c] = static_cast<float>(px[colors == 3 ? 2 - c : 0]) / 65535.0f;
        }
    }
    return out;
}

}  // namespace brennic::sources
