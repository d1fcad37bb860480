/*
 * Checks the grid lines as plain geometry, without an item or a scene, and the rounding of numbers
 * to round steps. Built paths are split into polylines at their move-to elements, then judged by
 * order, sample count and end points, which show where the far side of the tilted sphere was cut
 * off. Expected values follow from projecting a sphere of radius 100.
 */
#include "annotation/grid_lines.h"
#include "annotation/nice_number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace brennic::annotation {
namespace {

using Polyline = std::vector<QPointF>;

// Starts a new polyline at each move-to. The first element has to be one, as out.back() needs an
// entry; QPainterPath begins its paths that way.
std::vector<Polyline> runs(const QPainterPath& p)
{
    std::vector<Polyline> out;
    for (int i = 0; i < p.elementCount(); ++i) {
        const QPainterPath::Element e = p.elementAt(i);
        if (e.isMoveTo())
            out.emplace_back();
        out.back().push_back(QPointF(e.x, e.y));
    }
    return out;
}

// Index of the parallel (or, with meridian, the meridian) at d degrees in
// the thin path, when every line has one run.
int thin_index(int d, bool meridian)
{
    // Lines run from -75 to 75 in steps of 15, parallel and meridian in turn. Zero is absent
    // because it belongs to the axes, so positive angles move down by one: 30 gives 7 - 1 = 6,
    // hence index 12 for the parallel and 13 for the meridian.
    const int k = (d + 75) / 15 - (d > 0 ? 1 : 0);
    return 2 * k + (meridian ? 1 : 0);
}

TEST(GridLines, FaceOn_EveryLineWhole)
{
    const GridPaths g = build_grid_paths(100.0, 0.0);
    const auto thin = runs(g.thin);
    // Ten parallels and ten meridians, each in one run of 181 samples, one per degree from -90 to
    // 90.
    ASSERT_EQ(thin.size(), 20u);
    for (const Polyline& r : thin)
        EXPECT_EQ(r.size(), 181u);
    const Polyline& p30 = thin[thin_index(30, false)];
    EXPECT_NEAR(p30.front().x(), -86.6025, 1e-4);
    EXPECT_NEAR(p30.back().x(), 86.6025, 1e-4);
    for (const QPointF& q : p30)
        EXPECT_NEAR(q.y(), -50.0, 1e-9);
    const auto axes = runs(g.axes);
    // The equator comes first, then the central meridian from south (y 100) to north (y -100).
    ASSERT_EQ(axes.size(), 2u);
    EXPECT_EQ(axes[0].size(), 181u);
    EXPECT_NEAR(axes[1].front().y(), 100.0, 1e-9);
    EXPECT_NEAR(axes[1].back().y(), -100.0, 1e-9);
    EXPECT_NEAR(axes[1].back().x(), 0.0, 1e-9);
    EXPECT_TRUE(g.limb.boundingRect().toRect() == QRect(-100, -100, 200, 200));
}

struct TiltCase {
    double b0;
    int short_parallel;  // the 75 degree parallel cut to 123 samples
    int whole_parallel;
    double first_lat_m15;  // first latitude of the 15 degree meridian
};

class GridTilt : public ::testing::TestWithParam<TiltCase> {};

TEST_P(GridTilt, HiddenSideCut)
{
    const TiltCase c = GetParam();
    const GridPaths g = build_grid_paths(100.0, c.b0);
    const auto thin = runs(g.thin);
    ASSERT_EQ(thin.size(), 20u);
    // At tilt 7.25 the -75 parallel is visible where cos(lon) exceeds tan 75 * tan 7.25, about
    // 0.475, so up to 61.7 degrees: samples -61 to 61 make 123.
    EXPECT_EQ(thin[thin_index(c.short_parallel, false)].size(), 123u);
    EXPECT_EQ(thin[thin_index(c.whole_parallel, false)].size(), 181u);
    const Polyline& m15 = thin[thin_index(15, true)];
    // The limit lies near latitude -82.5, leaving -82 to 90, or mirrored -90 to 82: 173 samples.
    EXPECT_EQ(m15.size(), 173u);
    const double lat = c.first_lat_m15 * M_PI / 180.0;
    const double b = c.b0 * M_PI / 180.0;
    const double l = 15.0 * M_PI / 180.0;
    EXPECT_NEAR(m15.front().y(),
                -100.0 * (std::sin(lat) * std::cos(b) - std::cos(lat) * std::cos(l) * std::sin(b)),
                1e-9);
    EXPECT_EQ(thin[thin_index(75, true)].size(), 154u);

    const auto axes = runs(g.axes);
    ASSERT_EQ(axes.size(), 2u);
    const Polyline& cm = axes[1];
    // Only the pole tilted towards the observer is drawn: the last sample for north, the first for
    // south.
    const QPointF pole = c.b0 > 0 ? cm.back() : cm.front();
    EXPECT_NEAR(pole.x(), 0.0, 1e-9);
    EXPECT_NEAR(pole.y(), c.b0 > 0 ? -99.2005 : 99.2005, 1e-4);
    EXPECT_EQ(cm.size(), 173u);
}

// The two tilts mirror each other, so the cut and the whole parallel swap places.
INSTANTIATE_TEST_SUITE_P(Tilts, GridTilt,
                         ::testing::Values(TiltCase{7.25, -75, 75, -82.0},
                                           TiltCase{-7.25, 75, -75, -90.0}),
                         [](const auto& info) { return info.param.b0 > 0 ? "north" : "south"; });

TEST(GridLines, EquatorBelowCentreForPositiveTilt)
{
    const auto axes = runs(build_grid_paths(100.0, 7.25).axes);
    const Polyline& eq = axes[0];
    ASSERT_EQ(eq.size(), 181u);
    // Sample 90 of 181 is longitude 0; its y is 100 * sin 7.25, and positive means down.
    EXPECT_NEAR(eq[90].x(), 0.0, 1e-9);
    EXPECT_NEAR(eq[90].y(), 12.6199, 1e-4);
}

TEST(NiceNumber, Table)
{
    // Results are 1, 2, 5 or 10 times a power of ten, with limits at the geometric means: 250 is
    // below 316 and gives 200, 320 is above and gives 500. The last two entries sit on a limit and
    // go up. Zero and negative input give 1.
    const std::vector<std::pair<double, double>> cases = {
        {0, 1.0},       {-5, 1.0},      {1, 1},          {1.4, 1},        {1.5, 2},
        {3.0, 2},       {3.17, 5},      {3.3, 5},        {7.0, 5},        {7.2, 10},
        {9.99, 10},     {52.3, 50},     {160, 200},      {250, 200},      {999.9, 1000},
        {1000, 1000},   {0.034, 0.05},  {0.015, 0.02},   {0.0071, 0.01},  {320, 500},
        {231989, 200000}, {1.4142135623730951, 2}, {7.0710678118654755, 10},
    };
    for (const auto& [v, want] : cases)
        EXPECT_DOUBLE_EQ(nice_number(v), want) << v;
}

TEST(NiceNumber, NotFiniteGivesOne)
{
    EXPECT_EQ(nice_number(std::nan("")), 1.0);
    EXPECT_EQ(nice_number(INFINITY), 1.0);
}

}  // namespace
}  // namespace brennic::annotation
