/*
 * Sends mouse, wheel and key events to ImageView and PanView and checks the drag state, the
 * cursor, the view fields and the emitted signals. A press chooses the drag: the right button
 * pans, an active tool comes before the divider, and a press that hits neither pans. Moves then
 * update off, roi or split, and the release ends the drag. The limb tool reports a point on the
 * press instead of starting a drag, and without an image no drag starts.
 */
#include "widgets/image_view.h"

#include "qt_test_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace brennic::widgets {
namespace {

using namespace test;

// A 200 x 100 image shown at 1:1 with its corner at the widget origin, so
// widget and image coordinates agree.
class InputTest : public test::QtTest {
protected:
    void SetUp() override
    {
        ensure_app();
        view.resize(400, 320);
        // The signals are connected after this call, so rois, limbs and zooms start empty. Turning
        // fit off keeps a later resize from replacing the scale and offset set by hand.
        view.set_images(solid(200, 100, Qt::gray), solid(200, 100, Qt::black));
        view.scale = 1.0;
        view.off = QPointF(0, 0);
        view.fit = false;
        QObject::connect(&view, &ImageView::roiChanged,
                         [this](std::optional<RegionRect> r) { rois.push_back(r); });
        QObject::connect(&view, &ImageView::limbClicked,
                         [this](double x, double y) { limbs.emplace_back(x, y); });
        QObject::connect(&view, &ImageView::zoomChanged, [this](double s) { zooms.push_back(s); });
    }
    // Sends exactly one move, so a test that finds one emitted value also shows that press and
    // release emit none.
    void drag(QPointF a, QPointF b)
    {
        press(view, a);
        move(view, b);
        release(view, b);
    }
    ImageView view;
    std::vector<std::optional<RegionRect>> rois;
    std::vector<QPointF> limbs;
    std::vector<double> zooms;
};

TEST_F(InputTest, Wheel_ZoomsAboutCursorAndLeavesFit)
{
    view.fit_view();
    const QPointF p(150, 100);
    const QPointF ip = view.to_img(p);
    const double s0 = view.scale;
    wheel(view, p, 120);
    // The factor is 1.15 to the power of delta / 120: a notch of 120 gives 1.15, -120 undoes it,
    // and 30 gives the fourth root.
    EXPECT_NEAR(view.scale, s0 * 1.15, 1e-12);
    EXPECT_NEAR(view.to_img(p).x(), ip.x(), 1e-9);
    EXPECT_NEAR(view.to_img(p).y(), ip.y(), 1e-9);
    EXPECT_FALSE(view.fit);
    EXPECT_EQ(zooms.back(), view.scale);

    wheel(view, p, -120);
    EXPECT_NEAR(view.scale, s0, 1e-12);
    wheel(view, p, 30);
    EXPECT_NEAR(view.scale, s0 * std::pow(1.15, 0.25), 1e-12);
}

TEST_F(InputTest, Wheel_ClampsToLimits)
{
    view.scale = 30.0;
    // 30 * 1.15 = 34.5 is cut to 32, and further down 0.021 / 1.15 = 0.0183 is raised to 0.02.
    wheel(view, QPointF(10, 10), 120);
    EXPECT_EQ(view.scale, 32.0);
    wheel(view, QPointF(10, 10), 480);
    EXPECT_EQ(view.scale, 32.0);
    view.scale = 0.021;
    wheel(view, QPointF(10, 10), -120);
    EXPECT_EQ(view.scale, 0.02);
}

TEST_F(InputTest, DoubleClick_TogglesFitAndOneToOne)
{
    view.fit_view();
    // From fit a double click goes to 1:1, and from there back to fit, which is 0.98 * min(400 /
    // 200, 320 / 100) = 1.96.
    double_click(view, QPointF(30, 30));
    EXPECT_NEAR(view.scale, 1.0, 1e-12);
    EXPECT_FALSE(view.fit);
    EXPECT_FALSE(view._drag);
    double_click(view, QPointF(30, 30));
    EXPECT_TRUE(view.fit);
    EXPECT_DOUBLE_EQ(view.scale, 0.98 * 2.0);
}

TEST_F(InputTest, DoubleClickWithLimbTool_AddsNoPoint)
{
    view.limb_tool = true;
    double_click(view, QPointF(30, 30));
    EXPECT_TRUE(limbs.empty());
}

struct RoiCase {
    const char* name;
    QPointF a, b;
    std::optional<RegionRect> want;
};

TEST_F(InputTest, RoiDrag_OrderedClippedOrNone)
{
    view.roi_tool = true;
    // Corners are sorted, clipped to the 200 x 100 image and cut to whole pixels, not rounded:
    // 10.7 becomes 10 and 60.9 becomes 60. A side of 16 is the smallest accepted; with 15 the
    // region becomes nullopt, and that is emitted too.
    const RoiCase cases[] = {
        {"down-right", {10.7, 20.2}, {60.9, 70.5}, RegionRect{10, 20, 60, 70}},
        {"up-left", {60.9, 70.5}, {10.7, 20.2}, RegionRect{10, 20, 60, 70}},
        {"beyond image", {150, 50}, {500, 400}, RegionRect{150, 50, 200, 100}},
        {"beyond origin", {40, 40}, {-30, -10}, RegionRect{0, 0, 40, 40}},
        {"exactly 16", {10, 10}, {26, 26}, RegionRect{10, 10, 26, 26}},
        {"15 wide", {10, 10}, {25, 50}, std::nullopt},
        {"15 high", {10, 10}, {50, 25}, std::nullopt},
    };
    for (const auto& c : cases) {
        rois.clear();
        drag(c.a, c.b);
        ASSERT_EQ(rois.size(), 1u) << c.name;
        EXPECT_EQ(rois[0], c.want) << c.name;
        EXPECT_EQ(view.roi, c.want) << c.name;
        EXPECT_FALSE(view._drag) << c.name;
    }
}

TEST_F(InputTest, RoiDrag_EmitsOnEveryMoveFromAnchor)
{
    view.roi_tool = true;
    press(view, QPointF(10, 10));
    EXPECT_TRUE(rois.empty());  // the press alone sets nothing
    // The drag is 15 wide here and gives nullopt, then 16 wide and gives a region, so a drag can
    // recover from being too small. The repeated position emits again, as no change is required.
    move(view, QPointF(25, 50));
    move(view, QPointF(26, 50));
    move(view, QPointF(26, 50));
    ASSERT_EQ(rois.size(), 3u);
    EXPECT_EQ(rois[0], std::nullopt);
    EXPECT_EQ(rois[1], (RegionRect{10, 10, 26, 50}));
    EXPECT_EQ(rois[2], rois[1]);
}

TEST_F(InputTest, LimbPress_InclusiveImageBounds)
{
    view.limb_tool = true;
    // The far corner counts as inside although the last pixel is (199, 99); one step beyond an
    // edge is dropped without a signal.
    press(view, QPointF(200, 100));
    press(view, QPointF(0, 0));
    press(view, QPointF(201, 50));
    press(view, QPointF(50, -1));
    ASSERT_EQ(limbs.size(), 2u);
    EXPECT_EQ(limbs[0], QPointF(200, 100));
    EXPECT_EQ(limbs[1], QPointF(0, 0));
    EXPECT_FALSE(view._drag);
}

TEST_F(InputTest, LimbPress_UnroundedImageCoordinates)
{
    view.limb_tool = true;
    view.scale = 2.0;
    view.off = QPointF(10, 20);
    // (15 - 10) / 2 = 2.5 and (27 - 20) / 2 = 3.5: limb points keep their fractions, unlike the
    // corners of a region.
    press(view, QPointF(15, 27));
    ASSERT_EQ(limbs.size(), 1u);
    EXPECT_DOUBLE_EQ(limbs[0].x(), 2.5);
    EXPECT_DOUBLE_EQ(limbs[0].y(), 3.5);
}

TEST_F(InputTest, Divider_CatchesWithinNinePixels)
{
    view.compare = true;  // divider at x = 100
    // Distances of 8.5 and 8.99 catch the divider, exactly 9 does not. At y = 300 the cursor is
    // below the 100 high image, so the divider can be caught there too.
    move(view, QPointF(108.5, 300), Qt::NoButton);
    EXPECT_EQ(view.cursor().shape(), Qt::SizeHorCursor);
    move(view, QPointF(109, 10), Qt::NoButton);
    EXPECT_EQ(view.cursor().shape(), Qt::ArrowCursor);
    move(view, QPointF(91.01, 10), Qt::NoButton);
    EXPECT_EQ(view.cursor().shape(), Qt::SizeHorCursor);

    press(view, QPointF(108.5, 300));
    ASSERT_TRUE(view._drag);
    EXPECT_EQ(view._drag->kind, ImageView::Drag::Split);
    // The split is the x position over the image width, 150 / 200 = 0.75. The next moves would
    // give -0.2 and 4.5 and are held at 0.02 and 0.98.
    move(view, QPointF(150, 300));
    EXPECT_DOUBLE_EQ(view.split, 0.75);
    move(view, QPointF(-40, 300));
    EXPECT_DOUBLE_EQ(view.split, 0.02);
    move(view, QPointF(900, 300));
    EXPECT_DOUBLE_EQ(view.split, 0.98);
    release(view, QPointF(900, 300));

    // The last drag left the divider at x = 196, so it goes back to x = 100 before the 9 pixel
    // case.
    view.split = 0.5;
    press(view, QPointF(109, 10));  // 9 px from the divider
    ASSERT_TRUE(view._drag);
    EXPECT_EQ(view._drag->kind, ImageView::Drag::Pan);
}

TEST_F(InputTest, HoverCursor_FollowsTools)
{
    move(view, QPointF(50, 50), Qt::NoButton);
    EXPECT_EQ(view.cursor().shape(), Qt::ArrowCursor);
    view.roi_tool = true;
    move(view, QPointF(50, 50), Qt::NoButton);
    EXPECT_EQ(view.cursor().shape(), Qt::CrossCursor);
    view.roi_tool = false;
    view.limb_tool = true;
    move(view, QPointF(50, 50), Qt::NoButton);
    EXPECT_EQ(view.cursor().shape(), Qt::CrossCursor);
}

TEST_F(InputTest, RightPress_AlwaysPans)
{
    view.compare = true;
    view.roi_tool = true;
    view.limb_tool = true;
    // This point lies on the divider with both tools on, so panning has to win over all three.
    press(view, QPointF(100, 50), Qt::RightButton);
    ASSERT_TRUE(view._drag);
    EXPECT_EQ(view._drag->kind, ImageView::Drag::Pan);
    EXPECT_EQ(view.cursor().shape(), Qt::ClosedHandCursor);
    EXPECT_TRUE(limbs.empty());
    release(view, QPointF(100, 50), Qt::RightButton);
    EXPECT_EQ(view.cursor().shape(), Qt::ArrowCursor);
}

TEST_F(InputTest, ToolsGoBeforeDivider)
{
    view.compare = true;
    view.roi_tool = true;
    press(view, QPointF(100, 50));
    ASSERT_TRUE(view._drag);
    EXPECT_EQ(view._drag->kind, ImageView::Drag::Roi);
}

TEST_F(InputTest, Pan_MovesFromPressStateAndSurvivesResize)
{
    view.show();
    view.fit_view();
    const QPointF off0 = view.off;
    press(view, QPointF(50, 50));
    // The steps add up to (30, 10). The offset is expected to follow the distance from the press
    // point, so the number of moves must not matter.
    for (int i = 1; i <= 20; ++i)
        move(view, QPointF(50 + 1.5 * i, 50 + 0.5 * i));
    release(view, QPointF(80, 60));
    EXPECT_EQ(view.off, off0 + QPointF(30, 10));
    EXPECT_FALSE(view.fit);

    // The pan ended fit mode, so this resize must leave the offset alone.
    view.resize(500, 400);
    QApplication::processEvents();
    EXPECT_EQ(view.off, off0 + QPointF(30, 10));
    double_click(view, QPointF(10, 10));
    EXPECT_TRUE(view.fit);
    double_click(view, QPointF(10, 10));
    EXPECT_NEAR(view.scale, 1.0, 1e-12);
}

TEST_F(InputTest, NoImage_PressOnlyTakesFocus)
{
    view.set_images(QImage());
    view.show();
    press(view, QPointF(50, 50));
    EXPECT_FALSE(view._drag);
    move(view, QPointF(60, 60));
    EXPECT_EQ(view.off, QPointF(0, 0));
}

// Counts the key events that reach it after the view ignored them.
class KeySink : public QWidget {
public:
    int presses = 0, releases = 0;

protected:
    void keyPressEvent(QKeyEvent*) override { ++presses; }
    void keyReleaseEvent(QKeyEvent*) override { ++releases; }
};

TEST(ImageViewKeys, Space_HoldsUntilReleaseIgnoringAutoRepeat)
{
    ensure_app();
    KeySink parent;
    // The parent deletes the view as its child, so the test must not. Qt passes key events that
    // the view ignores on to this parent, where they are counted.
    auto* view = new ImageView;
    view->setParent(&parent);
    EXPECT_TRUE(key(*view, QEvent::KeyPress, Qt::Key_Space));
    EXPECT_TRUE(view->_hold);
    EXPECT_EQ(parent.presses, 0);
    // Auto-repeats are ignored by the view and reach the parent.
    key(*view, QEvent::KeyRelease, Qt::Key_Space, true);
    key(*view, QEvent::KeyPress, Qt::Key_Space, true);
    EXPECT_TRUE(view->_hold);
    EXPECT_EQ(parent.presses, 1);
    EXPECT_EQ(parent.releases, 1);
    EXPECT_TRUE(key(*view, QEvent::KeyRelease, Qt::Key_Space));
    EXPECT_FALSE(view->_hold);
    EXPECT_EQ(parent.releases, 1);
    // A key the view does not use travels on to the parent, giving its second press after the
    // auto-repeat.
    key(*view, QEvent::KeyPress, Qt::Key_A);
    EXPECT_EQ(parent.presses, 2);
}

TEST(PanViewSignal, PannedOncePerDragMove)
{
    ensure_app();
    PanView view;
    view.resize(400, 320);
    int panned = 0;
    QObject::connect(&view, &PanView::panned, [&] { ++panned; });
    press(view, QPointF(10, 10));  // no image: no drag
    move(view, QPointF(20, 20));
    EXPECT_EQ(panned, 0);
    release(view, QPointF(20, 20));

    view.set_images(solid(100, 100, Qt::gray));
    move(view, QPointF(20, 20), Qt::NoButton);
    EXPECT_EQ(panned, 0);
    // Only moves during a drag emit: three moves give three signals, while the hover before, the
    // release and the hover after add none.
    press(view, QPointF(20, 20));
    move(view, QPointF(30, 20));
    move(view, QPointF(40, 20));
    move(view, QPointF(50, 20));
    EXPECT_EQ(panned, 3);
    release(view, QPointF(50, 20));
    move(view, QPointF(60, 20), Qt::NoButton);
    EXPECT_EQ(panned, 3);
}

}  // namespace
}  // namespace brennic::widgets
