/*
 * Checks the alignment-point grid from its layout to the shift fields it measures. The first tests
 * pin where patches start and which are kept for black, flat, coloured or undersized references.
 * Later ones render a disc with a known displacement and expect it back, within tolerance, at the
 * grid cells. The gap filling and outlier rule are tested directly on small hand-made fields, and
 * the last two tests demand bit-equal fields from the shortcuts that read only part of a frame or
 * skip building the shifted one.
 */
#include "stacking/ap_grid.h"

#include "synth.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <vector>

using namespace brennic::stacking;
using brennic::stacking::test::DiscModel;


TEST(APGrid, Layout_Table)
{
    struct Case {
        int W, ap;
        std::vector<int> x0s;
    };
    // Starts are spread evenly from 0 to W - ap, both ends included, with gaps of at most half a
    // patch, and then rounded. For 97 and 64 the span is 33, which needs two gaps of 16.5: 0, 16,
    // 33. For 40 and 15 the span 25 takes four gaps of 6.25, and 12.5 becomes 12. A width equal to
    // the patch still yields two points, both at 0.
    const std::vector<Case> cases = {
        {640, 64, {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 480, 512, 544, 576}},
        {650, 64, {0, 31, 62, 93, 123, 154, 185, 216, 247, 278, 308, 339, 370, 401, 432, 463, 493, 524, 555, 586}},
        {65, 64, {0, 1}},
        {97, 64, {0, 16, 33}},
        {64, 64, {0, 0}},
        {40, 15, {0, 6, 12, 19, 25}},
    };
    for (const Case& c : cases) {
        // Black is enough here, because the layout depends on the sizes alone and not on which
        // points are kept.
        cv::Mat ref = cv::Mat::zeros(70, c.W, CV_32F);
        APGrid g(ref, c.ap, 5.0);
        EXPECT_EQ(g.x0s, c.x0s) << c.W << " " << c.ap;
        ASSERT_EQ(g.cx.size(), c.x0s.size());
        // The centre of pixels 0 to ap - 1, so 31.5 for a 64-pixel patch.
        EXPECT_DOUBLE_EQ(g.cx[0], (c.ap - 1) / 2.0);
        EXPECT_EQ(g.shape().second, int(c.x0s.size()));
    }
}

TEST(APGrid, BlackReference_NoPointsZeroFields)
{
    cv::Mat ref = cv::Mat::zeros(128, 160, CV_32F);
    APGrid g(ref, 32, 4.0);
    EXPECT_TRUE(g.pos.empty());
    EXPECT_TRUE(g.patches.empty());
    // shape() is (rows, columns): (128 - 32) / 16 + 1 = 7 and (160 - 32) / 16 + 1 = 9. cv::Size
    // below takes the columns first.
    EXPECT_EQ(g.shape(), std::make_pair(7, 9));
    auto [dx, dy] = g.measure(ref);
    EXPECT_EQ(dx.size(), cv::Size(9, 7));
    EXPECT_EQ(cv::countNonZero(dx), 0);
    EXPECT_EQ(cv::countNonZero(dy), 0);
}

TEST(APGrid, FlatPatches_NeverKept)
{
    // Left half flat, right half textured: only right-half patches stay.
    cv::Mat ref = brennic::stacking::test::texture(128, 64, 9);
    ref(cv::Rect(0, 0, 64, 64)).setTo(0.5);
    APGrid g(ref, 32, 4.0);
    ASSERT_FALSE(g.pos.empty());
    for (const APGrid::Point& p : g.pos)
        EXPECT_GE(p.x0, 64 - 31) << p.x0;
    // Points run row by row, and patches are stored in the same order, one for each point.
    for (std::size_t k = 1; k < g.pos.size(); ++k)
        EXPECT_TRUE(g.pos[k - 1].iy < g.pos[k].iy
                    || (g.pos[k - 1].iy == g.pos[k].iy && g.pos[k - 1].ix < g.pos[k].ix));
    ASSERT_EQ(g.patches.size(), g.pos.size());
    // A 32-column view into the 128-column reference would not be continuous, so the patch must
    // have storage of its own.
    EXPECT_TRUE(g.patches[0].isContinuous());
    EXPECT_EQ(g.patches[0].size(), cv::Size(32, 32));
}

TEST(APGrid, ColourReference_Refused)
{
    cv::Mat ref = cv::Mat::zeros(64, 64, CV_32FC3);
    EXPECT_THROW(APGrid(ref, 32, 4.0), std::invalid_argument);
}

TEST(APGrid, ReferenceSmallerThanPatch_NoPointsNoOutOfImageRead)
{
    // Textured, so that a lack of contrast cannot be what removes the points; only the size can.
    cv::Mat ref = brennic::stacking::test::texture(40, 30, 2);
    APGrid g(ref, 64, 4.0);
    EXPECT_TRUE(g.pos.empty());
    auto [dx, dy] = g.measure(ref);
    EXPECT_EQ(cv::countNonZero(dx), 0);
}

