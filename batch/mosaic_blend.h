#pragma once
// Brightness equalisation and blending of the warped panels: one gain per
// panel from the overlap medians of every pair, then a brightness plane per
// panel against the mosaic built so far, then feathered blending and a crop
// to the covered area.
#include "batch/mosaic_canvas.h"
#include "batch/mosaic_layout.h"

#include <opencv2/core.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brennic {
class ParallelFor;
namespace stacking {
using brennic::ParallelFor;
}
}  // namespace brennic

namespace brennic::batch {

struct MosaicInfo {
    int n = 0;
    std::string ref;
    std::pair<int, int> size;   // width, height of the image
    std::vector<double> gains;  // per panel, planes not included
    int pairs = 0;              // pairs in the gain system
    std::vector<double> rot;    // degrees, per panel
};

struct MosaicResult {
    cv::Mat image;
    cv::Mat covered;  // 8-bit, the image's size: 1 where a panel lies, 0 on empty ground
    MosaicInfo info;
};

// Minimum-norm least squares through an SVD; singular values below
// eps * max(rows, cols) * the largest count as zero. A: CV_64F rows x cols,
// b: rows values.
std::vector<double> lstsq_min_norm(const cv::Mat& A, const std::vector<double>& b);

// 0.25 times the median over the panels of the 90th percentile of their
// luminance inside their mask; panels with an empty mask are left out
// (NaN when every mask is empty).
double luminance_threshold(const std::vector<WarpedPanel>& panels, stacking::ParallelFor* pool = nullptr);

struct GainSolution {
    std::vector<double> gains;
    std::vector<std::pair<int, int>> used;  // pairs with a row, in order
};

// Log-gains solved from every pair's bright overlap (500 pixels or more),
// the reference pinned near 0.
GainSolution solve_gains(const std::vector<WarpedPanel>& panels, double thr, int ref,
                         stacking::ParallelFor* pool = nullptr);

// Multiplies every panel (and its luminance, once for grey) by its gain.
void apply_gains(std::vector<WarpedPanel>& panels, const std::vector<double>& gains,
                 stacking::ParallelFor* strips = nullptr);

// Plane samples (x, y, ratio of the accumulated luminance to the panel's)
// of the lit, already covered pixels more than 25 px inside the panel, in
// row-major order thinned by count / 40000; count is the overlap size and
// spans its first and last column on every row it touches (y, x0, x1).
struct PlaneSamples {
    std::int64_t count = 0;
    std::vector<cv::Vec3d> samples;
    std::vector<cv::Vec3i> spans;
};
PlaneSamples plane_samples(const cv::Mat& acc_l, const cv::Mat& acc_m, const WarpedPanel& panel, double thr);

// (a, b, c) of a x + b y + c fitted to the samples, or none for an overlap of
// 2000 pixels or fewer.
std::optional<cv::Vec3d> fit_plane(const PlaneSamples& s);

// a x + b y + c clipped to [0.5, 2], 1 outside the mask; float32.
cv::Mat plane_field(const cv::Vec3d& abc, const cv::Mat& mask);

// Lowest and highest value of a x + b y + c over the overlap of the samples,
// within [0.5, 2].
std::pair<double, double> plane_range(const cv::Vec3d& abc, const PlaneSamples& s);

// Planes in placement order against the mosaic accumulated from the
// reference; the reference itself is never changed. A plane fitted on a
// narrow overlap says little about the rest of the panel (vignetting tilts
// it), so it is held within the range it takes over its overlap and applied
// only in the share the panels placed before will have in the blend there
// (squared distance maps): where the panel alone covers, it keeps its gain.
void equalise_planes(std::vector<WarpedPanel>& panels, const std::vector<int>& order, double thr,
                     stacking::ParallelFor* strips = nullptr);

// Feathered blend (weights: squared distance maps) cropped to the pixels of
// positive weight; fails when there are none. covered, when given, receives
// those pixels in the crop (8-bit 0/1).
cv::Mat blend_panels(const std::vector<WarpedPanel>& panels, stacking::ParallelFor* strips = nullptr,
                     cv::Mat* covered = nullptr);

// The whole last stage: gains, planes, "Fundiendo las uniones", blend, crop,
// "Mosaico listo". Fails when every mask is empty.
MosaicResult equalise_and_blend(Canvas& canvas, const Placement& placement,
                                const std::vector<std::string>& names, const ProgressFn& progress,
                                int workers);

}  // namespace brennic::batch
