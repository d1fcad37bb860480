// The annotation layer's export and its view: compositing a rendered layer
// over a 6000 x 4000 colour result, rendering that layer, and one repaint
// of a 1600 x 1000 annotation view over a 4000 x 3000 background, fitted
// and at 100 %. The layer holds a grid, 10 regions, 10 measures, the stamp
// and the scale bar. Runs with 8 OpenCV threads.
#include "annotation/overlay.h"
#include "annotation/region.h"
#include "annotation/scene.h"
#include "annotation/view.h"

#include "widget_bench_main.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <QApplication>
#include <QImage>

#include <ctime>
#include <memory>

namespace {

using namespace brennic::annotation;

// Red rises from left to right and green from top to bottom, each from 0 to 255. Both sides must
// be at least 2, as the divisors are w - 1 and h - 1.
QImage make_background(int w, int h)
{
    QImage img(w, h, QImage::Format_RGB888);
    for (int y = 0; y < h; ++y) {
        // Rows are reached through scanLine because QImage pads each to a multiple of 4 bytes, so
        // 3 * w is not always the row stride.
        uchar* row = img.scanLine(y);
        for (int x = 0; x < w; ++x) {
            row[3 * x] = static_cast<uchar>(x * 255 / (w - 1));
            row[3 * x + 1] = static_cast<uchar>(y * 255 / (h - 1));
            // The XOR of the coordinates adds fine detail that the two smooth ramps lack.
            row[3 * x + 2] = static_cast<uchar>((x ^ y) & 0xff);
        }
    }
    return img;
}

std::unique_ptr<AnnotScene> make_layer(int w, int h)
{
    auto scene = std::make_unique<AnnotScene>();
    scene->stamp_cb = [] {
        return QStringList{"FECHA 2026-12-26 10:30 UT", "OBS Observador", "LOC Observatorio",
                           "EQ 80/560 H-alfa", "POS P -2.1 B0 -1.8 L0 123.4", "SEEING 3 Bueno",
                           "WOLF 112"};
    };
    scene->scale_cb = [] { return std::optional<ScaleInfo>(ScaleInfo{2.0, 725.0}); };
    scene->set_base(make_background(w, h));
    // Read after set_base so that the grid and the regions are placed relative to the new
    // background.
    const QRectF r = scene->img_rect;
    scene->add_grid(r.center().x(), r.center().y(), 0.45 * r.height(), -12.0, 3.0);
    // Region positions scale with the image, from 20 % to 74 % of its width and 30 % to 66 % of
    // its height.
    for (int i = 0; i < 10; ++i) {
        Annotation* a = scene->add_region(QPointF(r.width() * (0.2 + 0.06 * i), r.height() * (0.3 + 0.04 * i)),
                                          nullptr, std::nullopt, std::nullopt, false);
        a->set(brennic::Json{{"regio", std::to_string(13660 + i)}, {"taques", i + 1},
                             {"classif", "βγ"}, {"notes", "Dkc\nalargada"}});
    }
    // Five lines and five areas make the ten measures; the areas alternate, starting with an
    // ellipse.
    for (int i = 0; i < 5; ++i) {
        scene->add_line(QLineF(100 + 60 * i, 100, 200 + 60 * i, 180), std::nullopt, false);
        scene->add_area(QPointF(300 + 80 * i, 500), 60, 40, 10.0 * i, i % 2 ? "rect" : "ellipse",
                        std::nullopt, false);
    }
    scene->set_stamp(true);
    scene->set_scalebar(true);
    return scene;
}

// CPU time of every thread of the process, to tell work from waiting on a
// shared machine.
double process_cpu_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Measures from its construction to the end of its scope, so it must be declared after the setup
// and just before the loop. Eight threads busy for 10 ms each add up to about 80 ms, while the
// wall clock shows 10.
class CpuCounter {
public:
    explicit CpuCounter(benchmark::State& state) : state_(state), start_(process_cpu_ms()) {}
    ~CpuCounter()
    {
        // A run that ended without iterations would divide by zero, so it reports no counter.
        if (state_.iterations() > 0)
            state_.counters["all_threads_cpu_ms"] = (process_cpu_ms() - start_) / state_.iterations();
    }

private:
    benchmark::State& state_;
    double start_;
};

void BM_BlendOverlay(benchmark::State& state)
{
    auto scene = make_layer(600, 400);
    // Rendered once outside the loop, so the timing covers the blend alone.
    const QImage ov = scene->render_overlay(6000, 4000);
    cv::Mat base(4000, 6000, CV_32FC3);
    cv::randu(base, 0.0, 1.0);
    CpuCounter cpu(state);
    for (auto _ : state) {
        cv::Mat out = blend_overlay(base, ov);
        benchmark::DoNotOptimize(out.data);
    }
}
// Wall time is reported because the main thread's CPU time would miss work done by other threads.
BENCHMARK(BM_BlendOverlay)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenderOverlay(benchmark::State& state)
{
    auto scene = make_layer(600, 400);
    CpuCounter cpu(state);
    for (auto _ : state) {
        QImage ov = scene->render_overlay(6000, 4000);
        benchmark::DoNotOptimize(ov.constBits());
    }
}
BENCHMARK(BM_RenderOverlay)->Unit(benchmark::kMillisecond)->UseRealTime();

void repaint_loop(benchmark::State& state, bool fit)
{
    auto scene = make_layer(4000, 3000);
    // The view holds a plain pointer to the scene; being declared later, it is destroyed first.
    AnnotView view(scene.get());
    view.resize(1600, 1000);
    view.fit_view();
    if (!fit)
        view.set_scale(1.0);
    // Sized from the viewport, so it has to follow the resize.
    QImage target(view.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    view.viewport()->render(&target);  // warm-up
    CpuCounter cpu(state);
    for (auto _ : state) {
        view.viewport()->render(&target);
        benchmark::DoNotOptimize(target.constBits());
    }
}

void BM_RepaintFit(benchmark::State& state)
{
    repaint_loop(state, true);
}
BENCHMARK(BM_RepaintFit)->Unit(benchmark::kMillisecond)->UseRealTime();

// At 100 % at most 1600 x 1000 of the 4000 x 3000 background pixels are in view, about 13 %,
// whereas the fitted case has to scale the background down.
void BM_Repaint100(benchmark::State& state)
{
    repaint_loop(state, false);
}
BENCHMARK(BM_Repaint100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    // A fixed thread count keeps results comparable between machines with different numbers of
    // cores.
    return brennic::bench::run_widget_benchmarks(argc, argv, [] { cv::setNumThreads(8); });
}