TEST(APGrid, UniformLocalShift_Measured)
{
    // Whole-patch phase correlation on 64-pixel points is good to a few
    // tenths of a pixel: the sign and size of the shift must come out.
    const DiscModel m = DiscModel::make(192, 192, 80, 5);
    const cv::Mat ref = m.render(), frame = m.render(0.8, -0.6);
    APGrid g(ref, 64, 4.0);
    ASSERT_GE(g.pos.size(), 3u);
    auto [dx, dy] = g.measure(frame);
    const auto [ny, nx] = g.shape();
    EXPECT_EQ(dx.size(), cv::Size(nx, ny));
    int checked = 0;
    for (const APGrid::Point& p : g.pos) {
        // Centres lie at 31.5, 63.5, 95.5, 127.5 and 159.5 on each axis. The limit of 50 admits at
        // most the inner nine, whose corners are 46 from the disc centre, and leaves out points
        // near the rim.
        if (std::hypot(g.cx[std::size_t(p.ix)] - 96, g.cy[std::size_t(p.iy)] - 96) > 50)
            continue;
        EXPECT_NEAR(dx.at<float>(p.iy, p.ix), 0.8, 0.3);
        EXPECT_NEAR(dy.at<float>(p.iy, p.ix), -0.6, 0.3);
        ++checked;
    }
    // Without this the test would pass even if the loop had skipped every point.
    EXPECT_GT(checked, 3);
}

TEST(APGrid, ShiftBeyondMaxShift_Rejected)
{
    // A local shift of 3 pixels: measured with max_shift 5; with max_shift 1
    // every accepted value and so every regularised cell stays within 1.
    const DiscModel m = DiscModel::make(192, 192, 80, 5);
    const cv::Mat ref = m.render(), frame = m.render(3.0, 0.0);
    APGrid wide(ref, 64, 5.0), narrow(ref, 64, 1.0);
    auto [dxw, dyw] = wide.measure(frame);
    auto [dxn, dyn] = narrow.measure(frame);
    double lo, hi;
    cv::minMaxLoc(dxw, &lo, &hi);
    // Shows that the shift can be measured at all, so the narrow grid's small values come from its
    // limit.
    EXPECT_GT(hi, 2.0);
    cv::minMaxLoc(dxn, &lo, &hi);
    EXPECT_LE(std::max(std::abs(lo), std::abs(hi)), 1.0);
}

TEST(Regularize, MeasuredCellsKeptGapsFilledOutliersMedianed)
{
    // 4 x 4 field, all measured at 0.5 except one gap and one spike.
    cv::Mat d = cv::Mat(4, 4, CV_32F, cv::Scalar(0.5f));
    cv::Mat m = cv::Mat(4, 4, CV_32F, cv::Scalar(1.0f));
    // The 0 here is only a placeholder: with mask 0 it must not count as a measurement of no
    // shift.
    d.at<float>(1, 1) = 0.0f;
    m.at<float>(1, 1) = 0.0f;
    d.at<float>(2, 3) = 1.5f;  // 1.0 above its median: kept
    d.at<float>(3, 0) = 1.6f;  // more than 1.0 above: takes the median
    cv::Mat r = APGrid::_regularize(d, m);
    EXPECT_NEAR(r.at<float>(1, 1), 0.5f, 0.15f);
    EXPECT_FLOAT_EQ(r.at<float>(2, 3), 1.5f);
    // 1.6 - 0.5 = 1.1 exceeds the limit, while 1.5 - 0.5 is exactly 1.0 and passes, so the
    // comparison is strict.
    EXPECT_FLOAT_EQ(r.at<float>(3, 0), 0.5f);
    EXPECT_FLOAT_EQ(r.at<float>(0, 0), 0.5f);
}

TEST(Regularize, FarFromEveryMeasurement_ZeroBeforeMedian)
{
    // One measured corner in a 40 x 40 grid: the far corner gets 0.
    cv::Mat d = cv::Mat::zeros(40, 40, CV_32F), m = cv::Mat::zeros(40, 40, CV_32F);
    d.at<float>(0, 0) = 0.7f;
    m.at<float>(0, 0) = 1.0f;
    cv::Mat r = APGrid::_regularize(d, m);
    EXPECT_FLOAT_EQ(r.at<float>(39, 39), 0.0f);
    EXPECT_FLOAT_EQ(r.at<float>(0, 0), 0.7f);
    // The neighbour takes the full 0.7, not a value faded by distance.
    EXPECT_NEAR(r.at<float>(0, 1), 0.7f, 1e-5f);
}

