#include "sources/raw_reader.h"

#include "core/errors.h"
#include "sources/child_process.h"
#include "sources/formats.h"

#include <libraw/libraw.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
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

// Runs in the helper process only: LibRaw on the bytes, the result to `fd`.
void develop_to_fd(const std::vector<char>& bytes, int fd)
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

const std::string& raw_helper_path()
{
    static const std::string path = [] {
        // Next to the running program, where the build puts it; else where
        // this build made it (tests run from other folders).
        char buf[4096];
        const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n > 0) {
            const auto beside = std::filesystem::path(std::string(buf, static_cast<std::size_t>(n))).parent_path()
                / RAW_HELPER_NAME;
            if (::access(beside.c_str(), X_OK) == 0)
                return beside.string();
        }
        return std::string(BRENNIC_RAW_HELPER);
    }();
    return path;
}

int raw_helper_main(int input_fd, int output_fd)
{
    std::vector<char> bytes;
    char chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(input_fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return 1;
        if (n == 0)
            break;
        if (bytes.size() + static_cast<std::size_t>(n) > MAX_RAW_BYTES)
            return 1;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    develop_to_fd(bytes, output_fd);
    return 0;
}

cv::Mat read_raw(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), path);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw std::system_error(errno, std::generic_category(), path);
    if (S_ISDIR(st.st_mode))
        throw std::system_error(EISDIR, std::generic_category(), path);
    if (static_cast<std::uintmax_t>(st.st_size) > MAX_RAW_BYTES)
        refuse(path, "archivo demasiado grande");
    if (st.st_size == 0)
        refuse(path, libraw_strerror(LIBRAW_FILE_UNSUPPORTED));
    return develop_raw_fd(fd, std::filesystem::path(path).filename().string(), RAW_TIMEOUT);
}

cv::Mat develop_raw_bytes(const std::vector<char>& bytes, const std::string& name,
                          std::chrono::milliseconds timeout)
{
    const int fd = ::memfd_create("brennic-raw-input", MFD_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), name);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (!write_fully(fd, bytes.data(), bytes.size()) || ::lseek(fd, 0, SEEK_SET) != 0)
        throw std::system_error(errno, std::generic_category(), name);
    return develop_raw_fd(fd, name, timeout);
}

cv::Mat develop_raw_fd(int input_fd, const std::string& name, std::chrono::milliseconds timeout)
{
    // LibRaw crashes on some malformed files, so only a helper process ever
    // hands it outside bytes. The child execs at once: between fork and exec
    // it only moves descriptors, since locks that other threads held at the
    // fork stay held in it.
    const std::string& helper = raw_helper_path();
    const ChildOutcome child = run_in_child(
        [&](int out_fd) {
            const int in = ::fcntl(input_fd, F_DUPFD, 3), out = ::fcntl(out_fd, F_DUPFD, 3);
            if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0)
                ::_exit(126);
            ::execl(helper.c_str(), helper.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        },
        timeout, MAX_OUTPUT);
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
    if (child.code == 127 && child.output.empty())
        return fail("no se encuentra el programa de revelado " + helper);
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
