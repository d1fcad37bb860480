#include "stacking/quality.h"

#include "core/cv_threads.h"
#include "sources/pixels.h"
#include "stacking/worker_pool.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <numeric>
#include <utility>
#include <vector>

namespace brennic::stacking {

namespace {

// A region is a view into the frame: filters must not reach past its edges.
constexpr int kBorder = cv::BORDER_REFLECT_101 | cv::BORDER_ISOLATED;
constexpr double kBlurSigma = 1.2;

void blur_into(const cv::Mat& gray, cv::Mat& out)
{
    cv::GaussianBlur(gray, out, cv::Size(0, 0), kBlurSigma, kBlurSigma, kBorder);
}

// Mean of the squares minus the square of the mean (what cv::meanStdDev
// squares back to), summed in double. Four running sums per moment, so that
// the additions need not wait on one another; cv::meanStdDev sums float data
// one value after the other, which made it the costliest step of grading.
double population_variance(const cv::Mat& m)
{
    CV_Assert(m.type() == CV_32F);
    double s[4] = {0, 0, 0, 0}, q[4] = {0, 0, 0, 0};
    for (int y = 0; y < m.rows; ++y) {
        const float* p = m.ptr<float>(y);
        int x = 0;
        for (; x + 4 <= m.cols; x += 4)
            for (int k = 0; k < 4; ++k) {
                const double v = p[x + k];
                s[k] += v;
                q[k] += v * v;
            }
        for (; x < m.cols; ++x) {
            const double v = p[x];
            s[0] += v;
            q[0] += v * v;
        }
    }
    const double n = double(m.total());
    if (n == 0)
        return 0.0;
    const double mean = ((s[0] + s[1]) + (s[2] + s[3])) / n;
    const double var = ((q[0] + q[1]) + (q[2] + q[3])) / n - mean * mean;
    return var < 0.0 ? 0.0 : var;  // NaN passes: a damaged frame stays non-finite
}

double mean_of_squares_sum(const cv::Mat& gx, const cv::Mat& gy)
{
    double total = 0.0;
    for (int y = 0; y < gx.rows; ++y) {
        const float* a = gx.ptr<float>(y);
        const float* b = gy.ptr<float>(y);
        double row = 0.0;
        for (int x = 0; x < gx.cols; ++x)
            row += double(a[x]) * a[x] + double(b[x]) * b[x];
        total += row;
    }
    return total / double(gx.total());
}

// Work images of one scoring, reused from frame to frame by the pass: a
// frame's filters would otherwise map and fault in several fresh frame-size
// blocks each time.
struct Buffers {
    cv::Mat blurred, a, b;
};

// Buffers lent to the jobs of one pass, one set per job running at a time.
class BufferPool {
public:
    std::unique_ptr<Buffers> take()
    {
        std::lock_guard lock(mutex_);
        if (free_.empty())
            return std::make_unique<Buffers>();
        std::unique_ptr<Buffers> b = std::move(free_.back());
        free_.pop_back();
        return b;
    }
    void give(std::unique_ptr<Buffers> b)
    {
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(b));
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Buffers>> free_;
};

std::pair<double, double> scores_with(const cv::Mat& gray, const std::string& method, Buffers& t);

// The sharpness score of gray given its blurred version.
double score_blurred(const cv::Mat& gray, const cv::Mat& blurred, const std::string& method,
                     Buffers& t)
{
    double raw;
    if (method == "laplacia") {
        cv::Laplacian(blurred, t.a, CV_32F, 3, 1.0, 0.0, kBorder);
        raw = population_variance(t.a);
    } else {
        cv::Sobel(blurred, t.a, CV_32F, 1, 0, 3, 1.0, 0.0, kBorder);
        cv::Sobel(blurred, t.b, CV_32F, 0, 1, 3, 1.0, 0.0, kBorder);
        raw = mean_of_squares_sum(t.a, t.b);
    }
    const double m = cv::mean(gray)[0];
    return raw / (m * m + 1e-12);
}

// The noise ratio of the float32 frame f given its blurred version.
double ratio_blurred(const cv::Mat& f, const cv::Mat& blurred, Buffers& t)
{
    cv::Laplacian(f, t.a, CV_32F, 1, 1.0, 0.0, kBorder);
    const double fine = population_variance(t.a);
    cv::Laplacian(blurred, t.a, CV_32F, 1, 1.0, 0.0, kBorder);
    return fine / (population_variance(t.a) + 1e-12);
}

cv::Mat as_f32(const cv::Mat& gray)
{
    if (gray.depth() == CV_32F)
        return gray;
    cv::Mat f;
    gray.convertTo(f, CV_32F);
    return f;
}

}  // namespace

namespace {

std::pair<double, double> scores_with(const cv::Mat& gray, const std::string& method, Buffers& t)
{
    // The blur of the two scores is one and the same for float32 frames.
    if (gray.depth() != CV_32F)
        return {quality_score(gray, method), noise_ratio(gray)};
    blur_into(gray, t.blurred);
    return {score_blurred(gray, t.blurred, method, t), ratio_blurred(gray, t.blurred, t)};
}

}  // namespace

double quality_score(const cv::Mat& gray, const std::string& method)
{
    Buffers t;
    blur_into(gray, t.blurred);
    return score_blurred(gray, t.blurred, method, t);
}

double noise_ratio(const cv::Mat& gray)
{
    const cv::Mat f = as_f32(gray);
    Buffers t;
    blur_into(f, t.blurred);
    return ratio_blurred(f, t.blurred, t);
}

std::pair<double, double> frame_scores(const cv::Mat& gray, const std::string& method)
{
    Buffers t;
    return scores_with(gray, method, t);
}

std::optional<FrameScores> compute_qualities(const sources::FrameSource& ser,
                                             const std::optional<RegionRect>& roi,
                                             const std::string& method,
                                             const ProgressFn& progress,
                                             const CancelToken& cancel)
{
    const int n = ser.n_frames;
    std::optional<cv::Rect> rect;
    if (roi) {
        cv::Rect r = cv::Rect(roi->x0, roi->y0, roi->width(), roi->height())
                     & cv::Rect(0, 0, ser.width, ser.height);
        if (!r.empty())
            rect = r;
    }

    BufferPool pool;
    auto one = [&ser, rect, method, &pool](const int& i) {
        cv::Mat g = sources::to_gray(ser.get_frame(i));
        if (rect)
            g = g(*rect & cv::Rect(0, 0, g.cols, g.rows));
        std::unique_ptr<Buffers> t = pool.take();
        const std::pair<double, double> r = scores_with(g, method, *t);
        pool.give(std::move(t));
        return r;
    };

    std::vector<int> items(std::size_t(std::max(0, n)));
    std::iota(items.begin(), items.end(), 0);

    // Counted, so it nests with the caller's own guard.
    CvSingleThreadGuard single_thread;
    FrameScores scores;
    scores.q.reserve(items.size());
    scores.hf.reserve(items.size());
    auto results = iter_parallel(one, std::move(items), default_workers(), cancel);
    int k = 0;
    while (auto r = results.next()) {
        scores.q.push_back(r->first);
        scores.hf.push_back(r->second);
        if (k % 8 == 0)
            report(progress, double(k + 1) / n,
                   "Analizando calidad " + std::to_string(k + 1) + "/" + std::to_string(n));
        ++k;
    }
    if (cancel.is_set() || k < n)
        return std::nullopt;
    return scores;
}

}  // namespace brennic::stacking
