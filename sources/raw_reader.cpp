#include "sources/raw_reader.h"

#include "core/errors.h"
#include "sources/child_process.h"
#include "sources/raw_protocol.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

namespace brennic::sources {

const char* const RAW_MISSING =
    "Para abrir RAW de cámara (NEF, CR2, ARW, DNG…) hace falta el módulo de revelado brennic-raw con la "
    "biblioteca LibRaw: instálala con «sudo apt-get install libraw20» y, si falta brennic-raw junto al "
    "programa, vuelve a compilarlo con scripts/build.";

namespace {

namespace protocol = raw_protocol;

// Far beyond what a camera file takes to develop, even under a sanitizer.
constexpr std::chrono::milliseconds RAW_TIMEOUT{std::chrono::minutes(2)};
// Starting the helper and its loader takes milliseconds.
constexpr std::chrono::milliseconds CHECK_TIMEOUT{std::chrono::seconds(30)};

// An exec that fails leaves with this status, as the shell does; the dynamic
// loader uses it too when a library is missing.
constexpr int NOT_STARTED = 127;

std::mutex g_path_lock;
std::optional<std::string> g_path;  // guarded by g_path_lock; none: the default

std::string default_helper_path()
{
    // Next to the running program, where the build puts it; else where this
    // build made it (tests run from other folders).
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
        const auto beside =
            std::filesystem::path(std::string(buf, static_cast<std::size_t>(n))).parent_path() / RAW_HELPER_NAME;
        if (::access(beside.c_str(), X_OK) == 0)
            return beside.string();
    }
    return std::string(BRENNIC_RAW_HELPER);
}

std::mutex g_check_lock;
std::string g_checked;  // guarded by g_check_lock: the helper last found to start

[[noreturn]] void refuse(const std::string& name, const std::string& why)
{
    throw UserError("No se ha podido revelar el RAW de cámara " + name + ": " + why + ".");
}

std::string sigabbrev(int sig)
{
    const char* name = ::sigabbrev_np(sig);
    return name ? std::string("SIG") + name : "desconocida";
}

// LibRaw's error text as the helper sent it, printable characters only.
std::string error_text(const std::vector<unsigned char>& out)
{
    std::string text;
    for (std::size_t i = sizeof(protocol::Header); i < out.size() && text.size() < protocol::MAX_ERROR_TEXT; ++i)
        if (std::isprint(out[i]))
            text += static_cast<char>(out[i]);
    return text.empty() ? "error desconocido" : text;
}

}  // namespace

std::string raw_helper_path()
{
    std::lock_guard lock(g_path_lock);
    if (!g_path)
        g_path = default_helper_path();
    return *g_path;
}

void set_raw_helper_path(const std::string& path)
{
    std::lock_guard lock(g_path_lock);
    g_path = path;
}

void need_raw_helper()
{
    const std::string helper = raw_helper_path();
    std::lock_guard lock(g_check_lock);
    if (g_checked == helper)
        return;
    const ChildOutcome child = run_in_child(
        [&](int) {
            ::execl(helper.c_str(), helper.c_str(), protocol::CHECK_ARG, static_cast<char*>(nullptr));
            ::_exit(NOT_STARTED);
        },
        CHECK_TIMEOUT, 0);
    if (child.end != ChildOutcome::End::Exited || child.code != 0)
        throw UserError(RAW_MISSING);
    g_checked = helper;
}

cv::Mat read_raw(const std::string& path)
{
    need_raw_helper();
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
    const std::string name = std::filesystem::path(path).filename().string();
    if (static_cast<std::uint64_t>(st.st_size) > protocol::MAX_INPUT_BYTES)
        refuse(name, "archivo demasiado grande");
    return develop_raw_fd(fd, name, RAW_TIMEOUT);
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
    const std::string helper = raw_helper_path();
    const ChildOutcome child = run_in_child(
        [&](int out_fd) {
            const int in = ::fcntl(input_fd, F_DUPFD, 3), out = ::fcntl(out_fd, F_DUPFD, 3);
            if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0)
                ::_exit(126);
            ::execl(helper.c_str(), helper.c_str(), static_cast<char*>(nullptr));
            ::_exit(NOT_STARTED);
        },
        timeout, protocol::MAX_OUTPUT);
    switch (child.end) {
    case ChildOutcome::End::NoChild:
        refuse(name, "no se ha podido crear el proceso de revelado (" + std::string(std::strerror(child.code)) + ")");
    case ChildOutcome::End::TimedOut:
        refuse(name, "el revelado no terminó en " + std::to_string(timeout.count() / 1000) + " s");
    case ChildOutcome::End::Oversized:
        refuse(name, "imagen revelada demasiado grande");
    case ChildOutcome::End::Signalled:
        refuse(name, "el revelado se interrumpió por la señal " + std::to_string(child.code) + " ("
                         + sigabbrev(child.code) + ")");
    case ChildOutcome::End::Exited:
        break;
    }
    // The helper vanished, or lost its library, since it was checked.
    if (child.code == NOT_STARTED && child.output.empty())
        throw UserError(RAW_MISSING);
    protocol::Header head{};
    if (child.code != 0 || child.output.size() < sizeof head)
        refuse(name, "el proceso de revelado terminó sin resultado");
    std::memcpy(&head, child.output.data(), sizeof head);
    if (head.rc != 0)
        refuse(name, error_text(child.output));
    const std::uint64_t px = std::uint64_t(head.height) * std::uint64_t(head.width);
    if (head.height <= 0 || head.width <= 0 || (head.colors != 1 && head.colors != 3) || px > MAX_IMAGE_PIXELS
        || child.output.size() != sizeof head + px * std::uint64_t(head.colors) * 2)
        refuse(name, "el proceso de revelado dio un resultado incompleto");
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
