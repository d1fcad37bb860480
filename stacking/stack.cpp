/*
 * Turns a ranked list of frames into one normalised image. A reference is built first and may be
 * replaced by a stack of the best frames at scale 1; the whole list is then stacked against it at
 * the output scale, cropped and normalised. An empty result from a stage is passed straight up,
 * while bad input and failures travel as exceptions. The crop comes before normalisation, so the
 * percentile is measured on the kept zone alone.
 */
#include "stacking/stack.h"

#include "core/cv_threads.h"
#include "core/numeric.h"
#include "sources/pixels.h"
#include "stacking/registration.h"
#include "stacking/stack_pass.h"
#include "stacking/worker_pool.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace brennic::stacking {

namespace {

int scaled(int v, double scale)
{
    return int(num::round_half_even(v * scale));
}

// Fits a stage's own 0 to 1 progress into its share of the whole: with lo 0.4 and span 0.6, 0.5 is
// passed on as 0.7.
ProgressFn mapped(const ProgressFn& progress, double lo, double span, const std::string& prefix)
{
    if (!progress)
        return {};
    return [progress, lo, span, prefix](double f, const std::string& t) {
        progress(lo + span * f, prefix + t);
    };
}

}  // namespace

cv::Rect crop_rect(const StackCrop& crop, double scale, cv::Size image)
{
    const int x0 = scaled(crop.ox, scale), y0 = scaled(crop.oy, scale);
    // Origin and size are rounded separately: at scale 1.5, ox 1 and w 1 give x0 2 and width 2, so
    // the zone ends at column 4 although (ox + w) * 1.5 is 3.
    const cv::Rect want(x0, y0, scaled(crop.w, scale), scaled(crop.h, scale));
    return want & cv::Rect(0, 0, image.width, image.height);
}

cv::Mat normalize_stack(const cv::Mat& img)
{
    const int cn = img.channels();
    std::vector<float> samples;
    samples.reserve(std::size_t((img.rows + 1) / 2) * std::size_t((img.cols + 1) / 2 * cn));
    for (int y = 0; y < img.rows; y += 2) {
        const float* row = img.ptr<float>(y);
        for (int x = 0; x < img.cols; x += 2)
            for (int c = 0; c < cn; ++c)
                samples.push_back(row[x * cn + c]);
    }
    const double p = samples.empty() ? 0.0 : num::percentile(std::move(samples), 99.99);
    // NaN fails every comparison: the floor holds then too.
    const float hi = float(p > 1e-6 ? p : 1e-6);
    const float top = float(STACK_HEADROOM);
    cv::Mat out(img.size(), img.type());
    const int n = img.cols * cn;
    // Pixel by pixel, so large stacks are done in row strips on all workers.
    const int rows = std::max(1, (1 << 16) / std::max(1, n));
    // Rounded up so that a short last strip is counted: 3000 colour columns give n = 9000 and 7
    // rows a strip, so 2000 rows make 286 strips.
    const int strips = (img.rows + rows - 1) / rows;
    // Below 1048576 values one worker does it all: 1000 x 1000 grey stays on one, the same size in
    // colour does not.
    ParallelFor pool(double(img.total()) * cn >= double(1 << 20) ? default_workers() : 1);
    pool.run(strips, [&](int s, int) {
        for (int y = s * rows; y < std::min(img.rows, (s + 1) * rows); ++y) {
            const float* a = img.ptr<float>(y);
            float* o = out.ptr<float>(y);
            for (int x = 0; x < n; ++x) {
                const float v = a[x] / hi;
                o[x] = v < 0.0f ? 0.0f : (v > top ? top : v);
            }
        }
    });
    return out;
}

std::optional<cv::Mat> stack_frames(const sources::FrameSource& ser, const std::vector<int>& order,
                                    const std::vector<double>& q, const StackParams& p,
                                    const ProgressFn& progress, const CancelToken& cancel)
{
    if (order.empty())
        throw std::invalid_argument("stack_frames: no frame to stack");
    const int H = ser.height, W = ser.width;
    cv::Mat win;
    // The window depends only on the frame size, so the reference and both passes share it.
    cv::createHanningWindow(win, cv::Size(W, H), CV_32F);
    CvSingleThreadGuard single_thread;

    report(progress, 0.0, "Construyendo la imagen de referencia…");
    std::optional<cv::Mat> ref = build_reference(ser, order, win, cancel, p.ref_k);
    if (!ref)
        return std::nullopt;

    double lo = 0.0, span = 1.0;
    if (p.double_ref) {
        // At least one frame, because _stack_pass throws on an empty list, and no more than there
        // are: ref_k 20 with 8 frames gives 8.
        const int k = std::max(1, std::min(int(order.size()), p.ref_k));
        const std::vector<int> best(order.begin(), order.begin() + k);
        // Scale stays 1 here whatever p.scale is, since the next pass rejects a reference that is
        // not the source's size.
        std::optional<cv::Mat> st1 =
            _stack_pass(ser, best, q, *ref, p.ap, p.max_shift, 1.0, p.normalize, p.weighted,
                        mapped(progress, 0.0, 0.4, "Referencia (2 pasadas) · "), cancel, win);
        if (!st1)
            return std::nullopt;
        // The first pass may return colour, but a reference must have one channel.
        cv::Mat g = sources::to_gray(*st1);
        ref = g.isContinuous() ? g : g.clone();
        lo = 0.4;
        span = 0.6;
    }

    std::optional<cv::Mat> stack =
        _stack_pass(ser, order, q, *ref, p.ap, p.max_shift, p.scale, p.normalize, p.weighted,
                    mapped(progress, lo, span, ""), cancel, win);
    if (!stack)
        return std::nullopt;

    if (p.crop) {
        // The zone is cloned so that it owns contiguous memory and the full stack can be released.
        const cv::Rect r = crop_rect(*p.crop, p.scale, stack->size());
        if (r.empty())
            throw std::invalid_argument("stack_frames: the crop lies outside the stack");
        *stack = (*stack)(r).clone();
    }
    return normalize_stack(*stack);
}

std::optional<cv::Mat> stack_frames(const sources::FrameSource& ser, const std::vector<int>& order,
                                    const std::vector<double>& q, int ap, double max_shift,
                                    double scale, bool normalize, bool weighted,
                                    const ProgressFn& progress, const CancelToken& cancel,
                                    int ref_k, bool double_ref,
                                    const std::optional<StackCrop>& crop)
{
    StackParams p;
    p.ap = ap;
    p.max_shift = max_shift;
    p.scale = scale;
    p.normalize = normalize;
    p.weighted = weighted;
    p.ref_k = ref_k;
    p.double_ref = double_ref;
    p.crop = crop;
    return stack_frames(ser, order, q, p, progress, cancel);
}

}  // namespace brennic::stacking
