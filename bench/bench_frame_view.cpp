// One step of the frame slider: MainWindow::show_frame on a 1920 x 1080
// recording (memory-mapped read, display stretch, conversion to QImage and
// the frame label), mono 8-bit and mono 16-bit. Writes its recordings and the
// window's settings to a temporary folder.
#include "mainwindow/main_window.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {

using brennic::mainwindow::MainWindow;

constexpr int W = 1920, H = 1080, FRAMES = 16;

void put32(std::vector<char>& h, int off, std::int32_t v)
{
    for (int k = 0; k < 4; ++k)
        h[static_cast<std::size_t>(off + k)] = static_cast<char>(static_cast<std::uint32_t>(v) >> (8 * k));
}

std::string write_recording(const QString& dir, int depth)
{
    const int bps = depth > 8 ? 2 : 1;
    const std::string path = dir.toStdString() + "/frames_" + std::to_string(depth) + ".ser";
    std::vector<char> h(178, 0);
    const std::string id = "LUCAM-RECORDER";
    std::copy(id.begin(), id.end(), h.begin());
    put32(h, 26, W);
    put32(h, 30, H);
    put32(h, 34, depth);
    put32(h, 38, FRAMES);
    std::ofstream out(path, std::ios::binary);
    out.write(h.data(), static_cast<std::streamsize>(h.size()));
    std::vector<char> frame(static_cast<std::size_t>(W) * H * bps);
    for (int k = 0; k < FRAMES; ++k) {
        for (std::size_t i = 0; i < frame.size(); ++i)
            frame[i] = static_cast<char>((i / 7 + static_cast<std::size_t>(k) * 3) & 0x7F);
        out.write(frame.data(), static_cast<std::streamsize>(frame.size()));
    }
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
        win.show_frame(i);
        i = (i + 1) % FRAMES;
        benchmark::DoNotOptimize(win._frame_qimg.constBits());
    }
}

void BM_ShowFrameMono8(benchmark::State& state) { run(state, 8); }
void BM_ShowFrameMono16(benchmark::State& state) { run(state, 16); }
BENCHMARK(BM_ShowFrameMono8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShowFrameMono16)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Never the user's settings.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder().path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder().path());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
