// One step of the frame slider: MainWindow::show_frame on a 1920 x 1080
// recording (memory-mapped read, display stretch, conversion to QImage and
// the frame label), mono 8-bit and mono 16-bit. Writes its recordings and the
// window's settings to a temporary folder.
#include "mainwindow/main_window.h"
#include "tests/support/ser_writer.h"

#include "widget_bench_main.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using brennic::mainwindow::MainWindow;

constexpr int W = 1920, H = 1080, FRAMES = 16;

std::string write_recording(const QString& dir, int depth)
{
    const int bps = depth > 8 ? 2 : 1;
    const std::string path = dir.toStdString() + "/frames_" + std::to_string(depth) + ".ser";
    brennic::testsupport::SerHeader h;
    h.width = W;
    h.height = H;
    h.depth = depth;
    h.frame_count = FRAMES;
    brennic::testsupport::SerWriter out(path, h);
    // The same bytes at either depth; 16-bit samples are stored low byte first.
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(W) * H * bps);
    const cv::Mat m(H, W, bps == 2 ? CV_16U : CV_8U, frame.data());
    for (int k = 0; k < FRAMES; ++k) {
        for (std::size_t i = 0; i < frame.size(); ++i)
            frame[i] = static_cast<std::uint8_t>((i / 7 + static_cast<std::size_t>(k) * 3) & 0x7F);
        out.write(m);
    }
    out.close();
    return path;
}

QTemporaryDir& folder()
{
    static QTemporaryDir dir;
    return dir;
}

void run(benchmark::State& state, int depth)
{
    const std::string path = write_recording(folder().path(), depth);
    MainWindow win;
    win.open_ser(QString::fromStdString(path));
    int i = 0;
    for (auto _ : state) {
        win.video.show_frame(i);
        i = (i + 1) % FRAMES;
        benchmark::DoNotOptimize(win.video._frame_qimg.constBits());
    }
}

void BM_ShowFrameMono8(benchmark::State& state) { run(state, 8); }
void BM_ShowFrameMono16(benchmark::State& state) { run(state, 16); }
BENCHMARK(BM_ShowFrameMono8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShowFrameMono16)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    // Never the user's settings.
    return brennic::bench::run_widget_benchmarks(argc, argv, [] { brennic::bench::settings_in(folder().path()); });
}
