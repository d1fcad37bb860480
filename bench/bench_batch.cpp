// One batch item end to end on the 1080p mono recording of bench_stacking
// (1000 frames, best 25 %, AP 64, scale 1, default processing, tracking
// "first", stamp, PNG and raw TIFF), each phase timed with its CPU time, and
// the time-lapse writer's frames per second on 2048-px PNGs.
//
//   bench_batch [--ser FILE] [--frames N]
//
// FILE defaults to the recording bench_stacking writes under the system's
// temporary directory ("brennic-bench-stacking/mono_1000.ser"); run
// bench_stacking once first. Phases are cut where the pipeline's progress
// texts change: grading ("Calidad"), stacking ("Apilado"), processing
// ("Procesado…"); "own steps" is everything else of the item (open, disc
// fit, tracking, stamp, encoding and writing). To measure a smaller
// machine, pin the run, e.g. `taskset -c 0-7 bench_batch`.
#include "batch/batch_engine.h"
#include "batch/stamp.h"
#include "batch/timelapse.h"
#include "batch/tracking.h"
#include "core/cv_threads.h"
#include "sources/image_io.h"
#include "sources/pixels.h"
#include "stacking/worker_pool.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace brennic;

namespace {

// A reading of both clocks at one moment. A single Mark means nothing by itself, only the
// difference of two does.
struct Mark {
    double wall = 0;
    double cpu = 0;
};

// RUSAGE_SELF adds up the user and system time of all the threads of the process, so work done by
// pool workers is counted too. The steady clock has an arbitrary zero but never runs backwards,
// which keeps the differences valid.
Mark now()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const double cpu = u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    return {wall, cpu};
}

// Prints the span from a to b. CPU/wall is the average number of busy cores: 8 s of CPU in 2 s of
// wall time prints 4.00. An empty span prints 0 instead of dividing by zero.
void phase(const char* name, const Mark& a, const Mark& b)
{
    const double w = b.wall - a.wall;
    std::printf("%-34s %8.3f s wall  %8.3f s CPU  CPU/wall %5.2f\n", name, w, b.cpu - a.cpu,
                w > 0 ? (b.cpu - a.cpu) / w : 0.0);
}

batch::BatchConfig bench_config()
{
    batch::BatchConfig cfg;
    cfg.pct = 25.0;
    cfg.method = "laplacia";
    cfg.ap = 64;
    cfg.max_shift = 8.0;
    cfg.scale = 1.0;
    cfg.norm = false;  // as bench_stacking stacks
    cfg.weighted = true;
    cfg.ref_k = 20;
    cfg.double_ref = false;
    cfg.params.values = processing::initial_values();
    cfg.params.illum_order = 1;
    cfg.template_name = "mono_1000.ser";
    return cfg;
}

// Runs one item through run_batch_with, passing a wrapper around batch_process_ser that notes when
// the stages change. It then times some of the item's own steps singly on the image just written.
void bench_item(const std::string& ser)
{
    const batch::BatchConfig cfg = bench_config();
    batch::BatchOptions opt;
    opt.fmt = ".png";
    opt.raw = true;
    opt.stamp = true;
    opt.skip = false;
    opt.center = "first";

    // The wrapper below fills the middle four by reference, while start and end are taken around
    // the whole run. Neighbouring phases share a mark, so the five phases add up to the whole item
    // with no gap or overlap.
    Mark start, grading, stacking, processing, pipeline_end;
    // Splits the run at the pipeline's stage changes.
    const batch::PipelineFn timed = [&](const std::string& path, const batch::BatchConfig& c,
                                        const ProgressFn& progress, const CancelToken& cancel) {
        // A stage may report many times, so each flag lets only the first text with its prefix set
        // the mark. Without them the mark would move on with every report and the stage would look
        // too short.
        bool in_q = false, in_s = false, in_p = false;
        auto item = batch::batch_process_ser(
            path, c,
            [&](double f, const std::string& t) {
                if (!in_q && t.starts_with("Calidad")) {
                    grading = now();
                    in_q = true;
                } else if (!in_s && t.starts_with("Apilado")) {
                    stacking = now();
                    in_s = true;
                } else if (!in_p && t.starts_with("Procesado")) {
                    processing = now();
                    in_p = true;
                }
                // Passed on unchanged, so the batch engine still receives its progress reports.
                progress(f, t);
            },
            cancel);
        // Taken as soon as the pipeline returns. What run_batch_with does with the item afterwards
        // falls between this mark and end.
        pipeline_end = now();
        return item;
    };
    const fs::path out = fs::temp_directory_path() / "brennic-bench-batch";
    // Output of an earlier run is deleted before the clock starts, so neither the deletion nor old
    // files enter the timing.
    fs::remove_all(out);
    start = now();
    const auto paths = batch::run_batch_with(
        timed, {ser}, out.string(), cfg, opt, [](int, int, double, const std::string&) {},
        [](const std::string& line) { std::printf("log: %s\n", line.c_str()); }, {});
    const Mark end = now();
    // One recording must give exactly one path. The check also protects the use of paths[0] below.
    if (paths.size() != 1)
        throw std::runtime_error("the item failed");

    // The local Mark called stacking does not hide the namespace here, because a name before :: is
    // looked up only among namespaces and types.
    std::printf("workers %d, one item of %s\n", stacking::default_workers(), ser.c_str());
    phase("open and calibrate", start, grading);
    phase("grading", grading, stacking);
    phase("stacking and disc fit", stacking, processing);
    phase("process_image", processing, pipeline_end);
    phase("track, stamp, PNG + raw TIFF", pipeline_end, end);
    // Wall time of the first and last phases together: 0.5 s before grading and 1.5 s after the
    // pipeline give 2.0 s.
    std::printf("%-34s %8.3f s\n", "batch's own steps",
                (grading.wall - start.wall) + (end.wall - pipeline_end.wall));
    phase("whole item", start, end);

    // The own steps one by one on the written image.
    const cv::Mat img16 = *sources::imread_unicode(paths[0]);
    cv::Mat img;
    // Brings 16-bit samples to the range 0 to 1, with 65535 becoming 1.0.
    img16.convertTo(img, CV_32F, 1.0 / 65535);
    // Both track_image calls share this state: the first meets it fresh, the second as the first
    // left it. Swapping or separating them would change what the two labels mean.
    batch::TrackState track;
    Mark a = now();
    batch::track_image(img, "first", track);
    Mark b = now();
    phase("  track_image (first, reference)", a, b);
    a = now();
    batch::track_image(img, "first", track);
    b = now();
    phase("  track_image (first, measured)", a, b);
    a = now();
    const cv::Mat st = batch::burn_stamp(img, "2024-05-01 09:41 UT");
    b = now();
    phase("  burn_stamp", a, b);
    a = now();
    sources::imwrite_unicode((out / "x.png").string(), sources::to_u16(st));
    b = now();
    phase("  to_u16 + PNG write", a, b);
    a = now();
    // Same pixels and same conversion as the PNG above, so the two times differ by the file
    // format.
    sources::imwrite_unicode((out / "x_raw.tif").string(), sources::to_u16(st));
    b = now();
    phase("  to_u16 + TIFF write", a, b);
}

