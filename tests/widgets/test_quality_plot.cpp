/*
 * Checks the score plot through its computed curve, its rendered pixels and the clicks it reports.
 * The tests construct a view by mode, "time" or "sorted", fix its size, then call set_data,
 * because the expected coordinates depend on all three. They share one geometry: a 5 pixel margin
 * on the left and right, the highest score at y = 5 and zero at y = 75 for a height of 80. The
 * time view turns clicks into frame indices, while the sorted view stays silent.
 */
#include "widgets/quality_plot.h"

#include "qt_test_support.h"

#include <gtest/gtest.h>

namespace brennic::widgets {
namespace {

using namespace test;

const QColor BG(27, 28, 32);

class QualityPlotTest : public test::QtTest {
protected:
    void SetUp() override { ensure_app(); }
};

// Presses at each x in turn and returns the emitted indices in order; a press that emits nothing
// adds no entry. The lambda writes to a local vector, so the connection must be cut before
// returning, or a later click would write to a dead object.
std::vector<int> clicks_of(QualityPlot& plot, std::initializer_list<double> xs)
{
    std::vector<int> got;
    auto c = QObject::connect(&plot, &QualityPlot::clicked, [&](int i) { got.push_back(i); });
    for (double x : xs)
        press(plot, QPointF(x, 20));
    QObject::disconnect(c);
    return got;
}

TEST_F(QualityPlotTest, Construction_EmptyStateAndMinimumHeight)
{
    QualityPlot plot(QStringLiteral("time"));
    EXPECT_EQ(plot.minimumHeight(), 78);
    EXPECT_EQ(plot.k, 1);
    EXPECT_EQ(plot.cur, 0);
    plot.resize(200, 80);
    // A single frame makes no line: the curve stays empty and clicks are ignored.
    plot.set_data({0.5}, 1, 0);
    const QImage img = grab(plot);
    EXPECT_EQ(img.pixelColor(0, 0), BG);
    EXPECT_EQ(img.pixelColor(199, 79), BG);
    EXPECT_TRUE(clicks_of(plot, {50}).empty());
    EXPECT_TRUE(plot.curve().isEmpty());
}

TEST_F(QualityPlotTest, Decimation_10000FramesIn300Pixels)
{
    QualityPlot plot(QStringLiteral("time"));
    plot.resize(300, 80);
    std::vector<double> q(10000);
    for (size_t i = 0; i < q.size(); ++i)
        q[i] = 1.0 + double(i % 7);
    plot.set_data(q, 100, 5);
    const QPolygonF c = plot.curve();
    // One frame in 16 is kept, 10000 / 16 = 625 points, so the last point is frame 624 * 16 = 9984
    // and ends just short of the right margin.
    ASSERT_EQ(c.size(), 625);
    EXPECT_DOUBLE_EQ(c.first().x(), 5.0);
    EXPECT_DOUBLE_EQ(c.last().x(), 5.0 + 9984.0 / 9999.0 * 290.0);
    // Point 1 is frame 16, whose score is 1 + 2 = 3 against a peak of 7, so y = 75 - 3 / 7 * 70 =
    // 45.
    EXPECT_DOUBLE_EQ(c[1].y(), 75.0 - (1.0 + 16 % 7) / 7.0 * 70.0);
}

TEST_F(QualityPlotTest, FewFrames_EveryFrameOneSegmentEnds)
{
    QualityPlot plot(QStringLiteral("time"));
    plot.resize(300, 80);
    plot.set_data({0.2, 0.4}, 1, 0);
    const QPolygonF c = plot.curve();
    ASSERT_EQ(c.size(), 2);
    // Scores scale to the highest one: 0.2 is half of 0.4 and lands at y = 40.
    EXPECT_EQ(c[0], QPointF(5, 75 - 0.5 * 70));
    EXPECT_EQ(c[1], QPointF(295, 5));
}

TEST_F(QualityPlotTest, Sorted_CurveBestFirst)
{
    QualityPlot plot(QStringLiteral("sorted"));
    plot.resize(300, 80);
    plot.set_data({0.1, 0.9, 0.5}, 1, 0);
    const QPolygonF c = plot.curve();
    ASSERT_EQ(c.size(), 3);
    EXPECT_DOUBLE_EQ(c[0].y(), 5.0);
    // Pixel y grows downwards, so the better score 0.5 has the smaller y.
    EXPECT_LT(c[1].y(), c[2].y());
}

TEST_F(QualityPlotTest, ClickToIndex_RoundsHalfToEvenAndClips)
{
    QualityPlot plot(QStringLiteral("time"));
    plot.resize(110, 80);
    plot.set_data({1, 2, 3, 4, 5}, 2, 0);
    // Five frames over 100 pixels lie 25 apart. So 30 gives (30 - 5) / 25 = 1, 42.5 gives 1.5 and
    // rounds to 2, and presses outside the plot clip to frame 0 or 4.
    EXPECT_EQ(clicks_of(plot, {30, 42.5, 0, -10, 104.9, 200}), (std::vector<int>{1, 2, 0, 0, 4, 4}));
}

TEST_F(QualityPlotTest, SortedPlot_EmitsNothing)
{
    QualityPlot plot(QStringLiteral("sorted"));
    plot.resize(110, 80);
    plot.set_data({1, 2, 3, 4, 5}, 2, 0);
    EXPECT_TRUE(clicks_of(plot, {30, 60}).empty());
}

TEST_F(QualityPlotTest, AllZeroScores_FlatLineAtBottom)
{
    QualityPlot plot(QStringLiteral("time"));
    plot.resize(200, 80);
    // The peak is zero here, so there is nothing to scale by; the line must still be drawn at y =
    // 75.
    plot.set_data(std::vector<double>(50, 0.0), 10, 0);
    const QImage img = grab(plot);
    const auto drawn = [](QColor c) { return c != BG; };
    EXPECT_GT(count_pixels(img, QRect(20, 74, 160, 3), drawn), 100);
    EXPECT_EQ(count_pixels(img, QRect(20, 10, 160, 60), drawn), 0);
}

TEST_F(QualityPlotTest, TimeView_CurrentFrameAndThreshold)
{
    QualityPlot plot(QStringLiteral("time"));
    plot.resize(110, 80);
    plot.set_data({1, 2, 3, 4, 5}, 2, 2);  // threshold 4 at y = 75 - 0.8 * 70 = 19
    const QImage img = grab(plot);
    const auto green = [](QColor c) { return c.green() > 200 && c.red() < 100; };
    const auto red = [](QColor c) { return c.red() > 200 && c.green() < 100 && c.blue() < 100; };
    EXPECT_GT(count_pixels(img, QRect(54, 2, 3, 76), green), 60);  // x = 5 + 0.5 * 100
    EXPECT_GT(count_pixels(img, QRect(5, 18, 100, 3), red), 20);
    // In the time view the red mark is a horizontal threshold line, so no red may appear further
    // down.
    EXPECT_EQ(count_pixels(img, QRect(5, 30, 100, 30), red), 0);
}

struct CutCase {
    int k, column;
};

TEST_F(QualityPlotTest, SortedView_CutClampedToRange)
{
    QualityPlot plot(QStringLiteral("sorted"));
    plot.resize(110, 80);
    const auto red = [](QColor c) { return c.red() > 200 && c.green() < 100 && c.blue() < 100; };
    // The columns fit 5 + (k - 1) * 25 with k held to 1..5: 3 gives 55, 100 counts as 5 and gives
    // 105, and 0 and -3 count as 1 and give 5.
    for (const CutCase& c : {CutCase{100, 105}, CutCase{0, 5}, CutCase{-3, 5}, CutCase{3, 55}}) {
        plot.set_data({1, 2, 3, 4, 5}, c.k, 0);
        const QImage img = grab(plot);
        EXPECT_GT(count_pixels(img, QRect(c.column - 1, 2, 3, 76), red), 60) << c.k;
    }
}

}  // namespace
}  // namespace brennic::widgets
