// Processing stages on a 12 MP stack (4000 x 3000, colour): the automatic
// corrections, which run on the interface thread.
#include "geometry/radius_map.h"
#include "processing/auto_corrections.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

namespace {

const brennic::geometry::Disc kDisc{2003.4, 1491.7, 1400.0};

// A limb-darkened disc with a slight tilt, seeing blur and noise.
const cv::Mat& stack12()
{
    static const cv::Mat img = [] {
        cv::Mat g(3000, 4000, CV_32F, cv::Scalar(0.03));
        cv::circle(g, cv::Point(2003, 1492), 1400, cv::Scalar(0.8), cv::FILLED, cv::LINE_AA);
        cv::Mat ramp(g.size(), CV_32F);
        for (int y = 0; y < g.rows; ++y) {
            float* p = ramp.ptr<float>(y);
            for (int x = 0; x < g.cols; ++x)
                p[x] = 1.0f + 0.05f * static_cast<float>((x - 2003.4) / 1400.0);
        }
        g = g.mul(ramp);
        cv::GaussianBlur(g, g, cv::Size(0, 0), 1.8);
        cv::Mat noise(g.size(), CV_32F);
        cv::randn(noise, 0.0, 0.01);
        g += noise;
        cv::Mat bgr;
        cv::merge(std::vector<cv::Mat>{g * 0.6, g * 0.9, g}, bgr);
        return bgr;
    }();
    return img;
}

// As the button meets it after opening a stack: no distance map cached.
void BM_AutoCorrections12MP_Cold(benchmark::State& state)
{
    const cv::Mat& img = stack12();
    for (auto _ : state) {
        state.PauseTiming();
        brennic::geometry::clear_radius_map_cache();
        state.ResumeTiming();
        benchmark::DoNotOptimize(brennic::processing::auto_corrections(img, kDisc));
    }
}
BENCHMARK(BM_AutoCorrections12MP_Cold)->Unit(benchmark::kMillisecond)->UseRealTime();

// Pressed again on the same stack: the distance maps come from the cache.
void BM_AutoCorrections12MP_Warm(benchmark::State& state)
{
    const cv::Mat& img = stack12();
    brennic::processing::auto_corrections(img, kDisc);
    for (auto _ : state)
        benchmark::DoNotOptimize(brennic::processing::auto_corrections(img, kDisc));
}
BENCHMARK(BM_AutoCorrections12MP_Warm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
