// The GUI thread's share of the orientation, crop and prominence-layer
// controls on the same 4000 x 3000 colour stack as the preview benchmarks:
//   BM_RawView        the "before" image (orientation, crop, display copy)
//                     at 0° and at 0.5°, as at every angle or margin step;
//   BM_PromRealign    the layer's disc fit and warp onto the stack, as after
//                     each burst of fine-alignment changes.
#include "core/cv_threads.h"
#include "mainwindow/main_window.h"
#include "geometry/disc_fit.h"
#include "tests/support/synthetic_sun.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using brennic::mainwindow::MainWindow;

const cv::Mat& geometry_stack()
{
    static const cv::Mat s = [] {
        namespace t = brennic::geometry::testing;
        return t::to_bgr(t::make_sun(t::recorded(3000, 4000, 2000, 1500, 1300)));
    }();
    return s;
}

std::unique_ptr<MainWindow> geometry_window()
{
    // As the program runs: OpenCV on one thread, the window's own strips
    // beside it. The earlier benchmarks' jobs have ended by now.
    brennic::pin_cv_single_thread();
    auto w = std::make_unique<MainWindow>();
    w->work.stack = geometry_stack();
    w->work._disc = brennic::geometry::fit_disc_circle(w->work.stack);
    return w;
}

void BM_RawView(benchmark::State& state)
{
    auto w = geometry_window();
    w->work._orient.angle = state.range(0) / 10.0;
    for (auto _ : state)
        benchmark::DoNotOptimize(w->_raw_view());
    state.SetLabel(state.range(0) ? "0.5 deg" : "0 deg");
}
BENCHMARK(BM_RawView)->Arg(0)->Arg(5)->Unit(benchmark::kMillisecond);

void BM_PromRealign(benchmark::State& state)
{
    auto w = geometry_window();
    namespace t = brennic::geometry::testing;
    w->work._prom_src = t::to_bgr(t::make_sun(t::recorded(3000, 4000, 2010, 1490, 1290)));
    for (auto _ : state) {
        w->proc._prom_realign(true);
        benchmark::DoNotOptimize(w->work._prom.data);
    }
}
BENCHMARK(BM_PromRealign)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The realignment's first half alone: the disc fit of the layer.
void BM_PromLayerFit(benchmark::State& state)
{
    auto w = geometry_window();
    for (auto _ : state)
        benchmark::DoNotOptimize(brennic::geometry::fit_disc_circle(w->work.stack, 0.75));
}
BENCHMARK(BM_PromLayerFit)->Unit(benchmark::kMillisecond);

}  // namespace
