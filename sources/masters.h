#pragma once
// Calibration masters (dark, flat, flat-dark): built from a recording or an
// image folder with outlier rejection, saved as 32-bit float TIFF, loaded
// back from any still image the readers accept. The kind is not part of a
// master; all three are handled alike.
#include "core/progress.h"
#include "sources/formats.h"
#include "sources/frame_source.h"

#include <opencv2/core.hpp>

#include <optional>
#include <string>
#include <vector>

namespace brennic::sources {

// Indices of the frames a master averages: k = min(n, max_frames) spread
// evenly over 0 .. n - 1, first and last included.
std::vector<int> master_frame_indices(int n_frames, int max_frames);

// Per-pixel mean of the selected raw frames (get_raw_frame: uncalibrated, the
// Bayer mosaic kept); with five frames or more, the mean of the values within
// three standard deviations. Float32 of the frames' shape; empty when
// cancelled. Frame-read failures pass through.
std::optional<cv::Mat> build_master(const FrameSource& src, const ProgressFn& progress = {},
                                    const CancelToken& cancel = {}, int max_frames = CAL_MAX_FRAMES);

// Contiguous float32 through read_image_float, no further scaling.
cv::Mat load_master_file(const std::string& path);

// The name save_master_file writes under: `path` when it ends in ".tif" or
// ".tiff" (any case), else `path` + ".tif". UserError for FITS names.
std::string master_file_name(const std::string& path);

// 32-bit float TIFF, values unscaled, written to a temporary and renamed over
// the target. "Guarda el master como TIFF." for FITS names (nothing
// written), "No se ha podido codificar la imagen." when the encoder refuses.
void save_master_file(const std::string& path, const cv::Mat& arr);

}  // namespace brennic::sources
