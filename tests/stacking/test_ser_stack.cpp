// The stacking engine fed from SER files written here: the memory-mapped
// reader must give the same scores and stack as the same frames in memory,
// and a Bayer recording must stack in colour.
#include "synth.h"
#include "tests/sources/fixtures.h"

#include "sources/calibration.h"
#include "sources/ser_file.h"
#include "stacking/quality.h"
#include "stacking/stack.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <optional>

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


// The frames of another source through get_frame alone, so that grading
// takes the float frames instead of the stored samples.
class FramesOnly final : public sources::FrameSource {
public:
    explicit FramesOnly(const sources::FrameSource& s) : src_(s)
    {
        width = s.width;
        height = s.height;
        n_frames = s.n_frames;
    }
    cv::Mat get_frame(int i) const override { return src_.get_frame(i); }
    cv::Mat get_raw_frame(int i) const override { return src_.get_raw_frame(i); }
    std::string info() const override { return {}; }

private:
    const sources::FrameSource& src_;
};

// Grey SER frames are graded from their stored samples a few rows at a time,
// Bayer ones from grey rows demosaiced a strip at a time; every layout, size
// and region must give the scores of the float frames bit for bit
// (calibrated recordings go through the frames anyway).
TEST(SerStack, GradingFromStoredSamples_BitIdenticalToFrames_Table)
{
    struct Case {
        int width, height, depth;
        bool big_endian;
        std::optional<RegionRect> roi;
        bool calibrated = false;
        int color_id = 0;
    };
    const std::vector<Case> cases = {
        {97, 61, 8, false, std::nullopt},
        {64, 40, 16, false, std::nullopt},
        {33, 29, 16, true, std::nullopt},
        {2, 2, 8, false, std::nullopt},
        {3, 17, 8, false, std::nullopt},
        {17, 3, 16, true, std::nullopt},
        {1, 9, 8, false, std::nullopt},
        {9, 1, 8, false, std::nullopt},
        {97, 61, 8, false, RegionRect{3, 2, 24, 15}},         // narrow: a view with gaps
        {97, 61, 16, true, RegionRect{0, 5, 97, 14}},         // full width: continuous
        {97, 61, 8, false, RegionRect{80, 50, 200, 200}},     // clamped to the frame
        {97, 61, 16, false, RegionRect{10, 7, 11, 8}},
        {97, 61, 8, false, RegionRect{10, 7, 40, 8}},
        {40, 30, 8, false, std::nullopt, true},
        {40, 30, 8, false, std::nullopt, false, 8},
        // Bayer grey rows are made a strip at a time from the mosaic.
        {97, 70, 8, false, std::nullopt, false, 9},
        {33, 29, 16, true, std::nullopt, false, 10},
        {97, 70, 8, false, RegionRect{3, 30, 24, 50}, false, 11},
        {97, 70, 16, false, RegionRect{0, 31, 97, 66}, false, 8},
        {2, 2, 8, false, std::nullopt, false, 8},
        {3, 17, 8, false, std::nullopt, false, 9},
    };
    cv::RNG rng(17);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " depth " << c.depth
                                        << (c.big_endian ? " big" : "") << (c.roi ? " roi" : "")
                                        << (c.calibrated ? " calibrated" : ""));
        const int top = c.depth == 8 ? 255 : 65535;
        std::vector<std::vector<int>> frames;
        for (int k = 0; k < 5; ++k) {
            std::vector<int> f(std::size_t(c.width) * c.height);
            // Dim frames too: small values are where float sums round most.
            const int hi = k == 3 ? top / 40 : top;
            for (int& v : f)
                v = rng.uniform(0, hi + 1);
            frames.push_back(f);
        }
        TempDir dir;
        SerLayout layout;
        layout.width = c.width;
        layout.height = c.height;
        layout.depth = c.depth;
        layout.big_endian = c.big_endian;
        layout.color_id = c.color_id;
        sources::testing::write_ser_samples(dir.file("g.ser"), layout, frames);
        sources::SerFile ser(dir.file("g.ser"), c.big_endian ? "big" : "little");
        if (c.calibrated)
            ser.set_calib(std::make_shared<sources::Calibration>(cv::Mat(c.height, c.width, CV_32F, 0.01)));
        EXPECT_EQ(ser.stored_gray(0).has_value(), !c.calibrated && c.color_id == 0);
        EXPECT_EQ(ser.gray_rows(0) != nullptr, !c.calibrated && c.color_id != 0);
        const FramesOnly frames_only(ser);
        const auto a = compute_qualities(ser, c.roi);
        const auto b = compute_qualities(frames_only, c.roi);
        ASSERT_TRUE(a && b);
        ASSERT_EQ(a->q.size(), 5u);
        for (std::size_t i = 0; i < a->q.size(); ++i) {
            EXPECT_EQ(a->q[i], b->q[i]) << "frame " << i;
            EXPECT_EQ(a->hf[i], b->hf[i]) << "frame " << i;
        }
    }
}

}  // namespace
}  // namespace brennic::stacking
