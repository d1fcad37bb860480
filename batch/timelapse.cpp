#include "batch/timelapse.h"

#include "batch/tracking.h"
#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/io_errors.h"
#include "core/numeric.h"
#include "core/posix_file.h"
#include "sources/image_io.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace brennic::batch {

namespace fs = std::filesystem;

namespace {

const char* const TL_SAVE_FAILED = "No se ha podido guardar el timelapse";
const char* const TL_TEMP_FAILED = "No se ha podido crear el vídeo en la carpeta temporal ";

// The call's folder is "tl_brn-NNNNNNNN-CCCCCCCC": a random number and a
// check of it, so no folder a user names passes for one.
constexpr std::string_view kTlMark = "tl_brn-";
constexpr std::size_t kTlName = kTlMark.size() + 8 + 1 + 8;

std::uint32_t tl_check(std::uint32_t nonce)
{
    std::uint64_t z = nonce + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return static_cast<std::uint32_t>(z ^ (z >> 31));
}

std::string tl_folder_name(std::uint32_t nonce)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08x-%08x", static_cast<unsigned>(nonce),
                  static_cast<unsigned>(tl_check(nonce)));
    return std::string(kTlMark) + buf;
}

bool is_tl_folder_name(std::string_view name)
{
    if (name.size() != kTlName || name.substr(0, kTlMark.size()) != kTlMark || name[kTlMark.size() + 8] != '-')
        return false;
    for (std::size_t i = kTlMark.size(); i < name.size(); ++i)
        if (i != kTlMark.size() + 8 && !std::isxdigit(static_cast<unsigned char>(name[i])))
            return false;
    std::uint32_t nonce = 0;
    const char* digits = name.data() + kTlMark.size();
    if (std::from_chars(digits, digits + 8, nonce, 16).ptr != digits + 8)
        return false;
    return tl_folder_name(nonce) == name;
}

// Whether `file` is an MP4 whose writing was cut off: empty, or starting as
// one (an "ftyp" box) but with its boxes running past the end of the file or
// without the "moov" index that a finished video holds (a box of size 0 is
// the last one and runs to the end). Anything else shows nothing and may be
// the user's.
bool is_cut_off_mp4(const fs::path& file)
{
    std::error_code ec;
    if (fs::symlink_status(file, ec).type() != fs::file_type::regular)
        return false;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec)
        return false;
    if (size == 0)
        return true;
    std::ifstream in(file, std::ios::binary);
    auto box = [&in](std::uint64_t at, std::uint64_t& len, std::string& type) {
        unsigned char h[16];
        in.seekg(static_cast<std::streamoff>(at));
        if (!in.read(reinterpret_cast<char*>(h), 8))
            return false;
        len = 0;
        for (int i = 0; i < 4; ++i)
            len = len << 8 | h[i];
        type.assign(reinterpret_cast<char*>(h) + 4, 4);
        if (len == 1) {
            if (!in.read(reinterpret_cast<char*>(h) + 8, 8))
                return false;
            len = 0;
            for (int i = 8; i < 16; ++i)
                len = len << 8 | h[i];
        }
        return true;
    };
    std::uint64_t at = 0, len = 0;
    std::string type;
    if (size < 8 || !box(0, len, type) || type != "ftyp")
        return false;
    bool index = false;
    while (at < size) {
        if (!box(at, len, type))
            return true;
        if (len == 0)
            len = size - at;  // the last box, running to the end of the file
        if (len < 8 || len > size - at)
            return true;  // cut short
        index = index || type == "moov";
        at += len;
    }
    return !index;
}

// A folder of a killed call, holding nothing but the video it was writing:
// today's name, whatever the video; the "tl_XXXXXX" of earlier versions
// only where the video shows it was cut off (a user's "tl_videos" with a
// finished "tl.mp4" stays).
bool is_tl_leftover(const fs::path& folder)
{
    const std::string name = folder.filename().string();
    const bool ours = is_tl_folder_name(name);
    bool earlier = name.size() == 9 && name.substr(0, 3) == "tl_";
    for (char c : name.substr(std::min<std::size_t>(3, name.size())))
        earlier = earlier && std::isalnum(static_cast<unsigned char>(c));
    if (!ours && !earlier)
        return false;
    std::error_code ec;
    bool video = false;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (it->path().filename() != "tl.mp4" || it->symlink_status(e2).type() != fs::file_type::regular)
            return false;
        video = true;
    }
    if (ec)
        return false;
    return ours || (video && is_cut_off_mp4(folder / "tl.mp4"));
}

