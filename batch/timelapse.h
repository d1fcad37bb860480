#pragma once
// A list of image files joined into an MP4 time-lapse (MPEG-4 Part 2 in an
// MP4 container), optionally with the Sun tracked and the long side limited.
// Runs on the caller's thread; the writer and its temporary folder belong to
// one call.
#include "core/progress.h"

#include <opencv2/core.hpp>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brennic::batch {

struct TlSizeRow {
    const char* label;
    int max_side;  // 0: the first image's size
};

inline constexpr std::array<TlSizeRow, 3> TL_SIZES = {{
    {"Original", 0},
    {"2048 px (lado largo)", 2048},
    {"1080 px (lado largo)", 1080},
}};

// Called after each written frame: frames done (from 1), number of paths.
using TlProgressFn = std::function<void(int done, int total)>;

// The video size for a first image of W x H and a long-side limit (0: none):
// even sides, at least 2, never larger than the image.
cv::Size timelapse_size(int W, int H, int max_side);

// The image as contiguous 8-bit B, G, R; UserError "No se puede leer <path>".
cv::Mat _read_u8_bgr(const std::string& path);

// Frames written, or 0 when cancelled (out_path untouched). center: "first",
// "frame", or empty for no tracking. UserError "No se puede leer <path>" or
// "OpenCV no puede crear el MP4 en este equipo."; the new video is read back
// before it replaces out_path, and one holding fewer frames than written, or
// a failed move, is an IoError/UserError "No se ha podido guardar el
// timelapse: <cause>". On every failure the temporary folder is removed and
// out_path stays as it was. Frames folders of killed calls are swept first.
int make_timelapse(const std::vector<std::string>& paths, const std::string& out_path, double fps,
                   const std::optional<std::string>& center, int max_side, const TlProgressFn& progress,
                   const CancelToken& cancel);

// Puts `src` at `dst`, replacing a file there: a rename, or where none is
// possible (another file system, or `force_copy`) a copy to a temporary name
// beside `dst` renamed over it, so a failed copy leaves the old `dst` intact.
// What is renamed into place is on the disc first. `src` is gone afterwards on
// success. Throws std::system_error (std::filesystem_error from the copy).
void move_replacing(const std::string& src, const std::string& dst, bool force_copy = false);

}  // namespace brennic::batch
