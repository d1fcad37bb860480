#include "batch/timelapse.h"

#include "batch/tracking.h"
#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/io_errors.h"
#include "core/numeric.h"
#include "sources/image_io.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <sys/resource.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace brennic::batch {

namespace fs = std::filesystem;

namespace {

// The folder a killed time-lapse leaves: "tl_XXXXXX" holding nothing but
// the video it was writing. The name alone is no proof ("tl_frames" fits):
// a folder holding anything else is someone's own.
bool is_tl_leftover(const fs::path& folder)
{
    const std::string name = folder.filename().string();
    if (name.size() != 9 || name.substr(0, 3) != "tl_")
        return false;
    for (char c : name.substr(3))
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return false;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (it->path().filename() != "tl.mp4" || it->symlink_status(e2).type() != fs::file_type::regular)
            return false;
    }
    return !ec;
}

// ".tl_N.part", the copy move_replacing makes beside the target (N decimal).
bool is_part_leftover(std::string_view name)
{
    if (name.size() <= 9 || name.substr(0, 4) != ".tl_" || name.substr(name.size() - 5) != ".part")
        return false;
    for (char c : name.substr(4, name.size() - 9))
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

const char* const TL_SAVE_FAILED = "No se ha podido guardar el timelapse";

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
// disc or the process's file-size limit where either explains it.
[[noreturn]] void throw_incomplete(const std::string& path, int got, int want)
{
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    const auto space = fs::space(fs::path(path).parent_path(), ec);
    if (!ec && space.available < (1u << 20))
        throw IoError(TL_SAVE_FAILED, ENOSPC);
    rlimit lim{};
    if (::getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && size >= lim.rlim_cur)
        throw IoError(TL_SAVE_FAILED, EFBIG);
    throw UserError(std::string(TL_SAVE_FAILED) + ": el vídeo escrito está incompleto (" + std::to_string(got) +
                    " de " + std::to_string(want) + " fotogramas).");
}

// A private folder under the system's temporary directory, removed with
// everything in it when the call ends, however it ends.
class TempFolder {
public:
    TempFolder()
    {
        const fs::path base = fs::temp_directory_path();
        remove_stale_temporaries(base, [&base](std::string_view n) { return is_tl_leftover(base / n); }, true);
        std::string tmpl = (base / "tl_XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            throw UserError("OpenCV no puede crear el MP4 en este equipo.");
        path_ = tmpl;
    }
    ~TempFolder()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string unique_suffix()
{
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return std::to_string(rng());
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
    if (!force_copy) {
        // The video writer never syncs: on the disc before it takes the
        // video's name.
        sync_file(src, dst);
        std::error_code ec;
        fs::rename(src, dst, ec);
        if (!ec)
            return;
    }
    const fs::path target(dst);
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    remove_stale_temporaries(folder, is_part_leftover);
    const fs::path part = folder / (".tl_" + unique_suffix() + ".part");
    try {
        fs::copy_file(src, part, fs::copy_options::overwrite_existing);
        if (fs::file_size(part) != fs::file_size(src))
            throw fs::filesystem_error("copy_file", src, part, std::make_error_code(std::errc::io_error));
        // On the disc before it takes the video's name.
        sync_file(part.string(), dst);
        fs::rename(part, target);
    } catch (...) {
        std::error_code ec;
        fs::remove(part, ec);
        throw;
    }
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
            throw UserError("OpenCV no puede crear el MP4 en este equipo.");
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
        throw_incomplete(tl, got, n);
    try {
        move_replacing(tl, out_path);
    } catch (const std::system_error& e) {
        throw IoError(TL_SAVE_FAILED, e.code().value());
    }
    return n;
}

}  // namespace brennic::batch
