/*
 * Checks how a zone is widened into a box to process, and the source wrapper that serves that box
 * of its frames. padded_region gives the box in frame coordinates and the zone's place inside it
 * as offset and size; RegionSer takes such a box, clamps it to the frame and cuts the frames it
 * hands out.
 */
#include "stacking/region.h"

#include "synth.h"

#include <gtest/gtest.h>

#include <vector>

using namespace brennic::stacking;
using brennic::stacking::test::MemorySource;

TEST(PaddedRegion, Table)
{
    struct Case {
        const char* name;
        RegionRect roi;
        int W, H;
        RegionRect box;
        StackCrop crop;
    };
    // The boxes follow from a margin of 48 and a least side of 160. In the second row 10 + 96 =
    // 106 is 54 short, so each side gets 27 more: 1000 - 48 - 27 = 925. At the right edge the box
    // keeps its 160 and moves inside: 1830..1990 becomes 1760..1920. The crop starts at the zone's
    // corner less the box's: 1900 - 1760 = 140.
    const std::vector<Case> cases = {
        {"margins suffice", {800, 400, 900, 480}, 1920, 1080, {752, 352, 948, 528}, {48, 48, 100, 80}},
        {"widened to min side", {1000, 500, 1010, 510}, 1920, 1080, {925, 425, 1085, 585}, {75, 75, 10, 10}},
        {"top-left corner", {0, 0, 20, 20}, 1920, 1080, {0, 0, 160, 160}, {0, 0, 20, 20}},
        {"right edge", {1900, 500, 1920, 600}, 1920, 1080, {1760, 452, 1920, 648}, {140, 48, 20, 100}},
        {"odd shortfall", {1000, 500, 1059, 600}, 1920, 1080, {950, 452, 1110, 648}, {50, 48, 59, 100}},
        {"narrow frame", {30, 10, 60, 50}, 100, 1080, {0, 0, 100, 160}, {30, 10, 30, 40}},
    };
    for (const Case& c : cases) {
        PaddedRegion r = padded_region(c.roi, c.W, c.H);
        EXPECT_EQ(r.box, c.box) << c.name;
        EXPECT_EQ(r.crop, c.crop) << c.name;
    }
}

TEST(PaddedRegion, ShortfallOfFive_TwoBeforeThreeAfter)
{
    // Zone 55 wide, pad 25: 105 wide, 5 short of 110.
    PaddedRegion r = padded_region({500, 500, 555, 600}, 2000, 2000, 25, 110);
    EXPECT_EQ(r.box.x0, 500 - 25 - 2);
    EXPECT_EQ(r.box.x1, 555 + 25 + 3);
}

TEST(RegionSer, Box_FieldsAndFrames)
{
    cv::Mat grey = brennic::stacking::test::texture(1000, 600, 3);
    cv::Mat bgr;
    cv::merge(std::vector<cv::Mat>{grey, grey * 0.5, grey * 0.25}, bgr);
    for (bool colour : {false, true}) {
        MemorySource src(std::vector<cv::Mat>{colour ? bgr : grey, colour ? bgr : grey});
        RegionSer reg(src, {752, 352, 948, 528});
        EXPECT_EQ(reg.width, 196);
        EXPECT_EQ(reg.height, 176);
        EXPECT_EQ(reg.n_frames, 2);
        EXPECT_EQ(reg.is_color, colour);
        EXPECT_EQ(reg.path, src.path);
        // The wrapper refers to the caller's source without copying it, so the source must outlive
        // it.
        EXPECT_EQ(&reg._ser, &src);
        cv::Mat f = reg.get_frame(1);
        EXPECT_EQ(f.size(), cv::Size(196, 176));
        EXPECT_EQ(f.channels(), colour ? 3 : 1);
        EXPECT_TRUE(f.isContinuous());
        cv::Mat want = src.frames[1](cv::Rect(752, 352, 196, 176));
        EXPECT_EQ(cv::norm(f, want, cv::NORM_INF), 0.0);
    }
}

TEST(RegionSer, BoxBeyondFrame_ClampedToFrame)
{
    MemorySource src(std::vector<cv::Mat>{brennic::stacking::test::texture(200, 100, 3)});
    RegionSer reg(src, {150, -20, 260, 60});
    EXPECT_EQ(reg.box, (RegionRect{150, 0, 200, 60}));
    EXPECT_EQ(reg.get_frame(0).size(), cv::Size(50, 60));
    // This box starts right of the 200-pixel frame, so clamping leaves no width and the
    // constructor refuses it.
    EXPECT_THROW(RegionSer(src, {300, 0, 400, 50}), std::invalid_argument);
}

TEST(RegionSer, FullWidthBox_ServedWithoutCopy)
{
    MemorySource src(std::vector<cv::Mat>{brennic::stacking::test::texture(64, 64, 3)});
    RegionSer reg(src, {0, 10, 64, 30});
    cv::Mat f = reg.get_frame(0);
    // Full-width rows are contiguous, so the frame's own pixels are handed out from row 10;
    // writing into f would change the source.
    EXPECT_EQ(f.data, src.frames[0].ptr(10));
}

TEST(RegionSer, FailingFrame_PassesThrough)
{
    MemorySource src(std::vector<cv::Mat>{brennic::stacking::test::texture(64, 64, 3), brennic::stacking::test::texture(64, 64, 4)});
    src.failing = 1;
    RegionSer reg(src, {0, 0, 32, 32});
    EXPECT_THROW(reg.get_frame(1), std::runtime_error);
}
