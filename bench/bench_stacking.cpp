// Grading and stacking speed on synthetic 1080p SER recordings, and the peak
// memory of a colour stack at scale 3. Prints one line per figure.
//
//   bench_stacking [--short] [--dir FOLDER]
//                  [--only grading|scale1|scale2|colour3|colour|correlate]
//
// The recordings (8-bit mono and 8-bit RGGB Bayer, a textured disc with
// jitter, local warps, blur and noise) are written into FOLDER (default: a
// folder under the system's temporary directory) and reused when present.
// "colour" grades and stacks a 1280 x 960 x 200 RGGB recording and the mono
// recording of the same frames (the Bayer one is the mono one tinted and
// mosaicked), as a batch item does, and prints both times and their ratio.
// Every figure runs in a child process of its own, so that its peak resident
// memory (VmHWM) is its own; it includes the pages of the mapped recording
// that were read. A stacking figure is the frames stacked (the best quarter,
// by cached grading scores) per second of the whole stack_frames call,
// reference included. The worker count is default_workers(); to measure a
// smaller machine, pin the run, e.g. `taskset -c 0-7 bench_stacking`.
#include "sources/ser_file.h"
#include "stacking/quality.h"
#include "stacking/registration.h"
#include "stacking/stack.h"
#include "stacking/worker_pool.h"
#include "tests/support/ser_writer.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace brennic;

