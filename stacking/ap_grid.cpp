/*
 * Lays overlapping square patches over a reference image and measures how far each has moved in
 * another frame. The constructor fixes the cell positions, keeps the cells with enough contrast
 * and prepares one correlator for each. measure and measure_shifted both end in measure_rows,
 * which correlates the kept patches, drops doubtful results and lets _regularize turn the rest
 * into a full field. The row-major order of pos is shared by patches and correlators, and the
 * row-by-row shifting depends on it.
 */
#include "stacking/ap_grid.h"

#include "core/numeric.h"
#include "stacking/registration.h"
#include "stacking/worker_pool.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace brennic::stacking {

namespace {

// Rounds up, so the spacing does not exceed step once positions are spread evenly. For side 650,
// ap 64, step 32: 586 / 32 = 18.3, up to 19, plus 1 gives 20 positions. The minimum of 2 also
// covers a side smaller than the patch.
int grid_count(int side, int ap, int step)
{
    double cells = std::ceil(double(side - ap) / double(step)) + 1.0;
    return std::max(2, int(cells));
}

// Samples every second row and column, about a quarter of the pixels, which is cheaper and enough
// for a brightness level.
double contrast_percentile(const cv::Mat& ref)
{
    std::vector<float> samples;
    samples.reserve(std::size_t((ref.rows + 1) / 2) * std::size_t((ref.cols + 1) / 2));
    for (int y = 0; y < ref.rows; y += 2) {
        const float* row = ref.ptr<float>(y);
        for (int x = 0; x < ref.cols; x += 2)
            samples.push_back(row[x]);
    }
    return num::percentile(std::move(samples), 99.5);
}

double patch_std(const cv::Mat& patch)
{
    cv::Scalar mean, sd;
    cv::meanStdDev(patch, mean, sd);
    return sd[0];
}

}  // namespace

// For n = 3 and last = 5 the values 0, 2.5, 5 become 0, 2, 5.
std::vector<int> grid_positions(int n, int last)
{
    std::vector<double> v = num::linspace(0.0, double(last), n);
    std::vector<int> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        out[i] = int(num::round_half_even(v[i]));
    return out;
}

APGrid::APGrid(const cv::Mat& ref_in, int ap_in, double max_shift_in)
    : ap(ap_in), max_shift(max_shift_in)
{
    if (ref_in.dims != 2 || ref_in.channels() != 1)
        throw std::invalid_argument("APGrid: a grey reference is required");
    if (ap < 1)
        throw std::invalid_argument("APGrid: the patch side must be positive");
    // Shares the caller's pixels if they are already float; otherwise convertTo gives ref its own
    // buffer.
    cv::Mat ref = ref_in;
    if (ref.type() != CV_32F)
        ref_in.convertTo(ref, CV_32F);

    const int H = ref.rows, W = ref.cols;
    // Neighbouring patches overlap by about half: ap 64 gives step 32. Small patches keep a step
    // of 8.
    const int step = std::max(8, ap / 2);
    const int nx = grid_count(W, ap, step);
    const int ny = grid_count(H, ap, step);
    const bool fits = W >= ap && H >= ap;
    // A reference smaller than a patch gets a grid without points; its
    // positions are pinned at 0 so that nothing derived from them leaves it.
    x0s = grid_positions(nx, std::max(0, W - ap));
    y0s = grid_positions(ny, std::max(0, H - ap));
    cx.resize(x0s.size());
    cy.resize(y0s.size());
    for (std::size_t i = 0; i < x0s.size(); ++i)
        cx[i] = x0s[i] + (ap - 1) / 2.0;
    for (std::size_t i = 0; i < y0s.size(); ++i)
        cy[i] = y0s[i] + (ap - 1) / 2.0;
    cv::createHanningWindow(hann, cv::Size(ap, ap), CV_32F);
    // The positions, centres and window are already set, so shape() works and measure returns zero
    // fields of that shape.
    if (!fits)
        return;

    // The limit follows the reference's brightness: a percentile of 0.8 asks for a deviation above
    // 0.008. In an all-black reference both are 0, and the strict comparison keeps nothing.
    const double limit = AP_MIN_CONTRAST * contrast_percentile(ref);
    // Every cell is judged, and every kept patch's spectrum made, on all
    // workers; the points keep their row-major order.
    ParallelFor pool(nx * ny >= 64 ? default_workers() : 1);
    // One byte per cell lets workers write neighbouring cells without a data race, which the
    // packed bits of vector<bool> would not.
    std::vector<unsigned char> keep(std::size_t(nx) * std::size_t(ny));
    pool.run(ny, [&](int iy, int) {
        for (int ix = 0; ix < nx; ++ix) {
            const cv::Rect r(x0s[std::size_t(ix)], y0s[std::size_t(iy)], ap, ap);
            keep[std::size_t(iy) * std::size_t(nx) + std::size_t(ix)] = patch_std(ref(r)) > limit;
        }
    });
    // Done on one thread, because push_back cannot be shared and the order of the points matters.
    for (int iy = 0; iy < ny; ++iy)
        for (int ix = 0; ix < nx; ++ix)
            if (keep[std::size_t(iy) * std::size_t(nx) + std::size_t(ix)]) {
                const int y0 = y0s[std::size_t(iy)], x0 = x0s[std::size_t(ix)];
                pos.push_back({iy, ix, y0, x0});
                extent |= cv::Rect(x0, y0, ap, ap);
            }
    // Sized beforehand so that each worker writes to its own slot and nothing is reallocated
    // meanwhile.
    patches.resize(pos.size());
    correlators.resize(pos.size());
    pool.run(int(pos.size()), [&](int k, int) {
        const Point& p = pos[std::size_t(k)];
        patches[std::size_t(k)] = ref(cv::Rect(p.x0, p.y0, ap, ap)).clone();
        correlators[std::size_t(k)] = PhaseCorrelator(patches[std::size_t(k)], hann);
    });
}

