/*
 * Checks the maps that tell where in the source each output pixel is sampled, and the cubic remap
 * that reads a source through such maps. The geometry tests build an OutputGeometry, with or
 * without an APGrid, and compare its sizes, per-axis tables and sampling_maps strips with values
 * worked out by hand or by cv::remap. The remap_cubic tests compare its raw output bytes with
 * those of cv::remap. Random data comes from fixed seeds, so a failure repeats.
 */
#include "stacking/output_geometry.h"

#include "synth.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace brennic::stacking;

TEST(OutputGeometry, ScaleOne_IdentityMaps)
{
    OutputGeometry g(37, 23, 1.0);
    EXPECT_EQ(g.Wo, 37);
    EXPECT_EQ(g.Ho, 23);
    cv::Mat mx, my;
    // Empty shift fields leave just the global shift, here zero, so each sample lands on its own
    // pixel.
    g.sampling_maps(0, g.Ho, 0.0f, 0.0f, {}, {}, mx, my);
    for (int y = 0; y < g.Ho; ++y)
        for (int x = 0; x < g.Wo; ++x) {
            ASSERT_EQ(mx.at<float>(y, x), float(x));
            ASSERT_EQ(my.at<float>(y, x), float(y));
        }
    EXPECT_TRUE(g.fx.empty());
    EXPECT_TRUE(g.fy.empty());
    EXPECT_TRUE(mx.isContinuous());
    EXPECT_EQ(mx.type(), CV_32F);
}

TEST(OutputGeometry, ScaleTwo_HalfPixelCentres)
{
    OutputGeometry g(3, 2, 2.0);
    EXPECT_EQ(g.Wo, 6);
    EXPECT_EQ(g.Ho, 4);
    // Output pixel centres map back as (x + 0.5) / 2 - 0.5: x = 0 gives -0.25 and x = 5 gives
    // 2.25. Samples may therefore lie slightly outside the frame.
    const std::vector<float> want = {-0.25f, 0.25f, 0.75f, 1.25f, 1.75f, 2.25f};
    EXPECT_EQ(g.xs, want);
    EXPECT_EQ(g.ys[3], 1.25f);
    // Maps of rows 2 and 3 alone, moved by (0.5, -1).
    cv::Mat mx, my;
    g.sampling_maps(2, 2, 0.5f, -1.0f, {}, {}, mx, my);
    ASSERT_EQ(mx.size(), cv::Size(6, 2));
    // Column 5 sits at 2.25 and moves by 0.5. Row indices count from the strip's start, so row 0
    // below is output row 2: 0.75 - 1 = -0.25.
    EXPECT_EQ(mx.at<float>(1, 5), 2.75f);
    EXPECT_EQ(my.at<float>(0, 0), -0.25f);
}

TEST(OutputGeometry, FractionalScale_SizesRoundHalfToEven)
{
    struct Case {
        int W;
        double scale;
        int Wo;
    };
    // Each product ends in .5, so the tie rule decides: 154.5 goes down to 154 and 12.5 to 12,
    // where rounding half up would give 155 and 13.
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
    ASSERT_EQ(g.fx.size(), 640u);
    struct Case {
        int col;
        float fx;
    };
    // The values follow (col - 31.5) / 32, clipped to the grid: column 32 gives 0.5 / 32 =
    // 0.015625, column 31 would be negative and becomes 0, and column 608 would pass 18 and stops
    // there.
    for (const Case& c : std::vector<Case>{{0, 0.0f}, {31, 0.0f}, {32, 0.015625f}, {63, 0.984375f}, {608, 18.0f}, {639, 18.0f}})
        EXPECT_EQ(g.fx[std::size_t(c.col)], c.fx) << c.col;
    // Rows are clipped to the grid too.
    const int ny = grid.shape().first;
    EXPECT_EQ(g.fy[0], 0.0f);
    EXPECT_EQ(g.fy[95], float(ny - 1));
}

