#pragma once
// Cubic warps split into row strips over a few threads: OpenCV runs on one
// thread in this program, and the window warps whole stacks on its own
// thread (the "before" view at every angle step, the prominence layer after
// every fine-alignment burst). Each strip is warpAffine of the same matrix moved to the strip's first row
// over the full width, so the column steps are those of the single call.
// Pure functions, safe on any thread; each call runs its own threads.
#include "geometry/types.h"

#include <opencv2/core.hpp>

#include <functional>
#include <optional>

namespace brennic::geometry {

// warpAffine(src, M, dsize, cubic, black border) computed in row strips.
cv::Mat warp_affine_strips(const cv::Mat& src, const cv::Matx23d& M, cv::Size dsize, int threads);

// output_view handed over in row strips as they are made, the fine
// rotation computed strip by strip on the threads, so a caller can
// convert each strip at once instead of keeping the whole float view:
// sink(row0, rows) with rows the output's rows from row0 on (a dense float
// image), called on the worker threads, each row once. Returns the output
// size. Without a fine angle the whole view is one strip.
ImageShape output_view_rows(const cv::Mat& img, ImageShape stack_shape, const std::optional<OrientSpec>& orient,
                            const std::optional<CropSpec>& crop, const std::optional<Disc>& disc, int threads,
                            const std::function<void(int, const cv::Mat&)>& sink);

}  // namespace brennic::geometry
