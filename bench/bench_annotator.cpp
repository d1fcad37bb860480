// The annotator page on a 4000 x 3000 colour stack with a disc of radius
// 1300 px: "Mostrar la malla" up to the painted grid in a 1600 x 1000 view,
// once the background's disc fit (started by set_base) has finished and
// straight after set_base; later toggles and "Auto-disco". The counter
// `fits` is the number of disc fits the page started in the whole run.
// Runs with 8 OpenCV threads.
#include "annotation/annotator_page.h"
#include "annotation/view.h"
#include "tests/support/synthetic_sun.h"
#include "widgets/helpers.h"

#include "widget_bench_main.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <QApplication>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>

#include <memory>

namespace {

using namespace brennic::annotation;

struct Stack {
    cv::Mat img;
    QImage qimg;
};

const Stack& stack()
{
    static const Stack s = [] {
        using namespace brennic::geometry::testing;
        SunSpec spec = recorded(3000, 4000, 2010.0, 1495.0, 1300.0);
        Stack st;
        st.img = to_bgr(make_sun(spec));
        st.qimg = brennic::widgets::to_qimage(st.img);
        return st;
    }();
    return s;
}

struct Bench {
    QTemporaryDir dir;
    QSettings settings{dir.filePath("s.ini"), QSettings::IniFormat};
    AnnotatorPage page{&settings};
    AnnotView view{page.scene};
    Bench()
    {
        page.set_view(&view);
        view.resize(1600, 1000);
        view.show();
    }
    void paint()
    {
        QImage out(view.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
        view.viewport()->render(&out);
        benchmark::DoNotOptimize(out.bits());
    }
    void settle() { page._base_disc(); }
};

Bench& bench()
{
    static Bench b;
    return b;
}

void counters(benchmark::State& state)
{
    state.counters["fits"] = bench().page._fits_started;
}

void BM_ShowGridAfterFit(benchmark::State& state)
{
    Bench& b = bench();
    for (auto _ : state) {
        state.PauseTiming();
        b.page.reset();
        b.page.set_base(stack().qimg, stack().img);
        b.settle();  // the user looks at the image before pressing the button
        state.ResumeTiming();
        b.page.btn_grid->setChecked(true);
        b.paint();
    }
    counters(state);
}
BENCHMARK(BM_ShowGridAfterFit)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ShowGridRightAfterSetBase(benchmark::State& state)
{
    Bench& b = bench();
    for (auto _ : state) {
        state.PauseTiming();
        b.page.reset();
        state.ResumeTiming();
        b.page.set_base(stack().qimg, stack().img);
        b.page.btn_grid->setChecked(true);
        b.paint();
    }
    counters(state);
}
BENCHMARK(BM_ShowGridRightAfterSetBase)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ToggleAgain(benchmark::State& state)
{
    Bench& b = bench();
    b.page.reset();
    b.page.set_base(stack().qimg, stack().img);
    b.settle();
    const int fits = b.page._fits_started;
    for (auto _ : state) {
        b.page.btn_grid->setChecked(false);
        b.page.btn_grid->setChecked(true);
        b.paint();
    }
    state.counters["new_fits"] = b.page._fits_started - fits;
    counters(state);
}
BENCHMARK(BM_ToggleAgain)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_AutoDisc(benchmark::State& state)
{
    Bench& b = bench();
    const int fits = b.page._fits_started;
    for (auto _ : state) {
        b.page._auto_fit();
        b.paint();
    }
    state.counters["new_fits"] = b.page._fits_started - fits;
    counters(state);
}
BENCHMARK(BM_AutoDisc)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv)
{
    return brennic::bench::run_widget_benchmarks(argc, argv, [] { cv::setNumThreads(8); });
}