// ".tl_N.part" (N decimal), the copy that earlier versions made beside the
// target: a name anyone may give, so only a cut-off video shows it is one.
bool is_part_leftover(const fs::path& folder, std::string_view name)
{
    if (name.size() <= 9 || name.substr(0, 4) != ".tl_" || name.substr(name.size() - 5) != ".part")
        return false;
    for (char c : name.substr(4, name.size() - 9))
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return is_cut_off_mp4(folder / name);
}

// The frames the written video holds: the container's count, or where it
// states none, the frames a reader actually gets.
int frames_in(const std::string& path)
{
    cv::VideoCapture cap(path, cv::CAP_FFMPEG);
    if (!cap.isOpened())
        return 0;
    const double stated = cap.get(cv::CAP_PROP_FRAME_COUNT);
    if (stated > 0 && std::isfinite(stated))
        return static_cast<int>(stated);
    int n = 0;
    while (cap.grab())
        ++n;
    return n;
}

// Why a video came out short although the writer reported nothing: a full
// disc or the process's file-size limit where either explains it, named
// with `what` (the folder the video was being written in).
[[noreturn]] void throw_incomplete(const std::string& path, const std::string& what, int got, int want)
{
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    const auto space = fs::space(fs::path(path).parent_path(), ec);
    if (!ec && space.available < (1u << 20))
        throw IoError(what, ENOSPC);
    rlimit lim{};
    if (::getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && size >= lim.rlim_cur)
        throw IoError(TL_SAVE_FAILED, EFBIG);  // the process's limit, not the folder's
    throw UserError(std::string(TL_SAVE_FAILED) + ": el vídeo escrito está incompleto (" + std::to_string(got) +
                    " de " + std::to_string(want) + " fotogramas).");
}

// The writer says only that it did not open: a folder that takes no file
// is the cause where it is one, else the missing encoder.
void throw_writer_failed(const fs::path& folder, const std::string& what)
{
    const fs::path probe = folder / "tl.mp4";
    std::error_code ec;
    fs::remove(probe, ec);
    int err = 0;
    {
        Fd f;
        const std::string block(64 * 1024, '\0');
        errno = 0;
        f.fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (f.fd < 0 || ::write(f.fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())
            || ::fsync(f.fd) != 0)
            err = errno != 0 ? errno : ENOSPC;  // a short write without an error: the disc is full
    }
    fs::remove(probe, ec);
    if (err != 0)
        throw IoError(what, err);
    throw UserError("OpenCV no puede crear el MP4 en este equipo.");
}

// The temporary folder as the environment names it, in the order the
// standard library looks.
std::string named_temp_folder()
{
    for (const char* var : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"})
        if (const char* v = std::getenv(var); v && *v)
            return v;
    return "/tmp";
}

// A private folder under the system's temporary directory, removed with
// everything in it when the call ends, however it ends.
class TempFolder {
public:
    TempFolder()
    {
        fs::path base;
        try {
            base = fs::temp_directory_path();
        } catch (const fs::filesystem_error& e) {
            // TMPDIR naming a folder that is gone, or no folder at all.
            throw IoError(TL_TEMP_FAILED + named_temp_folder(), e.code().value());
        }
        base_ = base.string();
        remove_stale_temporaries(base, [&base](std::string_view n) { return is_tl_leftover(base / n); }, true);
        std::random_device rd;
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            const fs::path p = base / tl_folder_name(static_cast<std::uint32_t>(rd()));
            if (::mkdir(p.c_str(), 0700) == 0)
                path_ = p;
            else if (errno != EEXIST)
                throw IoError(TL_TEMP_FAILED + base_, errno);
        }
        if (path_.empty())
            throw IoError(TL_TEMP_FAILED + base_, EEXIST);
    }
    ~TempFolder()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }
    // The system's temporary folder it lies in, as the user named it.
    const std::string& base() const { return base_; }

private:
    fs::path path_;
    std::string base_;
};

// Copies the bytes of `from` through `out`, the writer's empty temporary,
// every read and write checked. Errors name `path`.
void copy_bytes(const std::string& from, int out, const std::string& path)
{
    Fd in;
    in.fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0)
        throw_errno(errno, path);
    std::vector<char> buf(1 << 20);
    for (;;) {
        const ssize_t got = ::read(in.fd, buf.data(), buf.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw_errno(errno, path);
        }
        if (got == 0)
            break;
        write_all(out, buf.data(), static_cast<std::size_t>(got), path);
    }
}

}  // namespace

cv::Size timelapse_size(int W, int H, int max_side)
{
    const double k = max_side <= 0 ? 1.0 : std::min(1.0, max_side / static_cast<double>(std::max(H, W)));
    auto side = [k](int v) {
        const double r = num::round_half_even(v * k);
        return std::max(2, 2 * static_cast<int>(std::floor(r / 2)));
    };
    return {side(W), side(H)};
}

