// Processing stages on a 12 MP stack (4000 x 3000, colour): the automatic
// corrections, which run on the interface thread, and the whole pipeline
// (grey and colour; default, heavy warm and cold; 6000 x 4000 previewed).
#include "core/cv_threads.h"
#include "geometry/radius_map.h"
#include "processing/auto_corrections.h"
#include "processing/corrections.h"
#include "processing/denoise.h"
#include "processing/palettes.h"
#include "processing/pipeline.h"
#include "processing/sky.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

namespace {

// Centre x, centre y and radius in pixels. They must agree with the disc that stack12 draws, whose
// centre is rounded to whole pixels: (2003, 1492).
const brennic::geometry::Disc kDisc{2003.4, 1491.7, 1400.0};

// A limb-darkened disc with a slight tilt, seeing blur and noise.
const cv::Mat& stack12()
{
    // Built by the first benchmark that asks for it, then shared. Callers fetch it before their
    // timing loop, so building it is not measured.
    static const cv::Mat img = [] {
        cv::Mat g(3000, 4000, CV_32F, cv::Scalar(0.03));
        cv::circle(g, cv::Point(2003, 1492), 1400, cv::Scalar(0.8), cv::FILLED, cv::LINE_AA);
        cv::Mat ramp(g.size(), CV_32F);
        // Brightness rises from left to right about the disc's centre: the factor is 0.95 at the
        // left limb, 1 at x = 2003.4 and 1.05 at the right limb.
        for (int y = 0; y < g.rows; ++y) {
            float* p = ramp.ptr<float>(y);
            for (int x = 0; x < g.cols; ++x)
                p[x] = 1.0f + 0.05f * static_cast<float>((x - 2003.4) / 1400.0);
        }
        g = g.mul(ramp);
        // The blur comes before the noise. The other way round it would smooth the grain away and
        // leave an unrealistically clean image.
        cv::GaussianBlur(g, g, cv::Size(0, 0), 1.8);
        cv::Mat noise(g.size(), CV_32F);
        cv::randn(noise, 0.0, 0.01);
        g += noise;
        cv::Mat bgr;
        // Channels in OpenCV's B, G, R order, so red is the strongest. All three carry the same
        // noise pattern, scaled with the signal.
        cv::merge(std::vector<cv::Mat>{g * 0.6, g * 0.9, g}, bgr);
        return bgr;
    }();
    return img;
}

// As the button meets it after opening a stack: no distance map cached.
void BM_AutoCorrections12MP_Cold(benchmark::State& state)
{
    const cv::Mat& img = stack12();
    for (auto _ : state) {
        // The call below fills the cache again, so it has to be emptied in every iteration, with
        // the clock stopped to keep the clearing out of the figure.
        state.PauseTiming();
        brennic::geometry::clear_radius_map_cache();
        state.ResumeTiming();
        benchmark::DoNotOptimize(brennic::processing::auto_corrections(img, kDisc));
    }
}
// Wall-clock time, because CPU time by default counts the benchmark's own thread and would miss
// work done on others.
BENCHMARK(BM_AutoCorrections12MP_Cold)->Unit(benchmark::kMillisecond)->UseRealTime();

// Pressed again on the same stack: the distance maps come from the cache.
void BM_AutoCorrections12MP_Warm(benchmark::State& state)
{
    const cv::Mat& img = stack12();
    // An untimed first call fills the cache, so that even the first measured iteration is warm.
    brennic::processing::auto_corrections(img, kDisc);
    for (auto _ : state)
        benchmark::DoNotOptimize(brennic::processing::auto_corrections(img, kDisc));
}
BENCHMARK(BM_AutoCorrections12MP_Warm)->Unit(benchmark::kMillisecond)->UseRealTime();

namespace bp = brennic::processing;

// Limb-darkened disc of radius 1400 with prominences beyond the limb,
// filaments on it, seeing blur and noise; grey, or tinted B, G, R.
cv::Mat sun(int w, int h, bool colour)
{
    // At 4000 x 3000 this gives centre (2003.4, 1491.7) and radius 1400, the values in kSun; a
    // change here needs the same change there. At 6000 wide the radius is 2100.
    const double cx = w / 2.0 + 3.4, cy = h / 2.0 - 8.3, R = 1400.0 * w / 4000.0;
    cv::Mat g(h, w, CV_32F);
    for (int y = 0; y < h; ++y) {
        float* p = g.ptr<float>(y);
        for (int x = 0; x < w; ++x) {
            // Distance from the centre in disc radii, so 1 is the limb at every image size.
            const double dx = x - cx, dy = y - cy, r = std::sqrt(dx * dx + dy * dy) / R;
            double v = 0.02;
            // Falls from 0.8 at the centre to 0.4 at the limb; at r = 0.6 the root is 0.8 and v is
            // 0.72. The test r < 1 keeps the root's argument positive.
            if (r < 1.0)
                v = 0.8 * (1.0 - 0.5 * (1.0 - std::sqrt(1.0 - r * r)));
            else {
                const double ang = std::atan2(dy, dx);
                // The positive lobes of cos(7 ang) make seven prominences around the limb, and max
                // drops the negative ones. They fade by a factor e every 1/40 of the radius, 35
                // pixels at radius 1400.
                const double prom = std::max(0.0, std::cos(7.0 * ang)) * std::exp(-(r - 1.0) * 40.0);
                v += 0.1 * prom + 0.05 * std::exp(-(r - 1.0) * 15.0);
            }
            p[x] = static_cast<float>(v);
        }
    }
    // Offsets are in pixels and do not scale with the image. At 4000 x 3000 the first line starts
    // at (1403, 1091) and the last ends at (2703, 1601), all inside the disc.
    for (int k = 0; k < 6; ++k) {
        const cv::Point a(static_cast<int>(cx - 600 + 200 * k), static_cast<int>(cy - 400 + 90 * k));
        cv::line(g, a, a + cv::Point(300, 60), cv::Scalar(0.45), 7, cv::LINE_AA);
    }
    cv::GaussianBlur(g, g, cv::Size(0, 0), 1.8);
    cv::Mat noise(g.size(), CV_32F);
    // A generator of its own with a fixed seed gives the same noise in every run, and the same
    // grey image beneath the colour one.
    cv::RNG(7).fill(noise, cv::RNG::NORMAL, 0.0, 0.004);
    g += noise;
    if (!colour)
        return g;
    cv::Mat bgr;
    // Small offsets on blue and red make the sky slightly tinted too, so the channels are not mere
    // multiples of one another.
    cv::merge(std::vector<cv::Mat>{g * 0.7 + 0.01f, g * 0.9, g + 0.02f}, bgr);
    return bgr;
}

// Each stack is built on first use and kept until exit, so a filtered run makes only those it
// needs. As 32-bit floats they take 48 MB, 144 MB and 96 MB.
const cv::Mat& grey12() { static const cv::Mat m = sun(4000, 3000, false); return m; }
const cv::Mat& colour12() { static const cv::Mat m = sun(4000, 3000, true); return m; }
const cv::Mat& grey24() { static const cv::Mat m = sun(6000, 4000, false); return m; }

// Starts from the initial values and overrides only the listed keys, so an empty list gives the
// default pipeline.
bp::ProcParams with(const brennic::geometry::Disc& d, std::initializer_list<std::pair<const char*, double>> kv)
{
    bp::ProcParams p;
    p.values = bp::initial_values();
    p.disc = d;
    for (auto [k, v] : kv)
        p.set(k, v);
    return p;
}

const brennic::geometry::Disc kSun{2003.4, 1491.7, 1400.0};

bp::ProcParams heavy_grey()
{
    // "Hα · filamentos" and the heavy sliders.
    return with(kSun, {{"sharp_w1", 150}, {"raw_blend", 25}, {"fil_boost", 55}, {"fil_detail", 30},
                       {"contrast", 15}, {"clarity", 15}, {"prom_boost", 65}, {"prom_detail", 35},
                       {"prom_halo", 50}, {"texture", 15}, {"limb_flat", 50}, {"hdr_amount", 40},
                       {"hdr_detail", 30}, {"wden", 40}, {"illum", 100}, {"rl_amount", 60}});
}

bp::ProcParams heavy_colour()
{
    // "Luz blanca · disco detallado" and the heavy sliders.
    return with(kSun, {{"sharp_w1", 200}, {"raw_blend", 25}, {"clarity", 25}, {"texture", 30},
                       {"contrast", 15}, {"hdr_bg", 100}, {"hdr_chroma", 50}, {"gain_b", 1.1},
                       {"gain_g", 1.0}, {"gain_r", 0.9}, {"sat", 20}, {"vib", 20}, {"hdr_gamma", 2.2},
                       {"wden", 40}, {"rl_amount", 60}});
}

void run(benchmark::State& state, const cv::Mat& stack, const bp::ProcParams& p, const cv::Mat& lut)
{
    // Untimed, so that work done only on a first call stays out of the measurement.
    bp::process_image(stack, p, lut);
    for (auto _ : state)
        benchmark::DoNotOptimize(bp::process_image(stack, p, lut));
}

void BM_Pipeline12MP_Default_Grey(benchmark::State& s) { run(s, grey12(), with(kSun, {}), cv::Mat()); }
void BM_Pipeline12MP_Default_GreyHalpha(benchmark::State& s)
{
    // Differs from the plain grey run only in its palette, so the gap between the two figures is
    // the palette's cost.
    run(s, grey12(), with(kSun, {}), bp::get_lut("Hα naranja"));
}
void BM_Pipeline12MP_Default_Colour(benchmark::State& s) { run(s, colour12(), with(kSun, {}), cv::Mat()); }

// Warm: the caches hold the corrections, denoising and sky; a tone slider moves.
void warm(benchmark::State& state, const cv::Mat& stack, bp::ProcParams p, const cv::Mat& lut)
{
    bp::process_image(stack, p, lut);
    double c = p.get_or("contrast", 0.0);
    for (auto _ : state) {
        // Contrast alternates between 15 and 16, so no call repeats the previous one's parameters.
        // The heavy sets start at 15, which the untimed call used, so the first timed call uses
        // 16.
        c = c == 15.0 ? 16.0 : 15.0;
        p.set("contrast", c);
        benchmark::DoNotOptimize(bp::process_image(stack, p, lut));
    }
}
void BM_Pipeline12MP_Heavy_Grey_Warm(benchmark::State& s) { warm(s, grey12(), heavy_grey(), bp::get_lut("Hα dorado")); }
void BM_Pipeline12MP_Heavy_Colour_Warm(benchmark::State& s) { warm(s, colour12(), heavy_colour(), cv::Mat()); }

// Cold: every cache emptied before each run.
void cold(benchmark::State& state, const cv::Mat& stack, const bp::ProcParams& p, const cv::Mat& lut)
{
    for (auto _ : state) {
        state.PauseTiming();
        const cv::Mat copy = stack.clone();  // a new address: every cache misses
        bp::clear_denoise_cache();
        bp::clear_sky_cache();
        brennic::geometry::clear_radius_map_cache();
        state.ResumeTiming();
        benchmark::DoNotOptimize(bp::process_image(copy, p, lut));
    }
}
void BM_Pipeline12MP_Heavy_Grey_Cold(benchmark::State& s) { cold(s, grey12(), heavy_grey(), bp::get_lut("Hα dorado")); }
void BM_Pipeline12MP_Heavy_Colour_Cold(benchmark::State& s) { cold(s, colour12(), heavy_colour(), cv::Mat()); }

// 24 MP previewed at sqrt(12 MP / 24 MP).
void BM_Pipeline24MP_Preview_Default_Grey(benchmark::State& s)
{
    // The disc is given in pixels of the full 6000 x 4000 stack, not of the reduced preview.
    bp::ProcParams p = with({3005.1, 1991.7, 2100.0}, {});
    p.preview = 0.7071;
    run(s, grey24(), p, cv::Mat());
}

BENCHMARK(BM_Pipeline12MP_Default_Grey)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pipeline12MP_Default_GreyHalpha)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pipeline12MP_Default_Colour)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pipeline12MP_Heavy_Grey_Warm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pipeline12MP_Heavy_Colour_Warm)->Unit(benchmark::kMillisecond)->UseRealTime();
// One iteration only: the cold runs are slow, and the library would otherwise repeat them to fill
// its minimum time.
BENCHMARK(BM_Pipeline12MP_Heavy_Grey_Cold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Pipeline12MP_Heavy_Colour_Cold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Pipeline24MP_Preview_Default_Grey)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// OpenCV on one thread, as the program fixes it at start.
int main(int argc, char** argv)
{
    // Must come before the benchmarks run, since both the test images and the pipeline use OpenCV.
    brennic::pin_cv_single_thread();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
