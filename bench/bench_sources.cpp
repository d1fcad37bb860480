// Frames per second of SerFile::get_frame at 1920 x 1080, one thread and
// eight threads at once. Writes its recordings to a temporary folder.
// The one-thread run keeps its 8 MB result in a 32 MB L3 cache; eight
// threads together stream from memory, so their scaling also measures the
// machine's memory bandwidth.
#include "core/cv_threads.h"
#include "sources/ser_file.h"
#include "tests/support/ser_writer.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using brennic::sources::SerFile;

constexpr int W = 1920, H = 1080, FRAMES = 24;

std::string write_recording(const std::string& dir, int color_id, int depth)
{
    const int planes = (color_id == 100 || color_id == 101) ? 3 : 1;
    const int bps = depth > 8 ? 2 : 1;
    const std::string path = dir + "/bench_" + std::to_string(color_id) + "_" + std::to_string(depth) + ".ser";
    brennic::testsupport::SerHeader h;
    h.color_id = color_id;
    h.width = W;
    h.height = H;
    h.depth = depth;
    h.frame_count = FRAMES;
    brennic::testsupport::SerWriter out(path, h);
    // The same bytes at either depth; 16-bit samples are stored low byte first.
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(W) * H * planes * bps);
    const cv::Mat m(H, W * planes, bps == 2 ? CV_16U : CV_8U, frame.data());
    for (int k = 0; k < FRAMES; ++k) {
        for (std::size_t i = 0; i < frame.size(); ++i)
            frame[i] = static_cast<std::uint8_t>((i / 7 + static_cast<std::size_t>(k) * 3) & 0xFF);
        out.write(m);
    }
    out.close();
    return path;
}

double fps(const SerFile& ser, int threads, int reads_per_thread)
{
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int k = 0; k < reads_per_thread; ++k)
                (void)ser.get_frame((k + t * 5) % ser.n_frames);
        });
    for (auto& th : pool)
        th.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return threads * reads_per_thread / s;
}

}  // namespace

int main()
{
    std::string dir = (std::filesystem::temp_directory_path() / "brennic-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data()))
        return 1;
    struct Kind {
        const char* name;
        int color_id, depth;
    };
    // Workers run with OpenCV on one thread, as the stacking pool does.
    const brennic::CvSingleThreadGuard single;
    const Kind kinds[] = {{"8-bit mono", 0, 8}, {"16-bit mono", 0, 16}, {"8-bit Bayer", 8, 8}, {"8-bit RGB", 100, 8}};
    std::printf("%-12s %12s %12s %8s\n", "recording", "1 thread", "8 threads", "scale");
    for (const Kind& k : kinds) {
        const std::string path = write_recording(dir, k.color_id, k.depth);
        SerFile ser(path);
        (void)fps(ser, 1, FRAMES);  // page the file in
        const double one = fps(ser, 1, 120);
        const double eight = fps(ser, 8, 120);
        std::printf("%-12s %9.1f fps %9.1f fps %7.2fx\n", k.name, one, eight, eight / one);
        std::filesystem::remove(path);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
