/*
 * Turns dark and flat masters into a per-pixel offset and gain and applies them to frames. `apply`
 * asks `_prepared` for the pair that fits the frame's shape; on a cache miss `prepare` adapts the
 * masters, subtracts the flat-dark from the flat and normalises the result group by group. `check`
 * runs the same adaptation in advance, so a misfit can be reported as a sentence instead of an
 * exception from `apply`.
 */
#include "sources/calibration.h"

#include "core/errors.h"
#include "core/numeric.h"
#include "core/text.h"
#include "sources/formats.h"
#include "sources/frame_source.h"
#include "sources/pixels.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <vector>

namespace brennic::sources {

namespace {

std::string size_text(int w, int h, int fw, int fh)
{
    return "tamaño " + std::to_string(w) + "×" + std::to_string(h) + " en lugar de " +
           std::to_string(fw) + "×" + std::to_string(fh);
}

// A float32 input comes back as a header on the same pixels, so the result must not be written to:
// it may be a master.
cv::Mat as_float(const cv::Mat& m)
{
    if (m.empty() || m.depth() == CV_32F)
        return m;
    cv::Mat out;
    m.convertTo(out, CV_32F);
    return out;
}

// Visits one normalisation group of a dense float32 flat: channel `c` of the
// positions (y0 + k*sy, x0 + l*sx).
template <typename Fn>
void for_group(cv::Mat& flat, int c, int y0, int sy, int x0, int sx, Fn&& fn)
{
    const int ch = flat.channels();
    for (int y = y0; y < flat.rows; y += sy) {
        float* p = flat.ptr<float>(y);
        for (int x = x0; x < flat.cols; x += sx)
            fn(p[x * ch + c]);
    }
}

// Turns the flat values of one group into gains, in place.
void normalise_group(cv::Mat& flat, int c, int y0, int sy, int x0, int sx)
{
    // The small floor makes an all-zero group fall through: the cut becomes 1e-7, no value exceeds
    // it and `bright` stays empty. NaN fails the comparison and never becomes the top.
    float top = 1e-6f;
    for_group(flat, c, y0, sy, x0, sx, [&](float v) {
        if (v > top)
            top = v;
    });
    // Keeps dark areas from pulling the median down: with a top of 0.8, only values above 0.08
    // count.
    const double cut = 0.1 * static_cast<double>(top);
    std::vector<float> bright;
    for_group(flat, c, y0, sy, x0, sx, [&](float v) {
        if (static_cast<double>(v) > cut)
            bright.push_back(v);
    });
    if (bright.empty()) {
        // The median is undefined: the group is left uncorrected.
        for_group(flat, c, y0, sy, x0, sx, [](float& v) { v = 1.0f; });
        return;
    }
    const float ref = static_cast<float>(num::median(std::move(bright)));
    const float denom = ref > 1e-6f ? ref : 1e-6f;
    for_group(flat, c, y0, sy, x0, sx, [&](float& v) {
        const float n = v / denom;
        // With a reference of 0.5, a value of 0.25 gives n = 0.5 and gain 2. A value of 0.05 gives
        // n = 0.1, raised to 0.2, so gain 5; 0.02 gives n = 0.04 and keeps gain 1.
        if (n > 0.05f) {
            const float cl = n < 0.2f ? 0.2f : (n > 5.0f ? 5.0f : n);
            v = 1.0f / cl;
        } else {
            // Also NaN: a position too dark to measure keeps gain 1.
            v = 1.0f;
        }
    });
}

}  // namespace

Calibration::Calibration(cv::Mat dark_, cv::Mat flat_, cv::Mat flatdark_, bool bayer_)
    : dark(std::move(dark_)), flat(std::move(flat_)), flatdark(std::move(flatdark_)), bayer(bayer_)
{
}

bool Calibration::active() const { return !dark.empty() || !flat.empty(); }

// The size is compared before the channels, so only a different height or width throws. The result
// may share the master's pixels and is to be treated as read-only.
cv::Mat Calibration::_adapt(const cv::Mat& a, const FrameShape& shape)
{
    if (a.empty())
        return {};
    const FrameShape as = shape_of(a);
    if (as == shape)
        return a;
    if (as.height != shape.height || as.width != shape.width)
        throw SizeError(size_text(as.width, as.height, shape.width, shape.height));
    if (shape.three_d() && !as.three_d()) {
        cv::Mat out;
        cv::merge(std::vector<cv::Mat>{a, a, a}, out);
        return out;
    }
    if (!shape.three_d() && as.three_d())
        return to_gray(a);
    return a;
}

std::string Calibration::check(const FrameShape& shape) const
{
    // Must follow the order of CAL_KINDS, because the index picks both the master and its name;
    // `describe` depends on the same pairing. The flat-dark is checked even without a flat,
    // although `prepare` would then ignore it.
    const cv::Mat* members[] = {&dark, &flat, &flatdark};
    for (std::size_t k = 0; k < CAL_KINDS.size(); ++k) {
        try {
            (void)_adapt(*members[k], shape);
        } catch (const SizeError& e) {
            return "El " + to_lower_ascii(CAL_NAMES.at(CAL_KINDS[k])) + " no coincide con el vídeo: " +
                   e.what() + ". Debe tener la misma resolución, ROI y binning.";
        }
    }
    return {};
}

std::string Calibration::describe() const
{
    const cv::Mat* members[] = {&dark, &flat, &flatdark};
    std::string out;
    for (std::size_t k = 0; k < CAL_KINDS.size(); ++k) {
        if (members[k]->empty())
            continue;
        if (!out.empty())
            out += " + ";
        out += to_lower_ascii(CAL_NAMES.at(CAL_KINDS[k]));
    }
    return out.empty() ? "nada" : out;
}

std::shared_ptr<const Calibration::Prepared> Calibration::_prepared(const FrameShape& shape) const
{
    {
        std::lock_guard lock(cache_mutex_);
        const auto it = cache_.find(shape);
        if (it != cache_.end())
            return it->second;
    }
    // If this throws, nothing is cached, and the next frame of that shape fails in the same way.
    auto pair = prepare(shape);
    std::lock_guard lock(cache_mutex_);
    cache_[shape] = pair;
    return pair;
}

std::shared_ptr<const Calibration::Prepared> Calibration::prepare(const FrameShape& shape) const
{
    auto out = std::make_shared<Prepared>();
    out->dark = as_float(_adapt(dark, shape));
    if (flat.empty())
        return out;

    cv::Mat fl;  // a new array: convertTo into an empty Mat never shares the master
    _adapt(flat, shape).convertTo(fl, CV_32F);
    const cv::Mat fd = as_float(_adapt(flatdark, shape));
    // Writing in place is fine because `fl` is a private copy. Differences at or below zero end up
    // with gain 1 in the normalisation.
    if (!fd.empty())
        cv::subtract(fl, fd, fl);
    // Skipped for a mosaic, where neighbouring pixels lie under different colour filters and a
    // blur would mix them.
    if (!bayer)
        cv::GaussianBlur(fl, fl, cv::Size(0, 0), 0.6, 0.6);

    // Each of the four positions in the 2×2 pattern is scaled by its own median, so the colour of
    // the flat's light does not tint the frame. For dy = 0, dx = 1 the group is rows 0, 2, 4… and
    // columns 1, 3, 5…
    if (bayer && fl.channels() == 1) {
        for (int dy = 0; dy < 2; ++dy)
            for (int dx = 0; dx < 2; ++dx)
                normalise_group(fl, 0, dy, 2, dx, 2);
    } else if (fl.channels() == 3) {
        for (int c = 0; c < 3; ++c)
            normalise_group(fl, c, 0, 1, 0, 1);
    } else {
        for (int c = 0; c < fl.channels(); ++c)
            normalise_group(fl, c, 0, 1, 0, 1);
    }
    out->gain = fl;
    return out;
}

cv::Mat Calibration::apply(const cv::Mat& f) const
{
    const auto pair = _prepared(shape_of(f));
    cv::Mat out;
    // The clone keeps the caller's frame unchanged. The conversion applies no scale factor, so
    // sample values keep their size.
    if (f.depth() == CV_32F)
        out = f.clone();
    else
        f.convertTo(out, CV_32F);
    const cv::Mat& d = pair->dark;
    const cv::Mat& g = pair->gain;
    // Counts samples, not pixels; one index serves all three images because the pair was adapted
    // to the frame's channel count.
    const int n = out.cols * out.channels();
    for (int y = 0; y < out.rows; ++y) {
        float* o = out.ptr<float>(y);
        const float* dp = d.empty() ? nullptr : d.ptr<float>(y);
        const float* gp = g.empty() ? nullptr : g.ptr<float>(y);
        for (int x = 0; x < n; ++x) {
            float v = o[x];
            if (dp)
                v -= dp[x];
            if (gp)
                v *= gp[x];
            // Clipping comes last, so the gain acts on the unclipped difference: 0.6 with dark 0.1
            // and gain 2 gives 1.0, while 0.05 gives -0.1 and is stored as 0.
            o[x] = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
        }
    }
    return out;
}

FrameShape source_raw_shape(const FrameSource& src)
{
    // Tested before `is_color`, because a raw mosaic has one channel whatever that flag says.
    if (src.is_bayer())
        return {src.height, src.width, 1};
    return {src.height, src.width, src.is_color ? 3 : 1};
}

}  // namespace brennic::sources
