#include "stacking/output_geometry.h"

#include "synth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace brennic::stacking;

TEST(OutputGeometry, ScaleOne_IdentityMaps)
{
    OutputGeometry g(37, 23, 1.0);
    EXPECT_EQ(g.Wo, 37);
    EXPECT_EQ(g.Ho, 23);
    for (int y = 0; y < g.Ho; ++y)
        for (int x = 0; x < g.Wo; ++x) {
            ASSERT_EQ(g.X.at<float>(y, x), float(x));
            ASSERT_EQ(g.Y.at<float>(y, x), float(y));
        }
    EXPECT_TRUE(g.fxmap.empty());
    EXPECT_TRUE(g.fymap.empty());
    EXPECT_TRUE(g.X.isContinuous());
    EXPECT_EQ(g.X.type(), CV_32F);
}

TEST(OutputGeometry, ScaleTwo_HalfPixelCentres)
{
    OutputGeometry g(3, 2, 2.0);
    EXPECT_EQ(g.Wo, 6);
    EXPECT_EQ(g.Ho, 4);
    const std::vector<float> want = {-0.25f, 0.25f, 0.75f, 1.25f, 1.75f, 2.25f};
    for (int y = 0; y < g.Ho; ++y)
        for (int x = 0; x < g.Wo; ++x)
            EXPECT_EQ(g.X.at<float>(y, x), want[std::size_t(x)]);
    EXPECT_EQ(g.Y.at<float>(3, 5), 1.25f);
}

TEST(OutputGeometry, FractionalScale_SizesRoundHalfToEven)
{
    struct Case {
        int W;
        double scale;
        int Wo;
    };
    for (const Case& c : std::vector<Case>{{101, 1.5, 152}, {103, 1.5, 154}, {641, 1.5, 962}, {5, 2.5, 12}, {7, 2.5, 18}})
        EXPECT_EQ(OutputGeometry(c.W, 4, c.scale).Wo, c.Wo) << c.W << " x" << c.scale;
}

TEST(OutputGeometry, GridMaps_Table)
{
    // 640-wide reference, 64-pixel points: centres 31.5, 63.5, ..., 607.5.
    cv::Mat ref = brennic::stacking::test::texture(640, 96, 1);
    APGrid grid(ref, 64, 5.0);
    ASSERT_EQ(grid.shape().second, 19);
    OutputGeometry g(640, 96, 1.0, &grid);
    ASSERT_FALSE(g.fxmap.empty());
    struct Case {
        int col;
        float fx;
    };
    for (const Case& c : std::vector<Case>{{0, 0.0f}, {31, 0.0f}, {32, 0.015625f}, {63, 0.984375f}, {608, 18.0f}, {639, 18.0f}})
        EXPECT_EQ(g.fxmap.at<float>(5, c.col), c.fx) << c.col;
    // Rows of fxmap are equal; columns of fymap are equal and clipped.
    EXPECT_EQ(g.fxmap.at<float>(0, 63), g.fxmap.at<float>(95, 63));
    const int ny = grid.shape().first;
    EXPECT_EQ(g.fymap.at<float>(0, 0), 0.0f);
    EXPECT_EQ(g.fymap.at<float>(95, 17), float(ny - 1));
    EXPECT_EQ(g.fymap.at<float>(40, 0), g.fymap.at<float>(40, 600));
}

TEST(OutputGeometry, PatchSideEqualsReference_FiniteZeroMap)
{
    cv::Mat ref = brennic::stacking::test::texture(64, 100, 1);
    APGrid grid(ref, 64, 5.0);
    OutputGeometry g(64, 100, 1.5, &grid);
    double lo, hi;
    cv::minMaxLoc(g.fxmap, &lo, &hi);
    EXPECT_EQ(lo, 0.0);
    EXPECT_EQ(hi, 0.0);
    cv::minMaxLoc(g.fymap, &lo, &hi);
    EXPECT_GE(lo, 0.0);
    EXPECT_LE(hi, grid.shape().first - 1.0);
    EXPECT_TRUE(std::isfinite(hi));
}
