#include "stacking/stack_pass.h"

#include "sources/pixels.h"
#include "stacking/ap_grid.h"
#include "stacking/output_geometry.h"
#include "stacking/registration.h"
#include "stacking/worker_pool.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace brennic::stacking {

namespace {

struct Job {
    int frame = 0;
    double weight = 1.0;
};

// Images given back after use, for the next frames to be read into: frames
// of a few megabytes would otherwise each be fresh pages from the system.
class ImagePool {
public:
    cv::Mat take()
    {
        std::lock_guard lock(mutex_);
        if (free_.empty())
            return {};
        cv::Mat m = std::move(free_.back());
        free_.pop_back();
        return m;
    }
    // Kept only when nothing else holds m (a source's cache, the frame
    // itself as its own grey): with one reference nobody can take another.
    void give(cv::Mat&& m)
    {
        if (m.empty() || !m.u || __atomic_load_n(&m.u->refcount, __ATOMIC_ACQUIRE) != 1)
            return;
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(m));
    }

private:
    std::mutex mutex_;
    std::vector<cv::Mat> free_;
};

// Read-only state of one pass, shared by all its jobs.
struct PassState {
    const sources::FrameSource* ser = nullptr;
    PhaseCorrelator global;  // the reference's windowed spectrum
    double ref_mean = 0.0;
    std::unique_ptr<APGrid> grid;
    std::unique_ptr<OutputGeometry> geo;
    double maxg = 0.0;
    bool normalize = false;
    mutable ImagePool frames, grays;
};

// A frame registered on the reference, ready to be resampled: the frame
// (brightness-scaled when normalising; otherwise the source's own, read only),
// its global shift and, with a grid, its local shift fields.
struct Registered {
    cv::Mat src;
    double dx = 0.0, dy = 0.0;
    cv::Mat fdx, fdy;
    double weight = 1.0;
};

// Every float of m (any channel count) multiplied by f, into dst.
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

cv::Mat as_f32(const cv::Mat& m)
{
    if (m.depth() == CV_32F)
        return m;
    cv::Mat f;
    m.convertTo(f, CV_32F);
    return f;
}

Registered register_one(const PassState& st, const Job& job)
{
    Registered r;
    cv::Mat fr = st.frames.take(), g = st.grays.take();
    st.ser->get_frame_and_gray(job.frame, fr, g);
    if (fr.depth() != CV_32F) {
        fr = as_f32(fr);
        g = sources::to_gray(fr);
    }
    const cv::Point2d s = st.global.correlate(g).shift;
    r.dx = std::min(std::max(s.x, -st.maxg), st.maxg);
    r.dy = std::min(std::max(s.y, -st.maxg), st.maxg);
    if (st.grid) {
        // Only the part under the points is aligned, in the worker's own buffer.
        std::tie(r.fdx, r.fdy) = st.grid->measure_shifted(g, r.dx, r.dy);
    }
    // The source's frame is read only: scaling goes into a new image.
    if (st.normalize) {
        const double factor = st.ref_mean / std::max(cv::mean(g)[0], 1e-6);
        scale_into(fr, r.src, float(factor));
    } else {
        r.src = fr;
    }
    r.weight = job.weight;
    st.grays.give(std::move(g));
    if (st.normalize)
        st.frames.give(std::move(fr));
    return r;
}

// Output rows per strip: a few tens of thousands of pixels, a share of work
// worth handing to a worker.
int strip_rows(int Wo)
{
    return std::clamp(65536 / std::max(1, Wo), 4, 64);
}

// Resamples output rows y0 .. y1 - 1 of a registered frame by cubic
// interpolation, weights them and adds them into acc: per pixel the same
// operations, in the same order, as resampling the whole frame first.
struct StripBuffers {
    cv::Mat mx, my, out;
};

void add_strip(const OutputGeometry& geo, const Registered& r, int y0, int y1, cv::Mat& acc,
               StripBuffers& buf)
{
    // A row at a time, so the maps and samples stay in the first caches.
    const float w = float(r.weight);
    const int n = acc.cols * acc.channels();
    for (int y = y0; y < y1; ++y) {
        geo.sampling_maps(y, 1, float(r.dx), float(r.dy), r.fdx, r.fdy, buf.mx, buf.my);
        remap_cubic(r.src, buf.mx, buf.my, buf.out);
        float* a = acc.ptr<float>(y);
        const float* b = buf.out.ptr<float>();
        for (int x = 0; x < n; ++x)
            a[x] += b[x] * w;
    }
}

}  // namespace

