#include "stacking/quality.h"

#include "core/cv_threads.h"
#include "sources/pixels.h"
#include "stacking/worker_pool.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <numeric>
#include <utility>
#include <vector>

namespace brennic::stacking {

namespace {

// A region is a view into the frame: filters must not reach past its edges.
constexpr int kBorder = cv::BORDER_REFLECT_101 | cv::BORDER_ISOLATED;
constexpr double kBlurSigma = 1.2;

cv::Mat blurred(const cv::Mat& gray)
{
    cv::Mat out;
    cv::GaussianBlur(gray, out, cv::Size(0, 0), kBlurSigma, kBlurSigma, kBorder);
    return out;
}

double population_variance(const cv::Mat& m)
{
    cv::Scalar mean, sd;
    cv::meanStdDev(m, mean, sd);
    return sd[0] * sd[0];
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

}  // namespace

double quality_score(const cv::Mat& gray, const std::string& method)
{
    cv::Mat b = blurred(gray);
    double raw;
    if (method == "laplacia") {
        cv::Mat lap;
        cv::Laplacian(b, lap, CV_32F, 3, 1.0, 0.0, kBorder);
        raw = population_variance(lap);
    } else {
        cv::Mat gx, gy;
        cv::Sobel(b, gx, CV_32F, 1, 0, 3, 1.0, 0.0, kBorder);
        cv::Sobel(b, gy, CV_32F, 0, 1, 3, 1.0, 0.0, kBorder);
        raw = mean_of_squares_sum(gx, gy);
    }
    double m = cv::mean(gray)[0];
    return raw / (m * m + 1e-12);
}

double noise_ratio(const cv::Mat& gray)
{
    cv::Mat f = gray;
    if (gray.depth() != CV_32F)
        gray.convertTo(f, CV_32F);
    cv::Mat lap_fine, lap_smooth;
    cv::Laplacian(f, lap_fine, CV_32F, 1, 1.0, 0.0, kBorder);
    cv::Laplacian(blurred(f), lap_smooth, CV_32F, 1, 1.0, 0.0, kBorder);
    return population_variance(lap_fine) / (population_variance(lap_smooth) + 1e-12);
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

    auto one = [&ser, rect, method](const int& i) {
        cv::Mat g = sources::to_gray(ser.get_frame(i));
        if (rect)
            g = g(*rect & cv::Rect(0, 0, g.cols, g.rows));
        return std::pair<double, double>(quality_score(g, method), noise_ratio(g));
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
