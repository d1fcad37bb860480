// One paint of the image view showing a 4000 x 3000 colour stack, fitted
// and at 100 %, and the first paint after a new image (which builds the
// reduced copies used at low zoom).
#include "widgets/image_view.h"

#include "widget_bench_main.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>

namespace {

using brennic::widgets::ImageView;

QImage make_stack()
{
    QImage img(4000, 3000, QImage::Format_RGB888);
    for (int y = 0; y < img.height(); ++y) {
        uchar* row = img.scanLine(y);
        for (int x = 0; x < img.width(); ++x) {
            row[3 * x] = static_cast<uchar>(x * 255 / 3999);
            row[3 * x + 1] = static_cast<uchar>(y * 255 / 2999);
            row[3 * x + 2] = static_cast<uchar>((x ^ y) & 0xff);
        }
    }
    return img;
}

const QImage& stack()
{
    static const QImage img = make_stack();
    return img;
}

void paint_loop(benchmark::State& state, ImageView& view)
{
    QImage target(view.size(), QImage::Format_ARGB32_Premultiplied);
    view.render(&target);  // warm-up: caches are built once per image
    for (auto _ : state) {
        view.render(&target);
        benchmark::DoNotOptimize(target.constBits());
    }
}

void BM_PaintFit(benchmark::State& state)
{
    ImageView view;
    view.resize(1600, 1000);
    view.set_images(stack());
    paint_loop(state, view);
}
BENCHMARK(BM_PaintFit)->Unit(benchmark::kMillisecond);

void BM_Paint100(benchmark::State& state)
{
    ImageView view;
    view.resize(1600, 1000);
    view.set_images(stack());
    view.set_scale(1.0);
    paint_loop(state, view);
}
BENCHMARK(BM_Paint100)->Unit(benchmark::kMillisecond);

void BM_FirstPaintFitNewImage(benchmark::State& state)
{
    ImageView view;
    view.resize(1600, 1000);
    QImage target(view.size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        state.PauseTiming();
        QImage fresh = stack().copy();  // a new cache key, as a new stack would have
        state.ResumeTiming();
        view.set_images(fresh);
        view.render(&target);
    }
}
BENCHMARK(BM_FirstPaintFitNewImage)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    return brennic::bench::run_widget_benchmarks(argc, argv);
}
