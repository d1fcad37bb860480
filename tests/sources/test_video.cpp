/*
 * Checks VideoFile against short recordings that each test writes into its own temporary
 * directory. Pixel values are derived from the frame index or kept in memory, so a read can be
 * matched to the exact frame it should return. The counters seeks() and _next() show whether a
 * read came from the cache, continued in order or had to reposition the decoder. Later tests cut a
 * recording short, feed it through a pipe or replace it with noise, and compare the exact error
 * sentences.
 */
#include "fixtures.h"

#include "core/errors.h"
#include "sources/calibration.h"
#include "sources/video_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include <sys/stat.h>

#include <cstdio>

namespace brennic::sources {
namespace {

using testing::TempDir;
using testing::message_of;

// Frame k: B = 10 k, G = 5 k + 3, R = 200 - 7 k; frame 0 is black.
std::vector<cv::Scalar> colours(int n)
{
    // Every channel stays within 0..255 up to k = 25 (250, 128, 25); at k = 26 blue would reach
    // 260 and saturate, so longer clips need another formula.
    std::vector<cv::Scalar> v;
    for (int k = 0; k < n; ++k)
        v.push_back(k == 0 ? cv::Scalar(0, 0, 0) : cv::Scalar(10 * k, 5 * k + 3, 200 - 7 * k));
    return v;
}

class Video : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = dir.file("clip.avi");
        // A fatal failure here makes gtest skip the test body, so no test runs on a clip that was
        // not written.
        ASSERT_TRUE(testing::write_video(path, colours(12)));
    }
    TempDir dir;
    std::string path;
};

// Frame 0 is black and has equal channels, so judging by it alone would give mono. Frame 5 holds B
// = 50, G = 28, R = 165, which must come back as exactly those values over 255 in BGR order.
TEST_F(Video, BlackFirstFrame_ColourDecidedByMiddleFrame)
{
    VideoFile v(path);
    EXPECT_TRUE(v.is_color);
    EXPECT_EQ(v.n_frames, 12);
    EXPECT_EQ(v.width, 32);
    EXPECT_EQ(v.height, 20);
    EXPECT_EQ(v.depth, 8);
    EXPECT_EQ(v.codec, "FFV1");
    EXPECT_EQ(v.fps, 10.0);
    const cv::Mat f0 = v.get_frame(0);
    EXPECT_EQ(f0.type(), CV_32FC3);
    EXPECT_EQ(cv::norm(f0, cv::NORM_INF), 0.0);
    const cv::Mat f5 = v.get_frame(5);
    EXPECT_EQ(f5.at<cv::Vec3f>(10, 10), cv::Vec3f(50 / 255.0f, 28 / 255.0f, 165 / 255.0f));
}

TEST_F(Video, InOrderReads_NeedNoSeek)
{
    VideoFile v(path);
    // Opening has already decoded frame 0, so the decoder stands at 1 and the loop's first read is
    // served from the cache.
    EXPECT_EQ(v._next(), 1);
    for (int i = 0; i < v.n_frames; ++i) {
        const cv::Mat f = v.get_frame(i);
        EXPECT_NEAR(f.at<cv::Vec3f>(3, 3)[0], (i == 0 ? 0 : 10 * i) / 255.0f, 1e-7) << i;
    }
    EXPECT_EQ(v.seeks(), 0);
    EXPECT_EQ(v._next(), 12);
}

// After opening the decoder stands at 1, so frame 7 costs a seek, 8 simply follows, and going back
// to 5 costs a second one.
TEST_F(Video, OutOfOrderReads_SeekOnceEach)
{
    VideoFile v(path);
    (void)v.get_frame(7);
    EXPECT_EQ(v.seeks(), 1);
    (void)v.get_frame(8);
    EXPECT_EQ(v.seeks(), 1);
    (void)v.get_frame(5);
    EXPECT_EQ(v.seeks(), 2);
    EXPECT_NEAR(v.get_frame(5).at<cv::Vec3f>(0, 0)[0], 50 / 255.0f, 1e-7);
    EXPECT_EQ(v.seeks(), 2);  // cached
}

TEST_F(Video, SameFrameTwice_SeparateEqualArrays)
{
    VideoFile v(path);
    cv::Mat a = v.get_frame(3);
    const cv::Mat b = v.get_frame(3);
    EXPECT_NE(a.data, b.data);
    EXPECT_TRUE(testing::same(a, b));
    // Overwriting the caller's copy must leave the cached frame intact, which the third read
    // confirms.
    a.setTo(cv::Scalar::all(9));
    EXPECT_TRUE(testing::same(v.get_frame(3), b));
}