TEST(Measure, TwoAcceptedPoints_ZeroFieldsThreeRegularised)
{
    const DiscModel model = DiscModel::make(192, 192, 80, 5);
    const cv::Mat ref = model.render();
    const cv::Mat frame = model.render(0.5, 0.25);
    APGrid full(ref, 64, 4.0);
    ASSERT_GT(full.pos.size(), 10u);
    // Keep only central points, which all measure the shift.
    std::vector<std::size_t> central;
    for (std::size_t k = 0; k < full.pos.size(); ++k)
        if (std::hypot(full.cx[std::size_t(full.pos[k].ix)] - 96, full.cy[std::size_t(full.pos[k].iy)] - 96) < 40)
            central.push_back(k);
    ASSERT_GE(central.size(), 3u);
    for (std::size_t keep : {2u, 3u}) {
        APGrid g = full;
        // The three lists are parallel and must be cut together. The layout stays that of the full
        // grid, so the fields keep their size.
        g.pos.clear();
        g.patches.clear();
        g.correlators.clear();
        for (std::size_t j = 0; j < keep; ++j) {
            g.pos.push_back(full.pos[central[j]]);
            g.patches.push_back(full.patches[central[j]]);
            g.correlators.push_back(full.correlators[central[j]]);
        }
        auto [dx, dy] = g.measure(frame);
        if (keep == 2) {
            // Two points are too few to trust, so the fields are zero although the frame really is
            // displaced.
            EXPECT_EQ(cv::countNonZero(dx), 0);
            EXPECT_EQ(cv::countNonZero(dy), 0);
        } else {
            const APGrid::Point& p = g.pos[0];
            EXPECT_NEAR(dx.at<float>(p.iy, p.ix), 0.5, 0.3);
            EXPECT_NEAR(dy.at<float>(p.iy, p.ix), 0.25, 0.3);
            EXPECT_GT(dx.at<float>(p.iy, p.ix), 0.1f);
        }
    }
}

TEST(Measure, ExtentOnly_SameFieldsAsWholeFrame)
{
    const DiscModel model = DiscModel::make(256, 192, 70, 8);
    const cv::Mat ref = model.render();
    const APGrid grid(ref, 32, 4.0);
    ASSERT_GE(grid.pos.size(), 3u);
    // The disc leaves the corners without points: the extent is smaller.
    EXPECT_LT(grid.extent.area(), 256 * 192);
    // The intersection equals the patch only if the extent contains it whole.
    for (const APGrid::Point& p : grid.pos)
        EXPECT_EQ(grid.extent & cv::Rect(p.x0, p.y0, 32, 32), cv::Rect(p.x0, p.y0, 32, 32));
    const cv::Mat frame = model.render(0.6, -0.4);
    const auto [wx, wy] = grid.measure(frame);
    // The clone cuts the tie to the frame, so the crop holds nothing beyond the extent. Its
    // top-left corner tells measure where the crop sits in full-frame coordinates.
    const auto [px, py] = grid.measure(frame(grid.extent).clone(), grid.extent.tl());
    EXPECT_EQ(cv::norm(wx, px, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(wy, py, cv::NORM_INF), 0.0);
    // Rules out a pass in which both sides are merely zero.
    EXPECT_GT(cv::norm(wx, cv::NORM_INF), 0.1);
    EXPECT_THROW(grid.measure(frame(cv::Rect(0, 0, 100, 100)).clone()), std::invalid_argument);
}

TEST(Measure, Shifted_SameFieldsAsMeasuringTheShiftedFrame)
{
    // Global shifts that move the patches over the border and off whole pixels.
    const DiscModel model = DiscModel::make(256, 192, 70, 8);
    const cv::Mat ref = model.render();
    const APGrid grid(ref, 32, 4.0);
    ASSERT_GE(grid.pos.size(), 3u);
    const cv::Mat frame = model.render(2.6, -1.4);
    // The first shift nearly undoes the rendered one, leaving 0.05 pixels on each axis; the second
    // leaves 2.9 and -2.1, still under the limit of 4. The third is a whole number in y only and
    // carries patches past the border.
    for (const cv::Point2d s : {cv::Point2d(2.55, -1.45), cv::Point2d(-0.3, 0.7), cv::Point2d(60.25, -41.0)}) {
        const auto [ax, ay] = grid.measure(shift_image(frame, s.x, s.y));
        const auto [bx, by] = grid.measure_shifted(frame, s.x, s.y);
        EXPECT_EQ(cv::norm(ax, bx, cv::NORM_INF), 0.0) << s;
        EXPECT_EQ(cv::norm(ay, by, cv::NORM_INF), 0.0) << s;
    }
    EXPECT_THROW(grid.measure_shifted(frame(cv::Rect(0, 0, 100, 100)).clone(), 0, 0), std::invalid_argument);
}
