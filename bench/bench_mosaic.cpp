// Mosaic build speed: six colour 1920 x 1080 panels in a 3 x 2 grid at 30 %
// overlap, cut from one synthetic solar image. Prints the time of every
// stage and the peak resident memory, sequential (one worker) and pooled.
//
//   bench_mosaic [--workers N] [--repeat R]
//
// Each mode runs in a child process of its own, so that its peak memory
// (VmHWM, fixture included) is its own. OpenCV runs on one thread, as in the
// program. The worker count of the pooled mode is default_workers() unless
// given; to measure a smaller machine, pin the run, e.g.
// `taskset -c 0-7 bench_mosaic`.
#include "batch/mosaic.h"
#include "core/cv_threads.h"
#include "stacking/worker_pool.h"
#include "tests/support/mosaic_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace brennic;
using Clock = std::chrono::steady_clock;

namespace {

long peak_kib()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Times {
    double features = 0, pairs = 0, warp = 0, equalise = 0, blend = 0;
    double total() const { return features + pairs + warp + equalise + blend; }
};

Times run_once(const std::vector<cv::Mat>& panels, int workers)
{
    Times t;
    Clock::time_point start = Clock::now(), mark = start;
    bool comparing = false;
    const ProgressFn layout_progress = [&](double, const std::string& text) {
        if (!comparing && text.rfind("Comparando", 0) == 0) {
            comparing = true;
            t.features = since(mark);
            mark = Clock::now();
        }
    };
    std::optional<batch::MosaicLayout> lay = batch::mosaic_layout(panels, {}, layout_progress, {}, workers);
    t.pairs = since(mark);

    mark = Clock::now();
    std::optional<batch::Canvas> canvas =
        batch::make_canvas(lay->tiles, lay->placement.T, lay->names, {}, {}, workers, true);
    t.warp = since(mark);
    lay->tiles.clear();
    lay->grays.clear();

    mark = Clock::now();
    const ProgressFn blend_progress = [&](double, const std::string& text) {
        if (text == "Fundiendo las uniones") {
            t.equalise = since(mark);
            mark = Clock::now();
        }
    };
    const batch::MosaicResult r =
        batch::equalise_and_blend(*canvas, lay->placement, lay->names, blend_progress, workers);
    t.blend = since(mark);
    std::printf("    mosaic %dx%d, %d pairs in the gain system\n", r.info.size.first, r.info.size.second,
                r.info.pairs);
    return t;
}

void run_mode(const char* label, int workers, int repeat)
{
    const Clock::time_point f0 = Clock::now();
    const batch::testing::MosaicFixture f =
        batch::testing::grid_mosaic(3, 2, cv::Size(1920, 1080), 0.30, true);
    std::printf("%s (%d worker%s), fixture %.1f s\n", label, workers, workers == 1 ? "" : "s", since(f0));
    Times best;
    for (int k = 0; k < repeat; ++k) {
        const Times t = run_once(f.panels, workers);
        if (k == 0 || t.total() < best.total())
            best = t;
    }
    std::printf("  features %6.2f s\n  pairs    %6.2f s\n  warp     %6.2f s\n  equalise %6.2f s\n"
                "  blend    %6.2f s\n  total    %6.2f s\n  peak memory %.0f MiB\n",
                best.features, best.pairs, best.warp, best.equalise, best.blend, best.total(),
                double(peak_kib()) / 1024.0);
    std::printf("RESULT %s %.4f\n", label, best.total());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    int workers = stacking::default_workers();
    int repeat = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--workers")
            workers = std::atoi(argv[i + 1]);
        else if (a == "--repeat")
            repeat = std::atoi(argv[i + 1]);
    }
    pin_cv_single_thread();
    for (const auto& [label, w] : {std::pair<const char*, int>{"sequential", 1}, {"pooled", workers}}) {
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            run_mode(label, w, repeat);
            std::_Exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "%s run failed\n", label);
            return 1;
        }
    }
    return 0;
}