// Times make_timelapse on synthetic frames, without and with tracking. The frames stay in the
// temporary folder.
void bench_timelapse(int frames)
{
    const fs::path dir = fs::temp_directory_path() / "brennic-bench-timelapse";
    fs::create_directories(dir);
    std::vector<std::string> paths;
    for (int i = 0; i < frames; ++i) {
        std::string name(1, 'f');
        // Counting from 1000 keeps the names equally long up to 9000 frames, so they also sort in
        // frame order.
        name += std::to_string(1000 + i) + ".png";
        const fs::path p = dir / name;
        // Frames already on disk are reused, so a change to the drawing below shows only once the
        // folder is deleted.
        if (!fs::exists(p)) {
            cv::Mat f(1536, 2048, CV_16UC3, cv::Scalar(3000, 9000, 20000));
            // The disc drifts 3 px right and 2 px up per frame, which gives the tracking a shift
            // to follow: frame 39 is centred on (1141, 690).
            cv::circle(f, {1024 + 3 * i, 768 - 2 * i}, 650, cv::Scalar(30000, 42000, 60000), cv::FILLED,
                       cv::LINE_AA);
            // Noise compresses badly, so this band keeps the PNGs from being trivially small to
            // decode.
            cv::randn(f(cv::Rect(0, 0, 2048, 200)), 20000, 3000);
            sources::imwrite_unicode(p.string(), f);
        }
        paths.push_back(p.string());
    }
    const std::string mp4 = (dir / "tl.mp4").string();
    for (const auto& [label, center] : {std::pair<const char*, std::optional<std::string>>{"none", std::nullopt},
                                        {"first", std::string("first")}}) {
        const Mark a = now();
        const int n = batch::make_timelapse(paths, mp4, 10.0, center, 2048, {}, {});
        const Mark b = now();
        // The rate uses the count make_timelapse returned: 40 frames in 8 s print 5.0.
        std::printf("make_timelapse 2048x1536 PNG, tracking %-6s %6.1f frames/s  CPU/wall %5.2f\n", label,
                    n / (b.wall - a.wall), (b.cpu - a.cpu) / (b.wall - a.wall));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::string ser = (fs::temp_directory_path() / "brennic-bench-stacking" / "mono_1000.ser").string();
    int frames = 40;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option given last without its value fails this test and ends in the usage message
        // with status 2.
        if (a == "--ser" && i + 1 < argc)
            ser = argv[++i];
        else if (a == "--frames" && i + 1 < argc)
            frames = std::stoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: %s [--ser FILE] [--frames N]\n", argv[0]);
            return 2;
        }
    }
    if (!fs::exists(ser)) {
        std::fprintf(stderr, "%s is missing: run bench_stacking once first\n", ser.c_str());
        return 1;
    }
    // As the program does at start.
    pin_cv_single_thread();
    try {
        bench_item(ser);
        bench_timelapse(frames);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
