/*
 * Computes a complete stack with straightforward serial loops, from choosing a reference to the
 * final normalisation. plain_stack_frames drives it: plain_reference averages the leading frames,
 * and plain_stack_pass then aligns, resamples and accumulates each frame against that reference.
 * Within a pass, plain_phase_corr gives the global shift and plain_measure the remaining local
 * shifts at the alignment points. The chosen Correlator is handed down through all of these, so
 * one run uses a single correlation routine throughout.
 */
#include "plain_stack.h"

#include "sources/pixels.h"
#include "stacking/output_geometry.h"
#include "stacking/stack_pass.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <tuple>

namespace brennic::stacking::test {

namespace {

cv::Mat gray_f32(const cv::Mat& frame)
{
    cv::Mat g = sources::to_gray(frame), f;
    g.convertTo(f, CV_32F);
    return f;
}

// Repeats v in every row, giving the x coordinate map for cv::remap; columns_of builds the
// matching y map, where each row holds one value.
cv::Mat rows_of(const std::vector<float>& v, int rows)
{
    cv::Mat m(rows, int(v.size()), CV_32F);
    for (int y = 0; y < rows; ++y)
        std::copy(v.begin(), v.end(), m.ptr<float>(y));
    return m;
}

cv::Mat columns_of(const std::vector<float>& v, int cols)
{
    cv::Mat m(int(v.size()), cols, CV_32F);
    for (int y = 0; y < m.rows; ++y) {
        float* row = m.ptr<float>(y);
        std::fill(row, row + cols, v[std::size_t(y)]);
    }
    return m;
}

// On entry dst holds the interpolated local shift, on return the absolute sampling position: base
// 10, local 0.5 and global 2 give 12.5. The grouping of the float sum matters for the last bit, so
// reordering it can change results.
void add_maps(const cv::Mat& base, cv::Mat& dst, float d)
{
    for (int y = 0; y < dst.rows; ++y) {
        const float* b = base.ptr<float>(y);
        float* o = dst.ptr<float>(y);
        for (int x = 0; x < dst.cols; ++x)
            o[x] = (b[x] + o[x]) + d;
    }
}

cv::Mat offset_map(const cv::Mat& base, float d)
{
    cv::Mat out(base.size(), CV_32F);
    for (int y = 0; y < base.rows; ++y) {
        const float* b = base.ptr<float>(y);
        float* o = out.ptr<float>(y);
        for (int x = 0; x < base.cols; ++x)
            o[x] = b[x] + d;
    }
    return out;
}

// Also works in place: create() keeps the buffer when size and type already match, and each
// element is read before it is written. Expects float data with any number of channels.
void scale_into(const cv::Mat& m, cv::Mat& dst, float f)
{
    dst.create(m.size(), m.type());
    const int n = m.cols * m.channels();
    for (int y = 0; y < m.rows; ++y) {
        const float* a = m.ptr<float>(y);
        float* o = dst.ptr<float>(y);
        for (int x = 0; x < n; ++x)
            o[x] = a[x] * f;
    }
}

}  // namespace

PhaseCorrResult plain_phase_corr(const cv::Mat& a, const cv::Mat& b, const cv::Mat& win, Correlator corr)
{
    cv::Mat ca, cb;
    a.convertTo(ca, CV_32F);
    b.convertTo(cb, CV_32F);
    if (corr == Correlator::Library)
        return phase_corr(ca, cb, win);
    PhaseCorrResult r;
    r.shift = cv::phaseCorrelate(ca, cb, win.empty() ? win : win.clone(), &r.response);
    return r;
}

// Correlates each reference patch with the same area of the globally aligned frame. A point counts
// only if its response is high enough and both shift components stay within max_shift; rejected
// points keep shift 0 and mask 0, which _regularize receives along with the shifts.
std::pair<cv::Mat, cv::Mat> plain_measure(const APGrid& grid, const cv::Mat& aligned, Correlator corr,
                                          cv::Mat* mask)
{
    const auto [ny, nx] = grid.shape();
    // The clones are needed because copying a cv::Mat shares its pixels; without them dx, dy and m
    // would overwrite each other.
    cv::Mat dx = cv::Mat::zeros(ny, nx, CV_32F), dy = dx.clone(), m = dx.clone();
    int accepted = 0;
    for (std::size_t k = 0; k < grid.pos.size(); ++k) {
        const APGrid::Point& p = grid.pos[k];
        const cv::Mat fp = aligned(cv::Rect(p.x0, p.y0, grid.ap, grid.ap)).clone();
        const PhaseCorrResult pc = plain_phase_corr(grid.patches[k], fp, grid.hann, corr);
        if (pc.response >= AP_MIN_RESPONSE && std::abs(pc.shift.x) <= grid.max_shift
            && std::abs(pc.shift.y) <= grid.max_shift) {
            dx.at<float>(p.iy, p.ix) = float(pc.shift.x);
            dy.at<float>(p.iy, p.ix) = float(pc.shift.y);
            m.at<float>(p.iy, p.ix) = 1.0f;
            ++accepted;
        }
    }
    // Written before the early return, so the caller sees which points were accepted even when
    // they are too few to use.
    if (mask)
        m.convertTo(*mask, CV_8U);
    // With one or two accepted points the local field is dropped entirely and fresh zeros leave
    // only the global shift.
    if (accepted < 3)
        return {cv::Mat::zeros(ny, nx, CV_32F), cv::Mat::zeros(ny, nx, CV_32F)};
    return {APGrid::_regularize(dx, m), APGrid::_regularize(dy, m)};
}

// Averages the first k frames of best_idx, which must not be empty. k is limited to 1..size, so
// asking for 5 out of 3 frames uses 3.
cv::Mat plain_reference(const sources::FrameSource& ser, const std::vector<int>& best_idx,
                        const cv::Mat& win, int k, Correlator corr)
{
    k = std::max(1, std::min(int(best_idx.size()), k));
    const cv::Mat anchor = gray_f32(ser.get_frame(best_idx[0]));
    // Summing happens in a copy because every later frame is still correlated with the untouched
    // anchor, not with the growing sum.
    cv::Mat acc = anchor.clone();
    for (int j = 1; j < k; ++j) {
        const cv::Mat g = gray_f32(ser.get_frame(best_idx[std::size_t(j)]));
        const PhaseCorrResult pc = plain_phase_corr(anchor, g, win, corr);
        acc += shift_image(g, pc.shift.x, pc.shift.y);
    }
    const float fk = float(k);
    for (int y = 0; y < acc.rows; ++y) {
        float* row = acc.ptr<float>(y);
        for (int x = 0; x < acc.cols; ++x)
            row[x] /= fk;
    }
    return acc;
}

// Returns the weighted mean of the frames in order, on the output grid. Each output pixel samples
// its frame at its own position plus the global shift plus, with a grid, the local shift. The
// weights must not sum to zero, as the total is divided by that sum at the end.
cv::Mat plain_stack_pass(const sources::FrameSource& ser, const std::vector<int>& order,
                         const std::vector<double>& q, const cv::Mat& ref, int ap, double max_shift,
                         double scale, bool normalize, bool weighted, const cv::Mat& win,
                         std::vector<PlainFrame>* frames, Correlator corr)
{
    const int H = ser.height, W = ser.width;
    const double ref_mean = cv::mean(ref)[0];
    std::unique_ptr<APGrid> grid;
    if (ap > 0) {
        grid = std::make_unique<APGrid>(ref, ap, max_shift);
        // Fewer than three points could never pass the minimum in plain_measure, so the pass falls
        // back to global shifts. This has to be settled before the geometry is built, which takes
        // the grid or null.
        if (grid->pos.size() < 3)
            grid.reset();
    }
    const OutputGeometry geo(W, H, scale, grid.get());
    const cv::Mat X = rows_of(geo.xs, geo.Ho), Y = columns_of(geo.ys, geo.Wo);
    cv::Mat fxmap, fymap;
    if (grid) {
        fxmap = rows_of(geo.fx, geo.Ho);
        fymap = columns_of(geo.fy, geo.Wo);
    }
    const double maxg = MAX_GLOBAL_SHIFT_FRAC * std::min(H, W);
    const std::vector<double> weights = frame_weights(order, q, weighted);
    cv::Mat acc = cv::Mat::zeros(geo.Ho, geo.Wo, ser.is_color ? CV_32FC3 : CV_32F);
    double wsum = 0.0;
    for (std::size_t j = 0; j < order.size(); ++j) {
        cv::Mat fr;
        ser.get_frame(order[j]).convertTo(fr, CV_32F);
        const cv::Mat g = sources::to_gray(fr);
        const cv::Point2d s = plain_phase_corr(ref, g, win, corr).shift;
        // The global shift is limited per axis to a fraction of the shorter frame side, so a
        // failed correlation cannot throw a frame arbitrarily far.
        const double dx = std::min(std::max(s.x, -maxg), maxg);
        const double dy = std::min(std::max(s.y, -maxg), maxg);
        cv::Mat mx, my, fdx, fdy, accepted;
        if (grid) {
            // The frame is shifted globally before measuring, so the points see only the remainder
            // and the two shifts can be added.
            std::tie(fdx, fdy) = plain_measure(*grid, shift_image(g, dx, dy), corr, &accepted);
            // Enlarges the coarse ny x nx field to output size; pixels beyond the outermost points
            // take the nearest edge value.
            cv::remap(fdx, mx, fxmap, fymap, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
            cv::remap(fdy, my, fxmap, fymap, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
            add_maps(X, mx, float(dx));
            add_maps(Y, my, float(dy));
        } else {
            mx = offset_map(X, float(dx));
            my = offset_map(Y, float(dy));
        }
        if (frames)
            frames->push_back({{dx, dy}, fdx, fdy, accepted});
        cv::Mat src = fr;
        if (normalize)
            scale_into(fr, src, float(ref_mean / std::max(cv::mean(g)[0], 1e-6)));
        cv::Mat out;
        // Samples the unshifted frame through the combined map, so the stacked pixels are
        // interpolated only once.
        cv::remap(src, out, mx, my, cv::INTER_CUBIC, cv::BORDER_REPLICATE);
        scale_into(out, out, float(weights[j]));
        const int n = acc.cols * acc.channels();
        for (int y = 0; y < acc.rows; ++y) {
            float* a = acc.ptr<float>(y);
            const float* b = out.ptr<float>(y);
            for (int x = 0; x < n; ++x)
                a[x] += b[x];
        }
        wsum += weights[j];
    }
    const float fw = float(wsum);
    const int m = acc.cols * acc.channels();
    for (int y = 0; y < acc.rows; ++y) {
        float* a = acc.ptr<float>(y);
        for (int x = 0; x < m; ++x)
            a[x] /= fw;
    }
    return acc;
}

// order must list the best frames first, since the reference is built from its leading ref_k
// entries.
cv::Mat plain_stack_frames(const sources::FrameSource& ser, const std::vector<int>& order,
                           const std::vector<double>& q, const StackParams& p, Correlator corr)
{
    cv::Mat win;
    cv::createHanningWindow(win, cv::Size(ser.width, ser.height), CV_32F);
    cv::Mat ref = plain_reference(ser, order, win, p.ref_k, corr);
    if (p.double_ref) {
        const int k = std::max(1, std::min(int(order.size()), p.ref_k));
        const std::vector<int> best(order.begin(), order.begin() + k);
        // The preliminary pass runs at scale 1.0 because its result becomes the new reference and
        // must match the frames and the window in size.
        const cv::Mat st1 = plain_stack_pass(ser, best, q, ref, p.ap, p.max_shift, 1.0, p.normalize,
                                             p.weighted, win, nullptr, corr);
        ref = sources::to_gray(st1).clone();
    }
    cv::Mat stack = plain_stack_pass(ser, order, q, ref, p.ap, p.max_shift, p.scale, p.normalize,
                                     p.weighted, win, nullptr, corr);
    // Cropping precedes normalize_stack, so only the kept area influences the normalisation.
    if (p.crop)
        stack = stack(crop_rect(*p.crop, p.scale, stack.size())).clone();
    return normalize_stack(stack);
}

}  // namespace brennic::stacking::test