std::pair<cv::Mat, cv::Mat> APGrid::measure(const cv::Mat& aligned, cv::Point origin) const
{
    return measure_rows(aligned, origin, nullptr);
}

// The points come in row-major order, so the bottom edge passed to rows_until never goes back up.
std::pair<cv::Mat, cv::Mat> APGrid::measure_rows(const cv::Mat& aligned, cv::Point origin, ShiftedPart* rows) const
{
    const auto [ny, nx] = shape();
    cv::Mat dx = cv::Mat::zeros(ny, nx, CV_32F);
    cv::Mat dy = cv::Mat::zeros(ny, nx, CV_32F);
    cv::Mat m = cv::Mat::zeros(ny, nx, CV_32F);
    const cv::Rect frame(0, 0, aligned.cols, aligned.rows);
    int accepted = 0;
    for (std::size_t k = 0; k < pos.size(); ++k) {
        const Point& p = pos[k];
        const cv::Rect r(p.x0 - origin.x, p.y0 - origin.y, ap, ap);
        // The intersection equals r only when the patch lies wholly inside the frame.
        if ((r & frame) != r)
            throw std::invalid_argument("APGrid::measure: the frame does not cover the points");
        if (rows)
            rows->rows_until(r.br().y);
        const PhaseCorrResult pc = correlators[k].correlate(aligned(r));
        // A rejected point leaves 0 in both fields and in m, which marks the cell as a gap for
        // _regularize.
        if (pc.response >= AP_MIN_RESPONSE && std::abs(pc.shift.x) <= max_shift
            && std::abs(pc.shift.y) <= max_shift) {
            dx.at<float>(p.iy, p.ix) = float(pc.shift.x);
            dy.at<float>(p.iy, p.ix) = float(pc.shift.y);
            m.at<float>(p.iy, p.ix) = 1.0f;
            ++accepted;
        }
    }
    // Too few points to build a field from: the frame is taken to have no local shift.
    if (accepted < 3)
        return {cv::Mat::zeros(ny, nx, CV_32F), cv::Mat::zeros(ny, nx, CV_32F)};
    return {_regularize(dx, m), _regularize(dy, m)};
}

std::pair<cv::Mat, cv::Mat> APGrid::measure_shifted(const cv::Mat& frame, double dx, double dy) const
{
    if (pos.empty())
        return measure(frame);
    if (frame.cols < extent.br().x || frame.rows < extent.br().y)
        throw std::invalid_argument("APGrid::measure: the frame does not cover the points");
    // Only the part under the points, into the calling thread's own buffer.
    // The rows are shifted as the points in row-major order reach them, so
    // each patch is read while it is still in cache.
    thread_local cv::Mat aligned;
    ShiftedPart rows(frame, dx, dy, extent, aligned);
    // The buffer starts at the extent's corner, hence the origin: with the extent at (32, 16), a
    // patch at (64, 48) is read from (32, 32).
    return measure_rows(aligned, extent.tl(), &rows);
}

// Blurring both the values and the mask, then dividing, gives an average weighted by distance that
// gaps do not pull towards 0. Two measured cells, 1.0 and 3.0, each with weight 0.1 at a gap, give
// 0.4 / 0.2 = 2.0.
cv::Mat APGrid::_regularize(const cv::Mat& d, const cv::Mat& m)
{
    cv::Mat dm, num_, den;
    cv::multiply(d, m, dm);
    cv::GaussianBlur(dm, num_, cv::Size(0, 0), 1.5, 1.5);
    cv::GaussianBlur(m, den, cv::Size(0, 0), 1.5, 1.5);

    cv::Mat f(d.size(), CV_32F);
    for (int y = 0; y < d.rows; ++y) {
        const float* pd = d.ptr<float>(y);
        const float* pm = m.ptr<float>(y);
        const float* pn = num_.ptr<float>(y);
        const float* pden = den.ptr<float>(y);
        float* pf = f.ptr<float>(y);
        for (int x = 0; x < d.cols; ++x) {
            // A gap too far from any measurement has almost no weight and gets 0 instead of a
            // ratio of tiny numbers. Measured cells keep their own value.
            const float fill = pden[x] > 0.001f ? pn[x] / std::max(pden[x], 0.001f) : 0.0f;
            pf[x] = pm[x] > 0.0f ? pd[x] : fill;
        }
    }
    // The medians go to a separate matrix, so replacing one cell does not affect the test of the
    // next. A cell of 3.0 with median 0.2 is off by 2.8 and becomes 0.2; a difference of exactly
    // 1.0 is kept.
    cv::Mat med;
    cv::medianBlur(f, med, 3);
    for (int y = 0; y < f.rows; ++y) {
        float* pf = f.ptr<float>(y);
        const float* pmed = med.ptr<float>(y);
        for (int x = 0; x < f.cols; ++x)
            if (std::abs(pf[x] - pmed[x]) > 1.0f)
                pf[x] = pmed[x];
    }
    return f;
}

}  // namespace brennic::stacking
