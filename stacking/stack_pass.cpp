#include "stacking/stack_pass.h"

#include "sources/pixels.h"
#include "stacking/ap_grid.h"
#include "stacking/output_geometry.h"
#include "stacking/registration.h"
#include "stacking/worker_pool.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace brennic::stacking {

namespace {

struct Job {
    int frame = 0;
    double weight = 1.0;
};

// Read-only state of one pass, shared by all its jobs.
struct PassState {
    const sources::FrameSource* ser = nullptr;
    cv::Mat ref;
    cv::Mat win;
    double ref_mean = 0.0;
    std::unique_ptr<APGrid> grid;
    std::unique_ptr<OutputGeometry> geo;
    double maxg = 0.0;
    bool normalize = false;
};

// dst = (base + dst) + d, element-wise in float; dst may hold a remapped field.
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

void add_into(cv::Mat& acc, const cv::Mat& m)
{
    const int n = acc.cols * acc.channels();
    for (int y = 0; y < acc.rows; ++y) {
        float* a = acc.ptr<float>(y);
        const float* b = m.ptr<float>(y);
        for (int x = 0; x < n; ++x)
            a[x] += b[x];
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

std::pair<cv::Mat, double> stack_one(const PassState& st, const Job& job)
{
    const cv::Mat fr = as_f32(st.ser->get_frame(job.frame));
    const cv::Mat g = sources::to_gray(fr);
    const cv::Point2d s = phase_corr(st.ref, g, st.win).shift;
    const double dx = std::min(std::max(s.x, -st.maxg), st.maxg);
    const double dy = std::min(std::max(s.y, -st.maxg), st.maxg);

    const OutputGeometry& geo = *st.geo;
    cv::Mat mx, my;
    if (st.grid) {
        auto [fdx, fdy] = st.grid->measure(shift_image(g, dx, dy));
        cv::remap(fdx, mx, geo.fxmap, geo.fymap, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        cv::remap(fdy, my, geo.fxmap, geo.fymap, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        add_maps(geo.X, mx, float(dx));
        add_maps(geo.Y, my, float(dy));
    } else {
        mx = offset_map(geo.X, float(dx));
        my = offset_map(geo.Y, float(dy));
    }

    // The source's frame is read only: scaling goes into a new image.
    cv::Mat src;
    if (st.normalize) {
        const double factor = st.ref_mean / std::max(cv::mean(g)[0], 1e-6);
        scale_into(fr, src, float(factor));
    } else {
        src = fr;
    }
    cv::Mat out;
    cv::remap(src, out, mx, my, cv::INTER_CUBIC, cv::BORDER_REPLICATE);
    scale_into(out, out, float(job.weight));
    return {std::move(out), job.weight};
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

int pass_workers(long long output_pixels)
{
    return output_pixels < LARGE_OUTPUT_PIXELS ? default_workers() : 2;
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
    st->ref = as_f32(ref);
    st->win = win;
    st->ref_mean = cv::mean(st->ref)[0];
    st->normalize = normalize;
    if (ap > 0) {
        report(progress, 0.0, "Preparando puntos de alineación…");
        st->grid = std::make_unique<APGrid>(st->ref, ap, max_shift);
        if (st->grid->pos.size() < 3)
            st->grid.reset();
    }
    st->geo = std::make_unique<OutputGeometry>(W, H, scale, st->grid.get());
    st->maxg = MAX_GLOBAL_SHIFT_FRAC * std::min(H, W);

    const std::vector<double> weights = frame_weights(order, q, weighted);
    std::vector<Job> jobs(order.size());
    for (std::size_t j = 0; j < order.size(); ++j)
        jobs[j] = {order[j], weights[j]};

    const int Ho = st->geo->Ho, Wo = st->geo->Wo;
    cv::Mat acc = cv::Mat::zeros(Ho, Wo, ser.is_color ? CV_32FC3 : CV_32F);
    double wsum = 0.0;
    const int workers = pass_workers((long long)Ho * Wo);
    const int n = int(jobs.size());

    auto one = [st](const Job& job) { return stack_one(*st, job); };
    auto results = iter_parallel(one, std::move(jobs), workers, cancel);
    int k = 0;
    while (auto r = results.next()) {
        if (r->first.size() != acc.size() || r->first.type() != acc.type())
            throw std::runtime_error("_stack_pass: a frame does not match the source's size or colour");
        add_into(acc, r->first);
        wsum += r->second;
        ++k;
        report(progress, double(k) / n,
               "Apilando " + std::to_string(k) + "/" + std::to_string(n));
    }
    if (cancel.is_set() || wsum == 0.0)
        return std::nullopt;
    const float fw = float(wsum);
    const int m = acc.cols * acc.channels();
    for (int y = 0; y < acc.rows; ++y) {
        float* a = acc.ptr<float>(y);
        for (int x = 0; x < m; ++x)
            a[x] /= fw;
    }
    return acc;
}

}  // namespace brennic::stacking