// A 64-pixel point in a frame 64 wide leaves room for a single grid column, so there is no spacing
// between centres to divide by. The horizontal table must then be zeros, not NaN or infinity.
TEST(OutputGeometry, PatchSideEqualsReference_FiniteZeroMap)
{
    cv::Mat ref = brennic::stacking::test::texture(64, 100, 1);
    APGrid grid(ref, 64, 5.0);
    OutputGeometry g(64, 100, 1.5, &grid);
    EXPECT_EQ(*std::min_element(g.fx.begin(), g.fx.end()), 0.0f);
    EXPECT_EQ(*std::max_element(g.fx.begin(), g.fx.end()), 0.0f);
    const float lo = *std::min_element(g.fy.begin(), g.fy.end());
    const float hi = *std::max_element(g.fy.begin(), g.fy.end());
    EXPECT_GE(lo, 0.0f);
    EXPECT_LE(hi, grid.shape().first - 1.0f);
    EXPECT_TRUE(std::isfinite(hi));
}

// The fused maps must be bit for bit what the full-size grid maps, cv::remap
// of the fields and the element-wise sums give, at integer and fractional
// scales and in strips starting anywhere.
TEST(OutputGeometry, SamplingMaps_BitIdenticalToRemapOfFullMaps)
{
    for (double scale : {1.0, 1.5, 2.0, 3.0}) {
        const cv::Mat ref = brennic::stacking::test::texture(150, 110, 4);
        APGrid grid(ref, 32, 5.0);
        OutputGeometry g(150, 110, scale, &grid);
        const auto [ny, nx] = grid.shape();
        cv::Mat fdx(ny, nx, CV_32F), fdy(ny, nx, CV_32F);
        cv::RNG rng(unsigned(scale * 10));
        rng.fill(fdx, cv::RNG::UNIFORM, -3.0, 3.0);
        rng.fill(fdy, cv::RNG::UNIFORM, -3.0, 3.0);
        cv::Mat fxmap(g.Ho, g.Wo, CV_32F), fymap(g.Ho, g.Wo, CV_32F);
        for (int y = 0; y < g.Ho; ++y)
            for (int x = 0; x < g.Wo; ++x) {
                fxmap.at<float>(y, x) = g.fx[std::size_t(x)];
                fymap.at<float>(y, x) = g.fy[std::size_t(y)];
            }
        cv::Mat ux, uy;
        cv::remap(fdx, ux, fxmap, fymap, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        cv::remap(fdy, uy, fxmap, fymap, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        const float dx = 1.37f, dy = -2.61f;
        // The strip starts at row 7 and stops 5 rows before the end, so mixing up strip rows and
        // output rows shows.
        const int y0 = 7, rows = g.Ho - 12;
        cv::Mat mx, my;
        g.sampling_maps(y0, rows, dx, dy, fdx, fdy, mx, my);
        int differing = 0;
        for (int r = 0; r < rows; ++r)
            for (int x = 0; x < g.Wo; ++x) {
                const int y = y0 + r;
                // The brackets matter: float addition is not associative, so the local shift is
                // added before the global one. A NaN counts as differing too, since it equals
                // nothing.
                differing += mx.at<float>(r, x) != (g.xs[std::size_t(x)] + ux.at<float>(y, x)) + dx;
                differing += my.at<float>(r, x) != (g.ys[std::size_t(y)] + uy.at<float>(y, x)) + dy;
            }
        EXPECT_EQ(differing, 0) << "scale " << scale;
    }
}

TEST(RemapCubic, BitIdenticalToCvRemap)
{
    // Positions inside, on the 1/64 halves of the fixed-point steps, across
    // and far past the edges, and not numbers; grey and colour sources down
    // to one pixel.
    cv::RNG rng(11);
    const std::vector<cv::Size> sizes = {{37, 29}, {1, 1}, {3, 2}, {4, 4}, {2, 9}};
    for (const cv::Size& sz : sizes)
        for (const int type : {CV_32FC1, CV_32FC3}) {
            cv::Mat src(sz, type);
            rng.fill(src, cv::RNG::UNIFORM, -1.0, 2.0);
            cv::Mat mx(23, 41, CV_32F), my(23, 41, CV_32F);
            for (int y = 0; y < mx.rows; ++y)
                for (int x = 0; x < mx.cols; ++x) {
                    // Spreads five kinds of position over the map. Kind 3 at x = 3 falls on rows
                    // 0, 5, 10, 15 and 20, so my gets five NaNs; kinds 0 and 4 and the rest of
                    // kind 3 keep the plain draw.
                    const int kind = (x + 3 * y) % 5;
                    float u = float(rng.uniform(-2.0, sz.width + 1.0));
                    float v = float(rng.uniform(-2.0, sz.height + 1.0));
                    if (kind == 1) {
                        // Odd multiples of 1/64 lie midway between two 1/32 steps, where the tie
                        // must be broken as cv::remap does.
                        u = float(rng.uniform(-200, 200 * sz.width)) / 64.0f;
                        v = float(rng.uniform(-200, 200 * sz.height)) / 64.0f;
                    } else if (kind == 2) {
                        u = float(rng.uniform(-1e6, 1e6));
                    } else if (kind == 3 && x == 3) {
                        v = std::numeric_limits<float>::quiet_NaN();
                    }
                    mx.at<float>(y, x) = u;
                    my.at<float>(y, x) = v;
                }
            cv::Mat want, got;
            cv::remap(src, want, mx, my, cv::INTER_CUBIC, cv::BORDER_REPLICATE);
            remap_cubic(src, mx, my, got);
            // Size and type come first because the byte count below is taken from want; a smaller
            // got would be read past its end.
            ASSERT_EQ(got.size(), want.size());
            ASSERT_EQ(got.type(), want.type());
            EXPECT_EQ(std::memcmp(got.data, want.data, want.total() * want.elemSize()), 0)
                << sz << " type " << type << " max diff " << cv::norm(got, want, cv::NORM_INF);
        }
}

TEST(RemapCubic, StackingMaps_BitIdenticalToCvRemap)
{
    // The maps of real passes: neighbouring columns (scale 1), half steps
    // (scale 2), a third of a step (scale 3), with smoothly varying shifts
    // that cross the 1/32 steps, and scattered positions.
    cv::RNG rng(12);
    for (const int type : {CV_32FC1, CV_32FC3}) {
        // A step of -1 is no scale: it selects the scattered positions in the else branch.
        for (const double step : {1.0, 0.5, 1.0 / 3.0, -1.0}) {
            cv::Mat src(150, 203, type);
            rng.fill(src, cv::RNG::UNIFORM, 0.0, 1.0);
            cv::Mat mx(160, 211, CV_32F), my(160, 211, CV_32F);
            for (int y = 0; y < mx.rows; ++y)
                for (int x = 0; x < mx.cols; ++x) {
                    // Along a row sx changes by at most 0.3 * 0.05 = 0.015 per column, under half
                    // of a 1/32 step (0.03125), so neighbours often share a fraction and then move
                    // on to the next.
                    const double sx = 0.3 * std::sin(0.05 * x + 0.02 * y), sy = 0.4 * std::cos(0.03 * y - 0.04 * x);
                    if (step > 0) {
                        mx.at<float>(y, x) = float(x * step - 3.7 + sx);
                        my.at<float>(y, x) = float(y * step * 0.9 + 1.2 + sy);
                    } else {
                        mx.at<float>(y, x) = float(rng.uniform(-3.0, 206.0));
                        my.at<float>(y, x) = float(rng.uniform(-3.0, 153.0));
                    }
                }
            cv::Mat want, got;
            cv::remap(src, want, mx, my, cv::INTER_CUBIC, cv::BORDER_REPLICATE);
            remap_cubic(src, mx, my, got);
            EXPECT_EQ(std::memcmp(got.data, want.data, want.total() * want.elemSize()), 0)
                << "type " << type << " step " << step << " max diff " << cv::norm(got, want, cv::NORM_INF);
        }
    }
}