namespace {

constexpr int W = 1920, H = 1080;
// The colour figure's recordings.
constexpr int CW = 1280, CH = 960, C_FRAMES = 200;

struct Config {
    bool is_short = false;
    fs::path dir;
    std::string only;  // one figure, or all when empty
    int frames() const { return is_short ? 200 : 1000; }
};

// ---- synthetic recording ------------------------------------------------

// Granulation-like texture on a larger canvas than the frame, so that jitter
// never reaches its edge.
cv::Mat make_scene(cv::Size size, int margin)
{
    const int w = size.width + 2 * margin, h = size.height + 2 * margin;
    cv::RNG rng(20261221);
    cv::Mat n(h, w, CV_32F);
    rng.fill(n, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::Mat fine, coarse;
    cv::GaussianBlur(n, fine, cv::Size(0, 0), 2.2);
    cv::GaussianBlur(n, coarse, cv::Size(0, 0), 9.0);
    cv::Mat tex = fine * 6.0 + coarse * 10.0;
    cv::normalize(tex, tex, -0.25, 0.25, cv::NORM_MINMAX);
    cv::Mat scene(h, w, CV_32F);
    const double cx = w / 2.0, cy = h / 2.0, R = 470.0 * std::min(size.width, size.height) / 1080.0;
    for (int y = 0; y < h; ++y) {
        const float* t = tex.ptr<float>(y);
        float* o = scene.ptr<float>(y);
        for (int x = 0; x < w; ++x) {
            const double r = std::hypot(x - cx, y - cy);
            const double edge = 1.0 / (1.0 + std::exp((r - R) / 0.9));
            const double rr = std::min(1.0, r / R);
            const double mu = std::sqrt(std::max(0.0, 1.0 - rr * rr));
            o[x] = float(0.03 + edge * (0.45 + 0.35 * mu) * (1.0 + t[x]));
        }
    }
    return scene;
}

// Frame k: the scene moved by a known jitter and a smooth local warp, blurred
// by a varying seeing and with noise, as 8-bit grey.
cv::Mat render_frame(const cv::Mat& scene, cv::Size size, int margin, int k)
{
    const int W = size.width, H = size.height;
    cv::RNG rng(1000u + unsigned(k));
    const double jx = rng.uniform(-12.0, 12.0), jy = rng.uniform(-12.0, 12.0);
    const double amp = rng.uniform(0.4, 1.6), ph = rng.uniform(0.0, 2 * CV_PI);
    const double ph2 = rng.uniform(0.0, 2 * CV_PI);
    const double seeing = rng.uniform(0.5, 2.2);
    cv::Mat mx(H, W, CV_32F), my(H, W, CV_32F);
    for (int y = 0; y < H; ++y) {
        float* px = mx.ptr<float>(y);
        float* py = my.ptr<float>(y);
        for (int x = 0; x < W; ++x) {
            const double wx = amp * std::sin(x / 160.0 + ph) * std::cos(y / 210.0 + ph2);
            const double wy = amp * std::cos(x / 190.0 + ph2) * std::sin(y / 150.0 + ph);
            px[x] = float(x + margin - jx - wx);
            py[x] = float(y + margin - jy - wy);
        }
    }
    cv::Mat img;
    cv::remap(scene, img, mx, my, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    cv::GaussianBlur(img, img, cv::Size(0, 0), seeing);
    cv::Mat noise(H, W, CV_32F);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, 0.012);
    img += noise;
    cv::Mat u8;
    img.convertTo(u8, CV_8U, 255.0);
    return u8;
}

// RGGB mosaic of a tinted colour version of a grey frame.
cv::Mat to_rggb(const cv::Mat& g)
{
    cv::Mat m(g.size(), CV_8U);
    for (int y = 0; y < g.rows; ++y) {
        const std::uint8_t* s = g.ptr<std::uint8_t>(y);
        std::uint8_t* d = m.ptr<std::uint8_t>(y);
        for (int x = 0; x < g.cols; ++x) {
            const bool red = y % 2 == 0 && x % 2 == 0, blue = y % 2 == 1 && x % 2 == 1;
            const double f = red ? 1.0 : (blue ? 0.55 : 0.82);
            d[x] = std::uint8_t(std::lround(s[x] * f));
        }
    }
    return m;
}

void write_ser(const fs::path& path, int n, int color_id, const cv::Mat& scene, cv::Size size, int margin)
{
    testsupport::SerHeader header;
    header.color_id = color_id;
    header.width = size.width;
    header.height = size.height;
    header.frame_count = n;
    const fs::path tmp = path.string() + ".part";
    testsupport::SerWriter out(tmp.string(), header);
    const int chunk = 64;
    std::vector<cv::Mat> frames(static_cast<std::size_t>(chunk));
    for (int k0 = 0; k0 < n; k0 += chunk) {
        const int m = std::min(chunk, n - k0);
        cv::parallel_for_(cv::Range(0, m), [&](const cv::Range& r) {
            for (int j = r.start; j < r.end; ++j) {
                cv::Mat g = render_frame(scene, size, margin, k0 + j);
                frames[std::size_t(j)] = color_id == 0 ? g : to_rggb(g);
            }
        });
        for (int j = 0; j < m; ++j)
            out.write(frames[std::size_t(j)]);
    }
    if (!out.close())
        throw std::runtime_error("cannot write " + tmp.string());
    fs::rename(tmp, path);
}

fs::path recording(const Config& c, bool bayer)
{
    return c.dir / ((bayer ? "bayer_" : "mono_") + std::to_string(c.frames()) + ".ser");
}

fs::path colour_recording(const Config& c, bool bayer)
{
    return c.dir / ((bayer ? "bayer_" : "mono_") + std::to_string(CW) + "x" + std::to_string(CH) + "_" +
                    std::to_string(C_FRAMES) + ".ser");
}

// The mono and Bayer recordings of one geometry, from the same scene and seeds.
void ensure_pair(const fs::path& mono, const fs::path& bayer, cv::Size size, int frames)
{
    fs::create_directories(mono.parent_path());
    const int margin = 40;
    cv::Mat scene;
    for (const bool is_bayer : {false, true}) {
        const fs::path& p = is_bayer ? bayer : mono;
        if (fs::exists(p))
            continue;
        if (scene.empty())
            scene = make_scene(size, margin);
        std::cerr << "writing " << p << " ...\n";
        write_ser(p, frames, is_bayer ? 8 : 0, scene, size, margin);
    }
}

void ensure_recordings(const Config& c)
{
    if (c.only.empty() || c.only == "colour")
        ensure_pair(colour_recording(c, false), colour_recording(c, true), cv::Size(CW, CH), C_FRAMES);
    if (c.only != "colour" && c.only != "correlate")
        ensure_pair(recording(c, false), recording(c, true), cv::Size(W, H), c.frames());
}

// ---- figures ------------------------------------------------------------

double now_s()
{
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// CPU seconds of the process so far, all threads: on a shared machine a
// steadier measure of the work than the wall clock.
double cpu_s()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

long peak_rss_kib()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Grading scores, cached beside the recording (they are inputs of the stack
// figures, not what those measure).
std::vector<double> scores(const sources::SerFile& ser, const fs::path& rec)
{
    const fs::path cache = rec.string() + ".q";
    std::vector<double> q;
    if (std::ifstream in{cache}) {
        double v;
        while (in >> v)
            q.push_back(v);
        if (int(q.size()) == ser.n_frames)
            return q;
    }
    q = stacking::compute_qualities(ser, std::nullopt)->q;
    const fs::path tmp = cache.string() + ".part";
    {
        std::ofstream out(tmp);
        out.precision(17);
        for (double v : q)
            out << v << "\n";
    }
    fs::rename(tmp, cache);
    return q;
}

void print(const std::string& what, double fps, double cpu_ms, long rss)
{
    std::printf("%-44s %8.1f frames/s  %6.1f CPU ms/frame  workers %d  peak RSS %.0f MB\n",
                what.c_str(), fps, cpu_ms, stacking::default_workers(), rss / 1024.0);
    std::fflush(stdout);
}

void figure_grading(const Config& c)
{
    sources::SerFile ser(recording(c, false).string());
    const double t0 = now_s(), c0 = cpu_s();
    auto s = stacking::compute_qualities(ser, std::nullopt);
    const double t = now_s() - t0, cpu = cpu_s() - c0;
    if (!s)
        throw std::runtime_error("grading cancelled");
    print("grading 1080p mono 8-bit", ser.n_frames / t, 1e3 * cpu / ser.n_frames, peak_rss_kib());
}

void figure_stack(const Config& c, bool bayer, double scale, const std::string& name)
{
    const fs::path rec = recording(c, bayer);
    sources::SerFile ser(rec.string());
    const std::vector<double> q = scores(ser, rec);
    std::vector<int> order(q.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return q[std::size_t(a)] > q[std::size_t(b)]; });
    order.resize(std::max<std::size_t>(1, order.size() / 4));
    stacking::StackParams p;
    p.ap = 64;
    p.max_shift = 8.0;
    p.scale = scale;
    p.weighted = true;
    // Phases from the progress reports: the reference until the grid is
    // prepared, the grid until the first frame is added, then the pass.
    double t_grid = 0.0, t_first = 0.0, c_grid = 0.0, c_first = 0.0;
    auto progress = [&](double, const std::string& text) {
        if (t_grid == 0.0 && text.find("Preparando") != std::string::npos) {
            t_grid = now_s();
            c_grid = cpu_s();
        } else if (t_first == 0.0 && text.rfind("Apilando", 0) == 0) {
            t_first = now_s();
            c_first = cpu_s();
        }
    };
    const double t0 = now_s(), c0 = cpu_s();
    auto out = stacking::stack_frames(ser, order, q, p, progress);
    const double t = now_s() - t0, cpu = cpu_s() - c0;
    if (!out)
        throw std::runtime_error("stack cancelled");
    const long rss = peak_rss_kib();
    const double n = double(order.size());
    print(name + " (" + std::to_string(order.size()) + " frames)", n / t, 1e3 * cpu / n, rss);
    std::printf("  phases: reference %.2f s (%.1f CPU s), grid + first frame %.2f s, "
                "rest of the pass %.2f s (%.1f CPU s)\n",
                t_grid - t0, c_grid - c0, t_first - t_grid, t0 + t - t_first, c0 + cpu - c_first);
    if (bayer && scale == 3.0)
        std::printf("%-44s %8.0f MB\n", "peak memory 1080p colour, scale 3", rss / 1024.0);
}

// Runs fn in a child process; false when it failed. What fn puts into
// `result` comes back in it.
bool in_child(const std::function<void(std::vector<double>& result)>& fn, std::vector<double>* result = nullptr)
{
    std::fflush(stdout);
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(fds[0]);
        int rc = 0;
        try {
            std::vector<double> r;
            fn(r);
            const std::size_t bytes = r.size() * sizeof(double);
            if (::write(fds[1], r.data(), bytes) != ssize_t(bytes))
                rc = 1;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "failed: %s\n", e.what());
            rc = 1;
        }
        std::fflush(stdout);
        _exit(rc);
    }
    ::close(fds[1]);
    std::vector<double> got;
    double v = 0.0;
    while (::read(fds[0], &v, sizeof v) == ssize_t(sizeof v))
        got.push_back(v);
    ::close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (result)
        *result = std::move(got);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool in_child(const std::function<void()>& fn)
{
    return in_child([&](std::vector<double>&) { fn(); });
}

// FNV-1a of bytes, so that two builds' results can be compared bit for bit.
std::uint64_t fnv(const void* data, std::size_t n, std::uint64_t h = 1469598103934665603ull)
{
    const auto* b = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i)
        h = (h ^ b[i]) * 1099511628211ull;
    return h;
}

// A recording graded and its best quarter stacked as a batch item does (AP
// 64, scale 1, weighted, reference of the best 20): seconds of grading, of
// the stack and of both, then the CPU seconds of both.
std::vector<double> figure_item(const fs::path& rec, const std::string& name)
{
    sources::SerFile ser(rec.string());
    const double t0 = now_s(), c0 = cpu_s();
    auto s = stacking::compute_qualities(ser, std::nullopt);
    if (!s)
        throw std::runtime_error("grading cancelled");
    const double t1 = now_s(), c1 = cpu_s();
    std::vector<int> order(s->q.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return s->q[std::size_t(a)] > s->q[std::size_t(b)]; });
    order.resize(std::max<std::size_t>(1, order.size() / 4));
    stacking::StackParams p;
    p.ap = 64;
    p.max_shift = 8.0;
    p.scale = 1.0;
    p.weighted = true;
    auto out = stacking::stack_frames(ser, order, s->q, p);
    if (!out)
        throw std::runtime_error("stack cancelled");
    const double t2 = now_s(), c2 = cpu_s();
    std::uint64_t h = fnv(s->q.data(), s->q.size() * sizeof(double));
    h = fnv(s->hf.data(), s->hf.size() * sizeof(double), h);
    for (int y = 0; y < out->rows; ++y)
        h = fnv(out->ptr(y), out->cols * out->elemSize(), h);
    std::printf("%-30s grading %6.3f s (%6.2f CPU s)  stack %6.3f s (%6.2f CPU s)  total %6.3f s  "
                "workers %d  checksum %016llx\n",
                name.c_str(), t1 - t0, c1 - c0, t2 - t1, c2 - c1, t2 - t0, stacking::default_workers(),
                static_cast<unsigned long long>(h));
    return {t1 - t0, t2 - t1, t2 - t0, c2 - c0};
}

