// One recording turned into a stack and its processing parameters, with the
// frozen settings of the template and no widget.
#include "batch/batch_engine.h"

#include "core/cv_threads.h"
#include "core/errors.h"
#include "core/numeric.h"
#include "geometry/disc_fit.h"
#include "processing/pipeline.h"
#include "sources/calibration.h"
#include "sources/open_source.h"
#include "sources/pixels.h"
#include "stacking/bad_frames.h"
#include "stacking/quality.h"
#include "stacking/region.h"
#include "stacking/stack.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <stdexcept>

namespace brennic::batch {

namespace {

// A map holding only empty images counts as no calibration.
bool has_master(const std::optional<CalibMasters>& calib)
{
    if (!calib)
        return false;
    return std::any_of(calib->begin(), calib->end(), [](const auto& kv) { return !kv.second.empty(); });
}

cv::Mat master(const CalibMasters& calib, const char* kind)
{
    const auto it = calib.find(kind);
    return it == calib.end() ? cv::Mat() : it->second;
}

void attach_calibration(sources::FrameSource& src, const CalibMasters& calib)
{
    // The check against the raw frame shape comes before set_calib, so masters that do not fit
    // stop the recording before a frame is graded.
    auto cal = std::make_shared<const sources::Calibration>(master(calib, "dark"), master(calib, "flat"),
                                                            master(calib, "flatdark"), src.is_bayer());
    const std::string why = cal->check(sources::source_raw_shape(src));
    if (!why.empty())
        throw UserError(why);
    src.set_calib(std::move(cal));
}

int round_int(double v) { return static_cast<int>(num::round_half_even(v)); }

// A failed fit is no disc, never an error of the pipeline.
std::optional<geometry::Disc> find_disc(const sources::FrameSource& src, const cv::Mat& stack, bool zone_run,
                                        int best, const stacking::RegionRect& roi, double zone_scale)
{
    try {
        if (!zone_run)
            return geometry::fit_disc_checked(stack, 0.3);
        // A zone stack shows only part of the picture, so the disc is fitted on the best full
        // frame and then carried over with the zone's rectangle and scale.
        const auto frame_disc = geometry::fit_disc_checked(sources::to_gray(src.get_frame(best)), 0.3);
        return geometry::zone_disc_for_stack(stack, frame_disc, geometry::RegionRect{roi.x0, roi.y0, roi.x1, roi.y1},
                                             zone_scale);
    } catch (...) {
        return std::nullopt;
    }
}

// A header date that is no date leaves the time unknown: the image is then
// stamped with its stem rather than lost.
std::optional<geometry::Instant> observation_instant(const sources::FrameSource& src)
{
    // Only invalid_argument is taken as a bad date; other exceptions pass through.
    try {
        return geometry::ser_datetime(src);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<stacking::RegionRect> batch_region(const std::optional<std::array<double, 4>>& roi_rel, int W, int H)
{
    if (!roi_rel)
        return std::nullopt;
    // Fractions of the frame as left, top, right, bottom: 0.25 of a width of 1000 gives x = 250.
    const auto& [a, b, c, d] = *roi_rel;
    return stacking::RegionRect{round_int(a * W), round_int(b * H), round_int(c * W), round_int(d * H)};
}

int batch_keep_count(int n, double pct)
{
    const double k = num::round_half_even(n * pct / 100.0);
    // Limited to n while still a double, then raised to at least 1: of 200 frames 25 % keeps 50, 0
    // % keeps 1 and 150 % keeps 200.
    return std::max(1, static_cast<int>(std::min<double>(n, k)));
}

std::pair<std::vector<double>, std::vector<int>> batch_selection(const std::vector<double>& q, std::vector<bool> bad,
                                                                 int k)
{
    // With every frame flagged the flags are dropped, as otherwise the order would be empty and
    // the caller's order.front() invalid. bad must be as long as q.
    if (std::all_of(bad.begin(), bad.end(), [](bool b) { return b; }))
        bad.assign(bad.size(), false);
    std::vector<double> scores = q;
    for (std::size_t i = 0; i < scores.size(); ++i)
        if (bad[i])
            scores[i] = 0.0;
    std::vector<int> order(scores.size());
    std::iota(order.begin(), order.end(), 0);
    // Stable, so equal scores stay in recording order. With q = 3, 9, 5, 9, frame 2 bad and k = 2,
    // the order is 1, 3, 0, 2, then 1, 3, 0 without the bad frame, and finally 1, 3.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return -scores[a] < -scores[b]; });
    // Must precede the cut to k, or a bad frame could take a good one's place when scores are low.
    std::erase_if(order, [&](int i) { return bad[i]; });
    if (static_cast<int>(order.size()) > k)
        order.resize(k);
    return {std::move(scores), std::move(order)};
}

// Opens, calibrates, grades, selects, stacks and looks for the disc, in that order, since each
// step uses the one before. An empty result from grading or stacking ends the run with nullopt.
std::optional<PreparedStack> batch_prepare_stack(const std::string& path, const BatchConfig& cfg,
                                                 const ProgressFn& progress, const CancelToken& cancel)
{
    const std::unique_ptr<sources::FrameSource> src = sources::open_source(path);
    const int W = src->width;
    const int H = src->height;
    // Attached before the first frame is graded, so that grading and stacking work on the same
    // source.
    if (has_master(cfg.calib))
        attach_calibration(*src, *cfg.calib);
    const auto roi = batch_region(cfg.roi_rel, W, H);

    std::optional<stacking::FrameScores> scores;
    {
        // The pool grades the frames; OpenCV itself stays on one thread.
        CvSingleThreadGuard one_thread;
        scores = stacking::compute_qualities(
            *src, roi, cfg.method,
            [&](double f, const std::string& t) { report(progress, PIPE_QUALITY_END * f, "Calidad · " + t); },
            cancel);
    }
    if (!scores)
        return std::nullopt;

    const int n = static_cast<int>(scores->q.size());
    std::vector<bool> bad = cfg.auto_bad ? stacking::detect_bad_frames(scores->q, scores->hf)
                                         : std::vector<bool>(scores->q.size(), false);
    // The count comes from all n frames, not just the good ones: 50 % of 100 frames with 60 bad
    // asks for 50 and gets 40.
    auto [q, order] = batch_selection(scores->q, std::move(bad), batch_keep_count(n, cfg.pct));

    // A region without the zone flag still steers the grading, but the whole frame is stacked.
    const bool zone_run = cfg.zone && roi.has_value();
    // Declared after src and therefore destroyed before it, as the region source is built on *src.
    std::unique_ptr<stacking::RegionSer> region_src;
    stacking::StackParams sp;
    sp.ap = cfg.ap;
    sp.max_shift = cfg.max_shift;
    sp.scale = cfg.scale;
    sp.normalize = cfg.norm;
    sp.weighted = cfg.weighted;
    sp.ref_k = cfg.ref_k;
    sp.double_ref = cfg.double_ref;
    if (zone_run) {
        // box and crop come from the same padding and belong together: the stacker reads the
        // padded box and gets the matching crop.
        const stacking::PaddedRegion pr = stacking::padded_region(*roi, W, H);
        region_src = std::make_unique<stacking::RegionSer>(*src, pr.box);
        sp.scale = cfg.zone_scale;
        sp.crop = pr.crop;
    }
    const sources::FrameSource& stack_src = region_src ? *region_src : *src;
    auto stack = stacking::stack_frames(
        stack_src, order, q, sp,
        [&](double f, const std::string& t) {
            // Stacking continues the progress bar where grading stopped, at PIPE_QUALITY_END.
            report(progress, PIPE_QUALITY_END + PIPE_STACK_SPAN * f, "Apilado · " + t);
        },
        cancel);
    if (!stack)
        return std::nullopt;

    // order.front() is the best-scored frame kept. The default rectangle appears only without a
    // region, when zone_run is false and find_disc does not read it.
    const auto disc = find_disc(*src, *stack, zone_run, order.front(), roi.value_or(stacking::RegionRect{}),
                                cfg.zone_scale);
    // The parameters are copied from the shared template, so the changes below concern this
    // recording alone.
    PreparedStack out{*stack, cfg.params, observation_instant(*src)};
    if (!disc)
        for (const auto key : processing::NO_DISC_ZERO_KEYS)
            out.params.set(key, 0.0);
    // Set even when no disc was found, so that a disc held by the template cannot carry over to
    // this recording; prom is emptied likewise.
    out.params.disc = disc;
    out.params.prom = cv::Mat();
    return out;
}

std::optional<BatchItem> batch_process_ser(const std::string& path, const BatchConfig& cfg,
                                           const ProgressFn& progress, const CancelToken& cancel)
{
    // Cancelling acts up to the end of the stack; the token is not passed to process_image, which
    // runs to its end.
    auto prepared = batch_prepare_stack(path, cfg, progress, cancel);
    if (!prepared)
        return std::nullopt;
    report(progress, PIPE_PROCESS, "Procesado…");
    cv::Mat image = processing::process_image(prepared->stack, prepared->params, cfg.lut);
    // The stack is moved out only now, after process_image has read it.
    return BatchItem{std::move(prepared->stack), std::move(image), prepared->time};
}

}  // namespace brennic::batch
