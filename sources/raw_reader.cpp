#include "sources/raw_reader.h"

#include "core/errors.h"
#include "sources/child_process.h"
#include "sources/formats.h"

#include <libraw/libraw.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

namespace brennic::sources {

namespace {

// Larger files than this are no camera RAW; refused before reading them whole.
constexpr std::uintmax_t MAX_RAW_BYTES = std::uintmax_t{2} << 30;
constexpr std::uint64_t MAX_PIXELS_PER_BYTE = 64;

// Far beyond what a camera file takes to develop, even under a sanitizer.
constexpr std::chrono::milliseconds RAW_TIMEOUT{std::chrono::minutes(2)};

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

// What the child sends ahead of the samples.
struct ChildHeader {
    std::int32_t rc = LIBRAW_SUCCESS;
    std::int32_t height = 0, width = 0, colors = 0;
};
static_assert(sizeof(ChildHeader) == 16);

constexpr std::size_t MAX_OUTPUT = sizeof(ChildHeader) + MAX_IMAGE_PIXELS * 3 * 2;

void send(int fd, const ChildHeader& head, const void* samples = nullptr, std::size_t size = 0)
{
    if (write_fully(fd, &head, sizeof head) && size > 0)
        (void)write_fully(fd, samples, size);
}

// Runs in the child only: LibRaw on the bytes, the result to `fd`.
void develop_to_pipe(const std::vector<char>& bytes, int fd)
{
    auto raw = std::make_unique<LibRaw>();
    auto& p = raw->imgdata.params;
    p.gamm[0] = 1.0;
    p.gamm[1] = 1.0;
    p.no_auto_bright = 1;
    p.output_bps = 16;
    p.use_camera_wb = 1;
    p.highlight = 0;  // clip

    ChildHeader head;
    // LibRaw takes a non-const buffer but only reads it; in the child it is
    // a private copy anyway.
    int rc = raw->open_buffer(const_cast<char*>(bytes.data()), bytes.size());
    // A crafted header must not make LibRaw allocate far more than the file
    // could hold: no compression packs more than a few pixels into a byte.
    if (rc == LIBRAW_SUCCESS) {
        const auto& s = raw->imgdata.sizes;
        const std::uint64_t pixels = std::uint64_t{s.raw_width} * s.raw_height;
        if (pixels > MAX_IMAGE_PIXELS || pixels > MAX_PIXELS_PER_BYTE * bytes.size())
            rc = LIBRAW_FILE_UNSUPPORTED;
    }
    if (rc == LIBRAW_SUCCESS)
        rc = raw->unpack();
    if (rc == LIBRAW_SUCCESS)
        rc = raw->dcraw_process();
    if (rc != LIBRAW_SUCCESS) {
        head.rc = rc;
        send(fd, head);
        return;
    }
    int err = LIBRAW_SUCCESS;
    std::unique_ptr<libraw_processed_image_t, ImageFree> img(raw->dcraw_make_mem_image(&err));
    if (!img || err != LIBRAW_SUCCESS) {
        head.rc = err != LIBRAW_SUCCESS ? err : LIBRAW_UNSPECIFIED_ERROR;
        send(fd, head);
        return;
    }
    const std::size_t need = std::size_t(img->height) * std::size_t(img->width) * std::size_t(img->colors) * 2;
    if (img->type != LIBRAW_IMAGE_BITMAP || img->bits != 16 || img->data_size < need) {
        head.rc = LIBRAW_UNSPECIFIED_ERROR;
        send(fd, head);
        return;
    }
    head.height = img->height;
    head.width = img->width;
    head.colors = img->colors;
    send(fd, head, img->data, need);
}

std::string sigabbrev(int sig)
{
    const char* name = ::sigabbrev_np(sig);
    return name ? std::string("SIG") + name : "desconocida";
}

}  // namespace

cv::Mat read_raw(const std::string& path)
{
    const std::vector<char> bytes = read_whole(path);
    if (bytes.empty())
        refuse(path, libraw_strerror(LIBRAW_FILE_UNSUPPORTED));
    return develop_raw_bytes(bytes, std::filesystem::path(path).filename().string(), RAW_TIMEOUT);
}

cv::Mat develop_raw_bytes(const std::vector<char>& bytes, const std::string& name,
                          std::chrono::milliseconds timeout)
{
    // LibRaw crashes on some malformed files, so only a child process ever
    // hands it outside bytes.
    const ChildOutcome child = run_in_child([&](int fd) { develop_to_pipe(bytes, fd); }, timeout,
                                            MAX_OUTPUT);
    auto fail = [&](const std::string& why) -> cv::Mat {
        throw UserError("No se ha podido revelar el RAW de cámara " + name + ": " + why + ".");
    };
    switch (child.end) {
    case ChildOutcome::End::NoChild:
        return fail("no se ha podido crear el proceso de revelado (" + std::string(std::strerror(child.code)) + ")");
    case ChildOutcome::End::TimedOut:
        return fail("el revelado no terminó en " + std::to_string(timeout.count() / 1000) + " s");
    case ChildOutcome::End::Oversized:
        return fail("imagen revelada demasiado grande");
    case ChildOutcome::End::Signalled:
        return fail("el revelado se interrumpió por la señal " + std::to_string(child.code) + " ("
                    + sigabbrev(child.code) + ")");
    case ChildOutcome::End::Exited:
        break;
    }
    ChildHeader head{};
    if (child.code != 0 || child.output.size() < sizeof head)
        return fail("el proceso de revelado terminó sin resultado");
    std::memcpy(&head, child.output.data(), sizeof head);
    if (head.rc != LIBRAW_SUCCESS)
        return fail(libraw_strerror(head.rc));
    const std::uint64_t px = std::uint64_t(head.height) * std::uint64_t(head.width);
    if (head.height <= 0 || head.width <= 0 || (head.colors != 1 && head.colors != 3) || px > MAX_IMAGE_PIXELS
        || child.output.size() != sizeof head + px * std::uint64_t(head.colors) * 2)
        return fail(libraw_strerror(LIBRAW_UNSPECIFIED_ERROR));
    // The output buffer is malloc-aligned and the header a multiple of 16
    // bytes, so the 16-bit samples can be read in place.
    return developed_to_bgr(reinterpret_cast<const std::uint16_t*>(child.output.data() + sizeof head),
                            head.height, head.width, head.colors);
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