// Frame 0 from opening plus frames 1 to 7 fill the eight places. Reading frame 0 again does not
// renew its age, so frame 8 still pushes it out; with least-recently-used eviction frame 1 would
// go instead and the last read would need no seek.
TEST_F(Video, CacheHoldsEightFrames_FirstInFirstOut)
{
    VideoFile v(path);
    for (int i = 1; i <= 7; ++i)
        (void)v.get_frame(i);
    const int s = v.seeks();
    (void)v.get_frame(0);  // still cached: no decoder work
    EXPECT_EQ(v.seeks(), s);
    (void)v.get_frame(8);  // evicts frame 0
    (void)v.get_frame(0);
    EXPECT_EQ(v.seeks(), s + 1);
}

// The message counts frames from 1, so index 12 is reported as 13 and index -1 as 0. A refused
// index must not spoil the last valid one, 11.
TEST_F(Video, IndexOutside_FailsWithFrameNumber)
{
    VideoFile v(path);
    EXPECT_EQ(message_of([&] { v.get_frame(12); }), "No se ha podido leer el fotograma 13 del vídeo.");
    EXPECT_EQ(message_of([&] { v.get_frame(-1); }), "No se ha podido leer el fotograma 0 del vídeo.");
    EXPECT_NO_THROW(v.get_frame(11));
}

TEST_F(Video, Info_DescribesRecording)
{
    VideoFile v(path);
    const std::string info = v.info();
    EXPECT_EQ(info.substr(0, info.find('\n')), "32×20  ·  8 bits  ·  Color  ·  12 fotogramas  ·  códec FFV1  ·  10 fps");
    EXPECT_NE(info.find("\nFecha del archivo: "), std::string::npos);
    EXPECT_EQ(info.back(), 'C');
}

TEST_F(Video, Calibration_OnlyOnGetFrame)
{
    VideoFile v(path);
    v.set_calib(std::make_shared<Calibration>(cv::Mat(20, 32, CV_32FC3, cv::Scalar::all(0.1))));
    // The raw read comes first, so the calibrated read must still subtract the map when frame 5 is
    // already cached: 50/255 - 0.1 is about 0.096.
    const cv::Mat raw = v.get_raw_frame(5), cal = v.get_frame(5);
    EXPECT_NEAR(raw.at<cv::Vec3f>(0, 0)[0], 50 / 255.0f, 1e-7);
    EXPECT_NEAR(cal.at<cv::Vec3f>(0, 0)[0], 50 / 255.0f - 0.1f, 1e-6);
}

// Eight threads share one reader, and twelve frames do not fit in the cache, so random indices
// keep mixing hits, evictions and seeks. Neighbouring frames differ by 10/255 in blue, far above
// the tolerance, so a frame delivered under the wrong index is noticed.
TEST_F(Video, ConcurrentReads_EachFrameUnderItsIndex)
{
    VideoFile v(path);
    std::atomic<int> bad{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t)
        pool.emplace_back([&, t] {
            // Each thread has its own fixed seed, so the index sequences repeat from run to run
            // although their interleaving does not.
            std::mt19937 rng(static_cast<unsigned>(t + 1));
            for (int k = 0; k < 40; ++k) {
                const int i = static_cast<int>(rng() % 12);
                const float want = (i == 0 ? 0 : 10 * i) / 255.0f;
                if (std::abs(v.get_frame(i).at<cv::Vec3f>(4, 4)[0] - want) > 1e-7f)
                    ++bad;
            }
        });
    for (auto& th : pool)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}

// Twelve random frames of rows x cols written to `path`, the file then cut
// to 7/10 of its size.
std::vector<cv::Mat> write_cut_recording(const std::string& path, int rows, int cols)
{
    std::vector<cv::Mat> frames;
    for (int k = 0; k < 12; ++k) {
        // The matrix is created inside the loop because push_back shares its buffer; a single one
        // outside would leave twelve views of the last frame.
        cv::Mat m(rows, cols, CV_8UC3);
        cv::randu(m, 0, 256);
        frames.push_back(m);
    }
    EXPECT_TRUE(testing::write_video_frames(path, frames));
    std::filesystem::resize_file(path, std::filesystem::file_size(path) * 7 / 10);
    return frames;
}

TEST(VideoCount, TruncatedFile_FramesCountedByGrab)
{
    TempDir dir;
    const std::string p = dir.file("cut.avi");
    const std::vector<cv::Mat> frames = write_cut_recording(p, 20, 32);

    // The expected count is measured with a plain grab loop, since how many frames survive the cut
    // depends on the compressed sizes.
    int readable = 0;
    {
        cv::VideoCapture cap(p);
        ASSERT_EQ(static_cast<int>(cap.get(cv::CAP_PROP_FRAME_COUNT)), 12);  // the container still says 12
        while (cap.grab())
            ++readable;
    }
    ASSERT_GT(readable, 2);
    ASSERT_LT(readable, 12);

    VideoFile v(p);
    EXPECT_EQ(v.n_frames, readable);
    // Counting ends with the decoder back at the start, while frame 0 is already cached. Reading
    // frame 1 therefore finds the decoder at 0 and needs the one seek checked at the end.
    EXPECT_EQ(v._next(), 0);
    cv::Mat want;
    frames[0].convertTo(want, CV_32F, 1.0 / 255.0);
    EXPECT_LE(cv::norm(v.get_frame(0), want, cv::NORM_INF), 1e-6);
    EXPECT_EQ(v.seeks(), 0);  // frame 0 from the cache
    // The last counted frame lies where the file was cut: only its presence counts.
    for (int i = 1; i < readable - 1; ++i) {
        frames[static_cast<std::size_t>(i)].convertTo(want, CV_32F, 1.0 / 255.0);
        EXPECT_LE(cv::norm(v.get_frame(i), want, cv::NORM_INF), 1e-6) << i;
    }
    EXPECT_NO_THROW(v.get_frame(readable - 1));
    EXPECT_EQ(v.seeks(), 1);  // once, for frame 1
}

