// The live preview of the processing page on a 4000 x 3000 colour disc
// stack, in an offscreen window:
//   BM_Kick           the launch on the GUI thread (snapshots only);
//   BM_ResultOnGui    the GUI thread's share of one result (size test,
//                     histogram, refresh and paint; the display copy comes
//                     made by the job), and BM_ResultParts its pieces;
//   BM_TimerLateness  worst lateness of a 5 ms timer while previews run back
//                     to back;
//   BM_SliderToPaint  a slider change to the painted image, real pipeline
//                     with default settings (counters: pipeline time and
//                     what is left beyond 120 ms + pipeline);
//   BM_DragOverJob    a 2 s drag, a step every 40 ms, over a running 1 s job:
//                     jobs started during the drag and after it.
// All but BM_SliderToPaint use a stand-in pipeline of fixed cost that returns
// a ready image, so they measure the window alone.
#include "mainwindow/main_window.h"
#include "processing/pipeline.h"
#include "tests/support/synthetic_sun.h"
#include "widgets/helpers.h"
#include "widgets/histogram.h"
#include "widgets/image_view.h"
#include "widgets/param_slider.h"

#include "widget_bench_main.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using brennic::mainwindow::MainWindow;
using Clock = std::chrono::steady_clock;

QTemporaryDir& folder()
{
    static QTemporaryDir dir;
    return dir;
}

const cv::Mat& stack()
{
    static const cv::Mat s = [] {
        namespace t = brennic::geometry::testing;
        return t::to_bgr(t::make_sun(t::recorded(3000, 4000, 2000, 1500, 1300)));
    }();
    return s;
}

// Returns a copy of one processed image after a fixed time.
class FixedCost : public brennic::mainwindow::Pipeline {
public:
    explicit FixedCost(std::chrono::milliseconds cost) : cost_(cost)
    {
        out_ = cv::Mat(stack().size(), CV_32FC3);
        cv::min(stack(), 1.0, out_);
    }
    cv::Mat process_image(const cv::Mat&, const brennic::processing::ProcParams&, const cv::Mat&) override
    {
        ++calls;
        std::this_thread::sleep_for(cost_);
        return out_;
    }
    std::atomic<int> calls{0};

private:
    std::chrono::milliseconds cost_;
    cv::Mat out_;
};

