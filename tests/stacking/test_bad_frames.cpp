#include "stacking/bad_frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace brennic::stacking;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

std::vector<int> marked(const std::vector<bool>& m)
{
    std::vector<int> out;
    for (std::size_t i = 0; i < m.size(); ++i)
        if (m[i])
            out.push_back(int(i));
    return out;
}

}  // namespace

TEST(DetectBadFrames, Table_MarksAsDescribed)
{
    // A steady series: q = 1 (ten frames), hf = 1. Exact equal values give
    // MAD 0 and sig 0.1, so q is marked above 3x and hf above e^0.6 ~ 1.8221x.
    struct Case {
        const char* name;
        std::vector<double> q, hf;
        std::vector<int> want;
    };
    const std::vector<double> ones(10, 1.0);
    auto with = [](std::vector<double> v, std::size_t i, double x) {
        v[i] = x;
        return v;
    };
    const std::vector<Case> cases = {
        {"steady", ones, ones, {}},
        {"q 3.01x", with(ones, 4, 3.01), ones, {4}},
        {"q exactly at threshold", with(ones, 4, 3.0), ones, {}},
        {"q 2.9x", with(ones, 4, 2.9), ones, {}},
        {"q far below", with(ones, 4, 1e-6), ones, {}},
        {"q zero", with(ones, 2, 0.0), ones, {2}},
        {"q negative", with(ones, 2, -1.0), ones, {2}},
        {"q NaN", with(ones, 7, kNaN), ones, {7}},
        {"hf inf", ones, with(ones, 3, kInf), {3}},
        {"hf 1.83x", ones, with(ones, 5, 1.83), {5}},
        {"hf 1.81x", ones, with(ones, 5, 1.81), {}},
        {"hf zero", ones, with(ones, 5, 0.0), {}},
        {"hf far below", ones, with(ones, 5, 1e-9), {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(marked(detect_bad_frames(c.q, c.hf)), c.want) << c.name;
}

TEST(DetectBadFrames, SevenValidFrames_OnlyInvalidMarks)
{
    std::vector<double> q = {1, 1, 1, 1, 1, 1, 1e9, 0.0, kNaN};
    std::vector<double> hf = {1, 1, 1, 1, 1, 1, 1e9, 1, 1};
    EXPECT_EQ(marked(detect_bad_frames(q, hf)), (std::vector<int>{7, 8}));
    q[7] = 1.0;  // now eight valid frames: the outlier is judged
    EXPECT_EQ(marked(detect_bad_frames(q, hf)), (std::vector<int>{6, 8}));
}

TEST(DetectBadFrames, SmoothSeeingDrift_NeverMarked)
{
    std::vector<double> q, hf;
    for (int i = 0; i < 200; ++i) {
        q.push_back(1.0 + 0.6 * std::sin(i * 0.05));
        hf.push_back(2.0 + 0.2 * std::cos(i * 0.03));
    }
    EXPECT_TRUE(marked(detect_bad_frames(q, hf)).empty());
}

TEST(DetectBadFrames, SpreadSeries_ThresholdFollowsMad)
{
    // Log values spread 0.5 apart: sig is large and 3x is not enough.
    std::vector<double> q, hf(21, 1.0);
    for (int i = 0; i < 20; ++i)
        q.push_back(std::exp(0.5 * (i % 5 - 2)));
    q.push_back(4.0);
    EXPECT_TRUE(marked(detect_bad_frames(q, hf)).empty());
    q.back() = 1e4;
    EXPECT_EQ(marked(detect_bad_frames(q, hf)), (std::vector<int>{20}));
    // A lower nsig marks the moderate outlier.
    q.back() = 4.0;
    EXPECT_EQ(marked(detect_bad_frames(q, hf, 3.0, 1.0)), (std::vector<int>{20}));
}

TEST(DetectBadFrames, FramesMarkedByQ_LeftOutOfNoiseStatistics)
{
    // Five q outliers carry hf = 1.9; the others hf = 1 except frame 0 at 1.9.
    // Without the q marks, the hf median over 12 would include the outliers.
    std::vector<double> q(12, 1.0), hf(12, 1.0);
    for (int i = 7; i < 12; ++i) {
        q[std::size_t(i)] = 10.0;
        hf[std::size_t(i)] = 1.9;
    }
    hf[0] = 1.9;
    // q pass: median 1, MAD over 12 values (7 zeros, 5 of ln10) = 0, sig 0.1:
    // the five 10x frames are marked. hf pass over the 7 others: frame 0 marked.
    EXPECT_EQ(marked(detect_bad_frames(q, hf)), (std::vector<int>{0, 7, 8, 9, 10, 11}));
}