// A cut recording read through a pipe: the count the container reports has
// no readable last frame, and once read through (far past what the demuxer
// buffers) the stream cannot rewind, so not one frame can be grabbed from
// the start.
TEST(VideoCount, NothingGrabbedAfterRewinding_GivesTheCountSentence)
{
    TempDir dir;
    const std::string p = dir.file("cut.avi");
    write_cut_recording(p, 120, 160);
    const std::string fifo = dir.file("pipe.avi");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until someone opens it for reading, so the writer needs
    // its own thread, and it is joined only after VideoFile has opened the other end.
    std::thread writer([&] {
        const std::vector<std::uint8_t> bytes = testing::read_bytes(p);
        std::FILE* f = std::fopen(fifo.c_str(), "wb");
        if (f) {
            (void)std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
    });
    const std::string msg = message_of([&] { VideoFile v(fifo); });
    writer.join();
    EXPECT_EQ(msg, "No se ha podido contar los fotogramas del vídeo.");
}

TEST(VideoFailure, UnreadableFrame_FailsThenOthersStillRight)
{
    TempDir dir;
    std::vector<cv::Mat> frames;
    for (int k = 0; k < 12; ++k) {
        cv::Mat m(240, 320, CV_8UC3);
        cv::randu(m, 0, 256);
        frames.push_back(m);
    }
    const std::string p = dir.file("big.avi");
    ASSERT_TRUE(testing::write_video_frames(p, frames));
    VideoFile v(p);
    ASSERT_EQ(v.n_frames, 12);
    for (int i = 0; i < 5; ++i)
        (void)v.get_frame(i);  // the decoder now reads on at frame 5
    // The file loses its last third while open: those frames can no longer be decoded.
    std::filesystem::resize_file(p, std::filesystem::file_size(p) * 2 / 3);
    EXPECT_EQ(message_of([&] { v.get_frame(10); }), "No se ha podido leer el fotograma 11 del vídeo.");
    EXPECT_EQ(v._next(), -1);  // position unknown: the next fetch seeks
    cv::Mat want;
    // Frames 5 and 6 were not read before the failure, so they must be decoded from what remains
    // of the file; frame 2 is still among the cached ones.
    for (int i : {5, 6, 2}) {
        frames[static_cast<std::size_t>(i)].convertTo(want, CV_32F, 1.0 / 255.0);
        EXPECT_LE(cv::norm(v.get_frame(i), want, cv::NORM_INF), 1e-6) << i;
    }
}

// Equal channels in a three-channel file must give single-channel frames; frame 2 has the value 20
// * 2 + 5 = 45.
TEST(VideoGrey, EqualChannels_OpenAsMono)
{
    TempDir dir;
    std::vector<cv::Scalar> g;
    for (int k = 0; k < 6; ++k)
        g.push_back(cv::Scalar::all(20 * k + 5));
    ASSERT_TRUE(testing::write_video(dir.file("g.avi"), g));
    VideoFile v(dir.file("g.avi"));
    EXPECT_FALSE(v.is_color);
    const cv::Mat f = v.get_frame(2);
    EXPECT_EQ(f.type(), CV_32FC1);
    EXPECT_EQ(f.at<float>(1, 1), 45 / 255.0f);
    EXPECT_NE(v.info().find("  ·  Mono  ·  6 fotogramas"), std::string::npos);
}

TEST(VideoOpen, BrokenFiles_GiveTheirSentence)
{
    TempDir dir;
    EXPECT_EQ(message_of([&] { VideoFile v(dir.file("missing.avi")); }),
              "No se ha podido abrir el vídeo (formato o códec no soportado).");
    std::vector<std::uint8_t> junk(4000);
    std::mt19937 rng(5);
    for (auto& b : junk)
        b = static_cast<std::uint8_t>(rng());
    testing::write_bytes(dir.file("junk.mkv"), junk);
    const std::string m = message_of([&] { VideoFile v(dir.file("junk.mkv")); });
    // Either sentence is accepted, because the video backend may reject the noise on opening or
    // open it and then deliver no frame.
    EXPECT_TRUE(m == "No se ha podido abrir el vídeo (formato o códec no soportado)." ||
                m == "El vídeo no contiene ningún fotograma legible.")
        << m;
}

}  // namespace
}  // namespace brennic::sources
