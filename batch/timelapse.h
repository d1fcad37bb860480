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
// "OpenCV no puede crear el MP4 en este equipo."; a temporary folder that is
// missing, cannot be made or is full, IoError "No se ha podido crear el vídeo
// en la carpeta temporal <folder>: <cause>". The new video is read back
// before it replaces out_path, and one holding fewer frames than written, or
// a failed move, is an IoError/UserError "No se ha podido guardar el
// timelapse: <cause>". On every failure the temporary folder is removed and
// out_path stays as it was. Frames folders of killed calls are swept first.
int make_timelapse(const std::vector<std::string>& paths, const std::string& out_path, double fps,
                   const std::optional<std::string>& center, int max_side, const TlProgressFn& progress,
                   const CancelToken& cancel);

// Puts `src` at `dst` through the one file writer (replace_file_with: the
// replaced file's permissions kept, a link of this user's written through,
// synced before the rename): a second name for `src` where both lie on one
// disc (not with `force_copy`), else a copy of its bytes alone, so a disc
// that takes no mode (FAT) takes the video. A failed copy leaves the old
// `dst` intact. `src` is gone afterwards on success. Throws
// std::system_error (WriteRefused for a file the writer will not replace).
void move_replacing(const std::string& src, const std::string& dst, bool force_copy = false);

}  // namespace brennic::batch