bool figure_colour(const Config& c)
{
    const std::string geometry = std::to_string(CW) + "x" + std::to_string(CH) + "x" + std::to_string(C_FRAMES);
    std::vector<double> mono, bayer;
    const bool ok =
        in_child([&](std::vector<double>& r) { r = figure_item(colour_recording(c, false), geometry + " mono"); },
                 &mono)
        && in_child([&](std::vector<double>& r) { r = figure_item(colour_recording(c, true), geometry + " RGGB"); },
                    &bayer);
    if (!ok || mono.size() != 4 || bayer.size() != 4)
        return false;
    std::printf("colour / mono                  grading %6.2fx  stack %6.2fx  total %6.2fx  total CPU %6.2fx\n",
                bayer[0] / mono[0], bayer[1] / mono[1], bayer[2] / mono[2], bayer[3] / mono[3]);
    return true;
}

// One thread's phase correlation of random textured frames against one
// reference, at the frame size and at the alignment-point size, with a
// checksum of the results so that two builds can be compared bit for bit.
void figure_correlate()
{
    const cv::Size sizes[] = {{W, H}, {64, 64}};
    for (const cv::Size sz : sizes) {
        cv::RNG rng(7);
        cv::Mat ref(sz, CV_32F);
        rng.fill(ref, cv::RNG::UNIFORM, 0.0, 1.0);
        cv::GaussianBlur(ref, ref, cv::Size(0, 0), 2.0);
        cv::Mat win;
        cv::createHanningWindow(win, sz, CV_32F);
        const stacking::PhaseCorrelator pc(ref, win);
        std::vector<cv::Mat> frames;
        for (int i = 0; i < 4; ++i) {
            const cv::Matx23d m(1.0, 0.0, rng.uniform(-5.0, 5.0), 0.0, 1.0, rng.uniform(-5.0, 5.0));
            cv::Mat f;
            cv::warpAffine(ref, f, m, sz, cv::INTER_CUBIC, cv::BORDER_REFLECT);
            frames.push_back(f);
        }
        const int reps = sz.area() > 100000 ? 40 : 20000;
        double check = 0.0;
        pc.correlate(frames[0]);
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < reps; ++i) {
            const stacking::PhaseCorrResult r = pc.correlate(frames[std::size_t(i) % frames.size()]);
            check += r.shift.x + 3.0 * r.shift.y + 7.0 * r.response;
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("correlate %dx%d: %.1f us/call (1 thread), checksum %a\n", sz.width, sz.height,
                    1e6 * s / reps, check);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Config c;
    c.dir = fs::temp_directory_path() / "brennic-bench-stacking";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--short")
            c.is_short = true;
        else if (a == "--dir" && i + 1 < argc)
            c.dir = argv[++i];
        else if (a == "--only" && i + 1 < argc)
            c.only = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--short] [--dir FOLDER] [--only grading|scale1|scale2|colour3|colour|correlate]\n", argv[0]);
            return 2;
        }
    }
    // The parent never starts a thread, so forking stays safe.
    bool ok = in_child([&] { ensure_recordings(c); });
    auto wanted = [&](const char* name) { return c.only.empty() || c.only == name; };
    if (!c.only.empty() && c.only == "correlate")
        return in_child([] { figure_correlate(); }) ? 0 : 1;
    if (wanted("grading"))
        ok = ok && in_child([&] { figure_grading(c); });
    if (wanted("scale1"))
        ok = ok && in_child([&] { figure_stack(c, false, 1.0, "stack 1080p mono, ap 64, scale 1"); });
    if (wanted("scale2"))
        ok = ok && in_child([&] { figure_stack(c, false, 2.0, "stack 1080p mono, ap 64, scale 2"); });
    if (wanted("colour3"))
        ok = ok && in_child([&] { figure_stack(c, true, 3.0, "stack 1080p colour, ap 64, scale 3"); });
    if (wanted("colour"))
        ok = ok && figure_colour(c);
    return ok ? 0 : 1;
}
