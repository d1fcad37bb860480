// The stacking engine fed from SER files written here: the memory-mapped
// reader must give the same scores and stack as the same frames in memory,
// and a Bayer recording must stack in colour.
#include "synth.h"
#include "tests/sources/fixtures.h"

#include "sources/ser_file.h"
#include "stacking/quality.h"
#include "stacking/stack.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <numeric>

namespace brennic::stacking {
namespace {

using sources::testing::SerLayout;
using sources::testing::TempDir;

// Frames of one textured disc with known jitter, quantised to 8 bits.
std::vector<cv::Mat> jittered_frames(const test::DiscModel& m, int n, cv::RNG& rng)
{
    std::vector<cv::Mat> out;
    for (int i = 0; i < n; ++i) {
        cv::Mat f = test::degrade(m.render(rng.uniform(-3.0, 3.0), rng.uniform(-3.0, 3.0)), 1.0 + 0.1 * (i % 4),
                                  0.01, rng);
        cv::Mat u8;
        f.convertTo(u8, CV_8U, 255.0);
        out.push_back(u8);
    }
    return out;
}

std::vector<std::vector<int>> samples_of(const std::vector<cv::Mat>& frames)
{
    std::vector<std::vector<int>> out;
    for (const cv::Mat& f : frames)
        out.emplace_back(f.begin<uchar>(), f.end<uchar>());
    return out;
}

TEST(SerStack, MappedFramesStackLikeTheSameFramesInMemory)
{
    const test::DiscModel m = test::DiscModel::make(128, 96, 40, 7, 120);
    cv::RNG rng(3);
    const std::vector<cv::Mat> u8 = jittered_frames(m, 10, rng);

    TempDir dir;
    SerLayout layout;
    layout.width = m.W;
    layout.height = m.H;
    sources::testing::write_ser_samples(dir.file("disc.ser"), layout, samples_of(u8));
    sources::SerFile ser(dir.file("disc.ser"));

    std::vector<cv::Mat> floats;
    for (const cv::Mat& f : u8) {
        // v / 255 exactly in float, as the reader does (a Mat expression
        // would multiply by the reciprocal instead).
        cv::Mat g(f.size(), CV_32F);
        for (int y = 0; y < f.rows; ++y)
            for (int x = 0; x < f.cols; ++x)
                g.at<float>(y, x) = static_cast<float>(f.at<uchar>(y, x)) / 255.0f;
        floats.push_back(g);
    }
    test::MemorySource mem(floats);

    const auto qs = compute_qualities(ser, std::nullopt);
    const auto qm = compute_qualities(mem, std::nullopt);
    ASSERT_TRUE(qs && qm);
    ASSERT_EQ(qs->q.size(), 10u);
    for (std::size_t i = 0; i < qs->q.size(); ++i)
        EXPECT_EQ(qs->q[i], qm->q[i]);

    std::vector<int> order(10);
    std::iota(order.begin(), order.end(), 0);
    StackParams p;
    p.ap = 32;
    p.max_shift = 6;
    const auto a = stack_frames(ser, order, qs->q, p);
    const auto b = stack_frames(mem, order, qm->q, p);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(cv::norm(*a, *b, cv::NORM_INF), 0.0);
}

TEST(SerStack, BayerRecordingStacksInColour)
{
    const test::DiscModel m = test::DiscModel::make(96, 96, 36, 11, 100);
    cv::RNG rng(5);
    // An RGGB mosaic of a warm disc: red strongest, blue weakest.
    std::vector<cv::Mat> mosaics;
    for (const cv::Mat& f : jittered_frames(m, 6, rng)) {
        cv::Mat mos = f.clone();
        for (int y = 0; y < mos.rows; ++y)
            for (int x = 0; x < mos.cols; ++x) {
                const double k = (y % 2 == 0 && x % 2 == 0) ? 1.0 : (y % 2 == 1 && x % 2 == 1) ? 0.3 : 0.6;
                mos.at<uchar>(y, x) = cv::saturate_cast<uchar>(f.at<uchar>(y, x) * k);
            }
        mosaics.push_back(mos);
    }
    TempDir dir;
    SerLayout layout;
    layout.color_id = 8;
    layout.width = m.W;
    layout.height = m.H;
    sources::testing::write_ser_samples(dir.file("bayer.ser"), layout, samples_of(mosaics));
    sources::SerFile ser(dir.file("bayer.ser"));
    ASSERT_TRUE(ser.is_color);

    const auto q = compute_qualities(ser, std::nullopt);
    ASSERT_TRUE(q);
    StackParams p;
    const auto s = stack_frames(ser, {0, 1, 2, 3, 4, 5}, q->q, p);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->channels(), 3);
    const cv::Scalar centre = cv::mean((*s)(cv::Rect(38, 38, 20, 20)));
    EXPECT_GT(centre[2], centre[1]);  // R over G
    EXPECT_GT(centre[1], centre[0]);  // G over B
}

}  // namespace
}  // namespace brennic::stacking