std::vector<double> frame_weights(const std::vector<int>& order, const std::vector<double>& q,
                                  bool weighted)
{
    std::vector<double> w(order.size(), 1.0);
    if (!weighted || order.empty())
        return w;
    std::vector<double> qs(order.size());
    for (std::size_t j = 0; j < order.size(); ++j)
        qs[j] = q.at(std::size_t(order[j]));
    const auto [lo, hi] = std::minmax_element(qs.begin(), qs.end());
    const double qmin = *lo, qmax = *hi;
    if (!(qmax > qmin))
        return w;
    for (std::size_t j = 0; j < order.size(); ++j)
        w[j] = 0.5 + 0.5 * (qs[j] - qmin) / (qmax - qmin);
    return w;
}

std::optional<cv::Mat> _stack_pass(const sources::FrameSource& ser, const std::vector<int>& order,
                                   const std::vector<double>& q, const cv::Mat& ref, int ap,
                                   double max_shift, double scale, bool normalize, bool weighted,
                                   const ProgressFn& progress, const CancelToken& cancel,
                                   const cv::Mat& win)
{
    if (order.empty())
        throw std::invalid_argument("_stack_pass: no frame to stack");
    const int H = ser.height, W = ser.width;
    if (ref.rows != H || ref.cols != W || ref.channels() != 1)
        throw std::invalid_argument("_stack_pass: reference does not match the source");

    auto st = std::make_shared<PassState>();
    st->ser = &ser;
    const cv::Mat ref32 = as_f32(ref);
    // The reference's spectrum is made on its own thread while the grid is
    // prepared on the workers; its failure still comes first.
    auto spectrum = std::async(std::launch::async, [&ref32, &win] { return PhaseCorrelator(ref32, win); });
    std::exception_ptr grid_error;
    try {
        st->ref_mean = cv::mean(ref32)[0];
        st->normalize = normalize;
        if (ap > 0) {
            report(progress, 0.0, "Preparando puntos de alineación…");
            st->grid = std::make_unique<APGrid>(ref32, ap, max_shift);
            if (st->grid->pos.size() < 3)
                st->grid.reset();
        }
    } catch (...) {
        grid_error = std::current_exception();
    }
    st->global = spectrum.get();
    if (grid_error)
        std::rethrow_exception(grid_error);
    st->geo = std::make_unique<OutputGeometry>(W, H, scale, st->grid.get());
    st->maxg = MAX_GLOBAL_SHIFT_FRAC * std::min(H, W);

    const std::vector<double> weights = frame_weights(order, q, weighted);
    std::vector<Job> jobs(order.size());
    for (std::size_t j = 0; j < order.size(); ++j)
        jobs[j] = {order[j], weights[j]};

    const int Ho = st->geo->Ho, Wo = st->geo->Wo;
    cv::Mat acc = cv::Mat::zeros(Ho, Wo, ser.is_color ? CV_32FC3 : CV_32F);
    double wsum = 0.0;
    const int n = int(jobs.size());

    // Frames are registered on the pool, a batch at a time and delivered in
    // order; each is then resampled straight into acc in strips on all
    // workers. Each output pixel still receives the frames in job order, and
    // no output-size image other than acc is ever held, whatever the scale.
    const int workers = default_workers();
    ParallelFor strips(workers);
    std::vector<StripBuffers> buffers(std::size_t(strips.threads()));
    const int rows = strip_rows(Wo);
    const int n_strips = (Ho + rows - 1) / rows;
    auto one = [st](const Job& job) { return register_one(*st, job); };
    auto results = iter_parallel(one, std::move(jobs), workers, cancel);
    int k = 0;
    while (auto r = results.next()) {
        // Stop at once: the frames already registered would each cost a
        // whole pass at the output size.
        if (cancel.is_set())
            return std::nullopt;
        if (r->src.rows != H || r->src.cols != W || r->src.channels() != acc.channels())
            throw std::runtime_error("_stack_pass: a frame does not match the source's size or colour");
        const Registered& reg = *r;
        strips.run(n_strips, [&](int s, int t) {
            add_strip(*st->geo, reg, s * rows, std::min(Ho, (s + 1) * rows), acc,
                      buffers[std::size_t(t)]);
        });
        wsum += r->weight;
        st->frames.give(std::move(r->src));
        ++k;
        report(progress, double(k) / n,
               "Apilando " + std::to_string(k) + "/" + std::to_string(n));
    }
    if (cancel.is_set() || wsum == 0.0)
        return std::nullopt;
    const float fw = float(wsum);
    const int m = acc.cols * acc.channels();
    strips.run(n_strips, [&](int s, int) {
        for (int y = s * rows; y < std::min(Ho, (s + 1) * rows); ++y) {
            float* a = acc.ptr<float>(y);
            for (int x = 0; x < m; ++x)
                a[x] /= fw;
        }
    });
    return acc;
}

}  // namespace brennic::stacking