void pump_until(const std::function<bool()>& pred)
{
    while (!pred()) {
        QApplication::processEvents(QEventLoop::AllEvents, 2);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void pump_for(std::chrono::milliseconds d)
{
    const auto end = Clock::now() + d;
    while (Clock::now() < end)
        QApplication::processEvents(QEventLoop::AllEvents, 2);
}

std::unique_ptr<MainWindow> window(std::shared_ptr<brennic::mainwindow::Pipeline> pipe)
{
    auto w = std::make_unique<MainWindow>(nullptr, std::move(pipe));
    w->show();
    w->_set_stack(stack());
    pump_until([&] { return !w->proc._job_running && !w->work.processed.empty(); });
    return w;
}

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

void BM_Kick(benchmark::State& state)
{
    auto pipe = std::make_shared<FixedCost>(std::chrono::milliseconds(0));
    auto w = window(pipe);
    for (auto _ : state) {
        ++w->work._params_ver;
        const auto t0 = Clock::now();
        w->_kick();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        pump_until([&] { return !w->proc._job_running; });
    }
}
BENCHMARK(BM_Kick)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ResultOnGui(benchmark::State& state)
{
    auto pipe = std::make_shared<FixedCost>(std::chrono::milliseconds(0));
    auto w = window(pipe);
    cv::Mat img = w->work.processed.clone();
    // As the job delivers it: the display copy made on its thread.
    const QImage shown = brennic::widgets::to_qimage(img);
    for (auto _ : state) {
        const auto t0 = Clock::now();
        w->proc._job_running = true;
        w->_on_proc_done(w->work._params_ver, img, shown);
        w->frame.view->repaint();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
}
BENCHMARK(BM_ResultOnGui)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The pieces of a result: display copy (on the job thread), histogram,
// handing the images to the view and the first paint.
void BM_ResultParts(benchmark::State& state)
{
    auto pipe = std::make_shared<FixedCost>(std::chrono::milliseconds(0));
    auto w = window(pipe);
    cv::Mat img = w->work.processed.clone();
    for (auto _ : state) {
        auto t0 = Clock::now();
        QImage q = brennic::widgets::to_qimage(img);
        state.counters["qimage"] = ms(Clock::now() - t0);
        t0 = Clock::now();
        w->proc.hist->set_image(img);
        state.counters["hist"] = ms(Clock::now() - t0);
        t0 = Clock::now();
        w->frame.view->set_images(q, w->frame._raw_qimg);
        state.counters["set_images"] = ms(Clock::now() - t0);
        t0 = Clock::now();
        w->frame.view->repaint();
        state.counters["paint"] = ms(Clock::now() - t0);
    }
}
BENCHMARK(BM_ResultParts)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TimerLateness(benchmark::State& state)
{
    auto pipe = std::make_shared<FixedCost>(std::chrono::milliseconds(150));
    auto w = window(pipe);
    for (auto _ : state) {
        double worst = 0.0;
        Clock::time_point last = Clock::now();
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const auto now = Clock::now();
            worst = std::max(worst, ms(now - last) - 5.0);
            last = now;
        });
        tick.start(5);
        const int before = pipe->calls;
        const auto end = Clock::now() + std::chrono::seconds(3);
        // Every result finds the version moved and starts the next job at once.
        while (Clock::now() < end) {
            if (w->work._processed_ver == w->work._params_ver)
                ++w->work._params_ver;
            if (!w->proc._job_running)
                w->_kick();
            QApplication::processEvents(QEventLoop::AllEvents, 2);
        }
        tick.stop();
        pump_until([&] { return !w->proc._job_running; });
        state.counters["worst_late_ms"] = worst;
        state.counters["results"] = pipe->calls - before;
    }
}
BENCHMARK(BM_TimerLateness)->Unit(benchmark::kMillisecond)->Iterations(1);

// The real pipeline, timing each of its calls.
class TimedPipeline : public brennic::mainwindow::Pipeline {
public:
    cv::Mat process_image(const cv::Mat& st, const brennic::processing::ProcParams& p, const cv::Mat& lut) override
    {
        const auto t0 = Clock::now();
        started = t0;
        cv::Mat out = Pipeline::process_image(st, p, lut);
        const auto t1 = Clock::now();
        last_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
        ended = t1;
        return out;
    }
    std::atomic<double> last_ms{0.0};
    std::atomic<Clock::time_point> started{};
    std::atomic<Clock::time_point> ended{};
};

void BM_SliderToPaint(benchmark::State& state)
{
    auto pipe = std::make_shared<TimedPipeline>();
    auto w = window(pipe);
    brennic::widgets::ParamSlider* s = w->proc.sliders.get("sharp_w1");
    int v = 500;
    double worst = 0.0, pipeline = 0.0, launch = 0.0, install = 0.0, paint = 0.0;
    for (auto _ : state) {
        v = v == 500 ? 520 : 500;
        const auto t0 = Clock::now();
        s->sl->setValue(v);
        pump_until([&] { return !w->proc._job_running && w->work._processed_ver == w->work._params_ver; });
        const auto t_installed = Clock::now();
        w->frame.view->repaint();
        const auto t_painted = Clock::now();
        const double total = ms(t_painted - t0);
        install = std::max(install, ms(t_installed - pipe->ended.load()));
        paint = std::max(paint, ms(t_painted - t_installed));
        worst = std::max(worst, total - 120.0 - pipe->last_ms);
        launch = std::max(launch, ms(pipe->started.load() - t0) - 120.0);
        pipeline = std::max(pipeline, pipe->last_ms.load());
        state.SetIterationTime(total / 1000.0);
    }
    state.counters["pipeline_ms"] = pipeline;
    state.counters["worst_beyond_ms"] = worst;
    state.counters["worst_launch_late_ms"] = launch;
    state.counters["worst_to_installed_ms"] = install;
    state.counters["worst_paint_ms"] = paint;
}
BENCHMARK(BM_SliderToPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DragOverJob(benchmark::State& state)
{
    auto pipe = std::make_shared<FixedCost>(std::chrono::milliseconds(1000));
    auto w = window(pipe);
    brennic::widgets::ParamSlider* s = w->proc.sliders.get("sharp_w1");
    for (auto _ : state) {
        const int before = pipe->calls;
        w->schedule_process();
        pump_until([&] { return w->proc._job_running; });
        for (int i = 0; i < 50; ++i) {
            s->sl->setValue(300 + i);
            pump_for(std::chrono::milliseconds(40));
        }
        const int during = pipe->calls - before - 1;
        pump_until([&] { return !w->proc._job_running && !w->proc._proc_timer->isActive(); });
        state.counters["jobs_during_drag"] = during;
        state.counters["jobs_after_drag"] = pipe->calls - before - 1 - during;
    }
}
BENCHMARK(BM_DragOverJob)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv)
{
    return brennic::bench::run_widget_benchmarks(argc, argv, [] { brennic::bench::settings_in(folder().path()); });
}