cv::Mat _read_u8_bgr(const std::string& path)
{
    std::optional<cv::Mat> img;
    try {
        img = sources::imread_unicode(path);
    } catch (const std::exception&) {
        img.reset();
    }
    if (!img || img->empty())
        throw UserError("No se puede leer " + path);
    cv::Mat m = *img;
    if (m.depth() == CV_16U) {
        cv::Mat u8(m.size(), CV_MAKETYPE(CV_8U, m.channels()));
        const int n = m.cols * m.channels();
        for (int y = 0; y < m.rows; ++y) {
            const ushort* s = m.ptr<ushort>(y);
            uchar* d = u8.ptr<uchar>(y);
            for (int x = 0; x < n; ++x)
                d[x] = static_cast<uchar>(static_cast<int>(s[x] / 257.0 + 0.5));
        }
        m = u8;
    } else if (m.depth() != CV_8U) {
        throw UserError("No se puede leer " + path);
    }
    cv::Mat out;
    if (m.channels() == 1) {
        cv::cvtColor(m, out, cv::COLOR_GRAY2BGR);
    } else if (m.channels() == 4) {
        cv::cvtColor(m, out, cv::COLOR_BGRA2BGR);
    } else if (m.channels() == 3) {
        out = m.isContinuous() ? m : m.clone();
    } else {
        throw UserError("No se puede leer " + path);
    }
    return out;
}

void move_replacing(const std::string& src, const std::string& dst, bool force_copy)
{
    const fs::path target(dst);
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    remove_stale_temporaries(folder, [&folder](std::string_view n) { return is_part_leftover(folder, n); });
    replace_file_with(dst, [&](const std::string& temp, int fd) {
        // A second name on the same disc costs nothing: the video, made
        // the owner's alone first, gets one beside the temporary and takes
        // its place. Across discs the bytes are copied, and nothing but the
        // bytes: a FAT stick takes no mode, and the writer gives the
        // replaced file's own.
        const std::string second = temp + ".mp4lnk";
        if (!force_copy && ::chmod(src.c_str(), S_IRUSR | S_IWUSR) == 0 && ::link(src.c_str(), second.c_str()) == 0) {
            if (::rename(second.c_str(), temp.c_str()) == 0)
                return;
            const int err = errno;
            ::unlink(second.c_str());
            throw_errno(err, dst);
        }
        copy_bytes(src, fd, dst);
    });
    std::error_code ec;
    fs::remove(src, ec);
}

int make_timelapse(const std::vector<std::string>& paths, const std::string& out_path, double fps,
                   const std::optional<std::string>& center, int max_side, const TlProgressFn& progress,
                   const CancelToken& cancel)
{
    if (paths.empty())
        return 0;
    const cv::Mat first = _read_u8_bgr(paths[0]);
    const int W = first.cols, H = first.rows;
    const cv::Size out_size = timelapse_size(W, H, max_side);

    TempFolder tmp;
    const std::string tl = (tmp.path() / "tl.mp4").string();
    int n = 0;
    {
        cv::VideoWriter writer(tl, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps, out_size,
                               true);
        if (!writer.isOpened())
            throw_writer_failed(tmp.path(), TL_TEMP_FAILED + tmp.base());
        const bool tracking = center && !center->empty();
        TrackState track;
        const int total = static_cast<int>(paths.size());
        for (int i = 0; i < total; ++i) {
            if (cancel.is_set())
                break;
            cv::Mat frame = i == 0 ? first : _read_u8_bgr(paths[i]);
            if (frame.rows != H || frame.cols != W) {
                cv::Mat r;
                cv::resize(frame, r, cv::Size(W, H), 0, 0, cv::INTER_AREA);
                frame = r;
            }
            if (tracking)
                frame = track_image(frame, *center, track).first;
            if (out_size != cv::Size(W, H)) {
                cv::Mat r;
                cv::resize(frame, r, out_size, 0, 0, cv::INTER_AREA);
                frame = r;
            }
            writer.write(frame);
            ++n;
            if (progress)
                progress(i + 1, total);
        }
        writer.release();
    }
    if (cancel.is_set() || n == 0)
        return 0;
    // The writer reports no failed write: a full disc shows only as a video
    // cut short, which must not replace a good one.
    if (const int got = frames_in(tl); got != n)
        throw_incomplete(tl, TL_TEMP_FAILED + tmp.base(), got, n);
    try {
        move_replacing(tl, out_path);
    } catch (const WriteRefused& e) {
        throw UserError(std::string(TL_SAVE_FAILED) + ": " + e.cause());
    } catch (const std::system_error& e) {
        throw IoError(TL_SAVE_FAILED, e.code().value());
    }
    return n;
}

}  // namespace brennic::batch
