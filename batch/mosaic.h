#pragma once
// The mosaic builder: overlapping panels of one observation stitched into
// one image. Panels are registered pairwise on their chromospheric detail,
// placed around a reference panel, warped onto one canvas, evened out in
// brightness (a gain per panel, then a plane) and blended with feathered
// seams.
//
// Threading: one call owns all its data. Per-panel feature searches, per-pair
// registrations and per-panel warps run on the worker pool with OpenCV at one
// thread; progress is reported on the calling thread, in order, and the
// result is the same for any worker count.
#include "batch/mosaic_blend.h"
#include "batch/mosaic_canvas.h"
#include "batch/mosaic_layout.h"
#include "batch/mosaic_register.h"
#include "core/progress.h"
#include "stacking/worker_pool.h"

#include <opencv2/core.hpp>

#include <optional>
#include <string>
#include <vector>

namespace brennic::batch {

// The first stage: panels made uniform (all colour, or all grey), their
// features and registrations, the reference and the placement.
struct MosaicLayout {
    std::vector<cv::Mat> tiles;
    std::vector<cv::Mat> grays;
    std::vector<std::string> names;
    bool color = false;
    double sc = 1.0;
    PairMap pairs;
    Placement placement;
};

// Fails with "Hacen falta al menos dos paneles." before anything else, and
// names the panels that cannot be placed; empty when cancelled.
std::optional<MosaicLayout> mosaic_layout(const std::vector<cv::Mat>& tiles,
                                          const std::vector<std::string>& names, const ProgressFn& progress,
                                          const CancelToken& cancel, int workers);

// tiles: float32 grey (H x W) or BGR (H x W x 3) panels, at least two; names:
// one per panel, or empty for "panel 1", "panel 2", .... The mosaic is colour
// only when every panel is; empty when cancelled. Failures are UserErrors
// with the sentence to show (SizeError for a canvas too large).
std::optional<MosaicResult> build_mosaic(const std::vector<cv::Mat>& tiles,
                                         const std::vector<std::string>& names, const ProgressFn& progress,
                                         const CancelToken& cancel,
                                         int workers = stacking::default_workers());

}  // namespace brennic::batch
