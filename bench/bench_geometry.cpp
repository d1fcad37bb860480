// Disc fits and the radius map on a 4000 x 4000 stack.
#include "geometry/disc_fit.h"
#include "geometry/radius_map.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

namespace {

// Built on the first call and then shared by the three disc benchmarks, which fetch it before
// their loops so that its cost is not timed.
const cv::Mat& big_stack()
{
    static const cv::Mat img = [] {
        cv::Mat m(4000, 4000, CV_32F, cv::Scalar(0.05));
        // Slightly off centre but wholly inside the image: columns 103 to 3903, rows 91 to 3891.
        cv::circle(m, cv::Point(2003, 1991), 1900, cv::Scalar(0.8), cv::FILLED, cv::LINE_AA);
        cv::GaussianBlur(m, m, cv::Size(0, 0), 1.5);
        cv::Mat noise(m.size(), CV_32F);
        cv::randn(noise, 0.0, 0.01);
        // Added after the blur, which would otherwise smooth the noise as well as the disc's edge.
        m += noise;
        return m;
    }();
    return img;
}

void BM_FitDiscChecked4000(benchmark::State& state)
{
    const cv::Mat& img = big_stack();
    for (auto _ : state)
        benchmark::DoNotOptimize(brennic::geometry::fit_disc_checked(img));
}
BENCHMARK(BM_FitDiscChecked4000)->Unit(benchmark::kMillisecond);

void BM_FitDiscCircle4000(benchmark::State& state)
{
    const cv::Mat& img = big_stack();
    for (auto _ : state)
        benchmark::DoNotOptimize(brennic::geometry::fit_disc_circle(img, 0.3));
}
BENCHMARK(BM_FitDiscCircle4000)->Unit(benchmark::kMillisecond);

void BM_DetectDisc4000(benchmark::State& state)
{
    const cv::Mat& img = big_stack();
    for (auto _ : state)
        benchmark::DoNotOptimize(brennic::geometry::detect_disc(img));
}
BENCHMARK(BM_DetectDisc4000)->Unit(benchmark::kMillisecond);

// Emptying the cache before each call forces a full computation. The centre also moves by half a
// pixel each time, 2000.0, 2000.5, 2001.0, so no two calls ask for the same map.
void BM_RadiusMapMiss4000(benchmark::State& state)
{
    double cx = 0.0;
    for (auto _ : state) {
        brennic::geometry::clear_radius_map_cache();
        benchmark::DoNotOptimize(brennic::geometry::radius_map(4000, 4000, 2000.0 + cx, 2000.0));
        cx += 0.5;
    }
}
BENCHMARK(BM_RadiusMapMiss4000)->Unit(benchmark::kMillisecond);

}  // namespace
