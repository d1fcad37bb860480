/*
 * Checks the distance and area measures: captions, saved records, handles, and the way a drag
 * changes them. Most tests share a scene whose scale callback reads the fixture's km, so a test
 * changes km and then triggers a caption refresh to see the effect. Gestures run as press, move
 * and release through the scene, and results are read from the item's fields. Several tests clear
 * _dirty after setup so that a later change of it can be told apart.
 */
#include "annotation/measures.h"
#include "annotation/scene.h"
#include "tests/annotation/annot_support.h"

#include <QFontMetricsF>

#include <cmath>

namespace brennic::annotation::test {
namespace {

TEST(MeasureText, SnapAndMsh)
{
    // Angles go to the nearest multiple of 15, and ties to the even multiple: 22.5 is 1.5 steps
    // and becomes 30, 37.5 is 2.5 steps and also becomes 30.
    const std::pair<double, double> snaps[] = {{44.9, 45},  {7.5, 0},    {22.5, 30},
                                               {37.5, 30},  {-22.5, -30}, {7.500001, 15},
                                               {172.5, 180}};
    for (const auto& [deg, out] : snaps)
        EXPECT_EQ(_snap(deg), out) << deg;
    // Values from 100 up get no decimals, smaller ones get one, and exact halves go to the even
    // digit. The format is chosen before rounding, so 99.95 prints as "100.0" and not "100".
    const std::pair<double, const char*> msh[] = {
        {100, "100"}, {1234.5, "1234"}, {150.5, "150"}, {151.5, "152"}, {99.94, "99.9"},
        {99.95, "100.0"}, {0.25, "0.2"}, {0, "0.0"}, {-3, "-3.0"}};
    for (const auto& [v, text] : msh)
        EXPECT_EQ(fmt_msh(v).toStdString(), text) << v;
}

class MeasureTest : public QtTest {
protected:
    MeasureTest()
    {
        scene.set_base(widgets::test::solid(1000, 1000, Qt::gray));
        // The callback reads km on every call; zero or less stands for an image without a scale.
        scene.scale_cb = [this]() -> std::optional<ScaleInfo> {
            if (km <= 0)
                return std::nullopt;
            return ScaleInfo{1.0, km};
        };
    }
    // Kilometres per scene unit. Declared before scene, so it outlives the scene whose callback
    // reads it.
    double km = 500.0;
    AnnotScene scene;
};

TEST_F(MeasureTest, Distance_CaptionInKmAndEarths)
{
    LineMeasure* m = scene.add_line(QLineF(100, 200, 300, 200), std::nullopt, false);
    // 200 units * 500 km are 100,000 km, about 7.8 Earth diameters.
    EXPECT_EQ(m->_cap, (QStringList{"~100.000 km", "~7.8x Tierras"}));
    scene.set_lang("ca");
    EXPECT_EQ(m->_cap, (QStringList{"~100.000 km", "~7.8x Terres"}));
    km = 0;
    // Changing km does not reach the captions by itself; this call makes the scene's measures
    // rebuild them.
    scene.refresh_dependents();
    EXPECT_EQ(m->_cap, QStringList{"sense escala"});
    scene.set_lang("es");
    EXPECT_EQ(m->_cap, QStringList{"sin escala"});
    LineMeasure loose(0, 0, 10, 0);
    EXPECT_EQ(loose._cap, QStringList{"sin escala"});
    const QFontMetricsF fm(loose._font);
    // A caption of one line is as high as ascent plus descent, with no line spacing added.
    EXPECT_DOUBLE_EQ(loose._cap_size().second, fm.ascent() + fm.descent());
}

TEST_F(MeasureTest, Distance_CaptionBelowOrRightOfSegment)
{
    // The caption sits 8 units below a horizontal segment and 8 to the right of a vertical one,
    // centred along it. The direction of drawing makes no difference, and a segment of no length
    // counts as horizontal.
    struct Case {
        QPointF d;
        bool below;
    } cases[] = {{{200, 0}, true}, {{-200, 0}, true}, {{0, 150}, false}, {{0, -150}, false},
                 {{0, 0}, true}};
    for (const auto& c : cases) {
        LineMeasure m(0, 0, c.d.x(), c.d.y());
        const QRectF r = m._cap_rect();
        const auto [w, h] = m._cap_size();
        if (c.below) {
            EXPECT_NEAR(r.top(), 8.0, 1e-9);
            EXPECT_NEAR(r.center().x(), c.d.x() / 2, 1e-9);
        } else {
            EXPECT_NEAR(r.left(), 8.0, 1e-9);
            EXPECT_NEAR(r.center().y(), c.d.y() / 2, 1e-9);
        }
        EXPECT_DOUBLE_EQ(r.width(), w);
        EXPECT_DOUBLE_EQ(r.height(), h);
    }
}

TEST_F(MeasureTest, Distance_EndDrags)
{
    LineMeasure* m = scene.add_line(QLineF(100, 100, 105, 100));
    // The point is 3 units from the first end and 2 from the second, so order decides here and not
    // nearness.
    EXPECT_EQ(m->_end_at({3, 0}), 1);  // both ends in reach: the first
    scene.removeItem(m);
    // removeItem hands ownership back to the caller, and the scene's own list still holds the
    // pointer, so it is emptied before the delete.
    scene.measures.clear();
    delete m;

    m = scene.add_line(QLineF(100, 100, 300, 100));
    scene._dirty = false;
    const QStringList before = m->_cap;
    // Second end, with Shift, to a point at 40 degrees.
    const double a = 40 * M_PI / 180;
    const QPointF to(100 + 100 * std::cos(a), 100 + 100 * std::sin(a));
    scene_mouse(scene, QEvent::GraphicsSceneMousePress, {300, 100}, {300, 100});
    // With Shift, 40 degrees snaps to 45 while the length of 100 is kept, so the end does not land
    // exactly under the pointer. The other end stays fixed.
    scene_mouse(scene, QEvent::GraphicsSceneMouseMove, to, {300, 100}, Qt::ShiftModifier);
    EXPECT_TRUE(scene._dirty);
    EXPECT_EQ(m->pos(), QPointF(100, 100));
    EXPECT_NEAR(std::atan2(m->d.y(), m->d.x()) * 180 / M_PI, 45.0, 1e-9);
    EXPECT_NEAR(m->length(), 100.0, 1e-9);
    EXPECT_NE(m->_cap, before);
    EXPECT_EQ(m->_cap[0], "~50.000 km");
    scene_mouse(scene, QEvent::GraphicsSceneMouseRelease, to, {300, 100});
    EXPECT_FALSE(m->_drag.has_value());
}

TEST_F(MeasureTest, Distance_RecordRounded)
{
    LineMeasure m(12.3456, 20.0, 112.3456, 20.0004);
    // Coordinates are saved to three decimals as two scene points, so 20.0004 becomes 20.0.
    EXPECT_EQ(m.to_dict(),
              (Json{{"kind", "line"}, {"x1", 12.346}, {"y1", 20.0}, {"x2", 112.346}, {"y2", 20.0}}));
}

TEST_F(MeasureTest, Area_ConstructorAndRecord)
{
    // Width and height are raised to at least 8, negative input included.
    AreaMeasure a(100, 200, 3, -5);
    EXPECT_EQ(a.kind, "ellipse");
    EXPECT_EQ(a.w, 8.0);
    EXPECT_EQ(a.h, 8.0);
    EXPECT_EQ(a.pos(), QPointF(100, 200));
    // An unknown kind falls back to a rectangle, although leaving the argument out gives an
    // ellipse.
    EXPECT_EQ(AreaMeasure(0, 0, 10, 10, 0, "circle").kind, "rect");
    EXPECT_DOUBLE_EQ(AreaMeasure(0, 0, 70, 50, 0, "rect").area_units(), 3500.0);
    EXPECT_DOUBLE_EQ(AreaMeasure(0, 0, 70, 50).area_units(), 3500.0 * M_PI / 4);
    AreaMeasure r(123.45678, 9.87654, 10.0004, 20, -30.00049, "rect");
    EXPECT_EQ(r.to_dict(), (Json{{"kind", "rect"}, {"cx", 123.457}, {"cy", 9.877}, {"w", 10.0},
                                 {"h", 20.0}, {"ang", -30.0}}));
}

TEST_F(MeasureTest, Area_CaptionWithoutGrid)
{
    // This makes 1546 km per unit: 8 x 6 units are 12,368 x 9,276 km. Their product, divided by
    // the hemisphere 2 * pi * 695700^2, is 37.7 millionths.
    km = 2.0 * 695700.0 / 900;  // a grid of 450 units
    AreaMeasure* r = scene.add_area(QPointF(500, 500), 8, 8, 0, "rect", std::nullopt, false);
    r->h = 6;  // below MIN, as a resize could not leave it, to match the worked example
    // The height was written straight to the field, so the caption has to be refreshed by hand.
    r->refresh_caption();
    EXPECT_EQ(r->_cap, (QStringList{"12.368 × 9.276 km", "~114.725.568 km²", "~37.7 MSH"}));
    AreaMeasure* e = scene.add_area(QPointF(500, 500), 10, 8, 0, "ellipse", std::nullopt, false);
    EXPECT_EQ(e->_cap, (QStringList{"15.460 × 12.368 km", "~150.175.417 km²", "~49.4 MSH"}));
    km = 0;
    scene.set_lang("ca");
    EXPECT_EQ(e->_cap, QStringList{"sense escala"});
}

TEST_F(MeasureTest, Area_CaptionPlacementFollowsRotation)
{
    AreaMeasure a(0, 0, 70, 50, 90);
    const QRectF r = a._cap_off();
    // Turned by 90 degrees, the 70 x 50 shape is 35 high and 25 wide from its centre; the caption
    // starts 6 units under that extent, at its left edge.
    EXPECT_NEAR(r.top(), 35 + 6, 1e-9);
    EXPECT_NEAR(r.left(), -25, 1e-9);
    a.setRotation(45);
    // At 45 degrees the half width is (35 + 25) * sqrt(0.5), about 42.4.
    EXPECT_NEAR(a._cap_off().left(), -std::sqrt(0.5) * 60, 1e-9);
}

class AreaGestureTest : public MeasureTest {
protected:
    AreaGestureTest()
    {
        m = scene.add_area(QPointF(500, 400), 70, 50, 0, "rect");
        scene._dirty = false;
    }
    // Modifiers go with the move alone, which is where snapping is decided.
    void gesture(QPointF from, QPointF to, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        scene_mouse(scene, QEvent::GraphicsSceneMousePress, from, from);
        scene_mouse(scene, QEvent::GraphicsSceneMouseMove, to, from, mods);
        scene_mouse(scene, QEvent::GraphicsSceneMouseRelease, to, from);
    }
    AreaMeasure* m;
};

TEST_F(AreaGestureTest, HandleHits)
{
    using H = AreaMeasure::Handle;
    // The rotation handle stands 26 screen pixels above the top edge at -25, so it moves from -51
    // to -77 when _px doubles. Its reach of 8 pixels grows to 16 units likewise.
    EXPECT_EQ(m->_rot_pt(), QPointF(0, -51));
    EXPECT_EQ(m->_handle_at({0, -59}), (H{true, 0, 0}));
    EXPECT_FALSE(m->_handle_at({0, -59.5}).has_value());
    EXPECT_EQ(m->_handle_at({-33, -20}), (H{false, -1, -1}));
    m->_px = 2.0;
    EXPECT_EQ(m->_rot_pt(), QPointF(0, -77));
    EXPECT_EQ(m->_handle_at({0, -77 - 16}), (H{true, 0, 0}));
    EXPECT_FALSE(m->_handle_at({0, -77 - 16.5}).has_value());
    m->setSelected(false);
    // The point is exactly on a corner, yet an unselected area offers no handles.
    EXPECT_FALSE(m->_handle_at({-35, -25}).has_value());
    EXPECT_EQ(m->_cursor_for(std::nullopt), Qt::SizeAllCursor);
}

TEST_F(AreaGestureTest, Rotation_FollowsPointerDirection)
{
    // The angle is the pointer's direction from the centre, counted clockwise from straight up. On
    // the centre itself there is no direction; the result is 90, as atan2(0, 0) is 0 and up is a
    // quarter turn from it.
    const std::pair<QPointF, double> cases[] = {
        {{500, 300}, 0.0}, {{600, 400}, 90.0}, {{500, 500}, -180.0}, {{400, 400}, -90.0},
        {{500, 400}, 90.0}};
    for (const auto& [to, ang] : cases) {
        // The press point fits the handle only at rotation 0, so each case starts from there.
        m->setRotation(0);
        gesture({500, 349}, to);
        EXPECT_DOUBLE_EQ(m->rotation(), ang) << to.x() << "," << to.y();
    }
    m->setRotation(0);
    const double a = (37 - 90) * M_PI / 180;
    gesture({500, 349}, QPointF(500 + 100 * std::cos(a), 400 + 100 * std::sin(a)), Qt::ShiftModifier);
    EXPECT_DOUBLE_EQ(m->rotation(), 30.0);
}

TEST_F(AreaGestureTest, Resize_OppositeEdgeStays)
{
    struct Case {
        QPointF handle;  // scene point of the handle at rotation 0
        QPointF to;
        double w, h;
        QPointF centre;
    } cases[] = {
        {{535, 400}, {560, 430}, 95, 50, {512.5, 400}},
        {{535, 400}, {400, 400}, 8, 50, {469, 400}},
        {{465, 375}, {445, 355}, 90, 70, {490, 390}},
    };
    for (const auto& c : cases) {
        // Each gesture leaves the item resized and moved, so the handles have to be put back where
        // the table expects them.
        m->w = 70;
        m->h = 50;
        m->setPos(500, 400);
        gesture(c.handle, c.to);
        EXPECT_DOUBLE_EQ(m->w, c.w);
        EXPECT_DOUBLE_EQ(m->h, c.h);
        EXPECT_NEAR(m->pos().x(), c.centre.x(), 1e-9);
        EXPECT_NEAR(m->pos().y(), c.centre.y(), 1e-9);
    }
    m->w = 70;
    m->h = 50;
    m->setPos(500, 400);
    m->setRotation(90);
    // At 90 degrees the item's bottom faces left in the scene. Pulling it from 475 to 440 adds 35
    // to the height, and with the top fixed at 525 the centre moves to 482.5.
    gesture({475, 400}, {440, 400});  // bottom handle, left of the centre
    EXPECT_DOUBLE_EQ(m->h, 85);
    EXPECT_DOUBLE_EQ(m->w, 70);
    EXPECT_NEAR(m->pos().x(), 482.5, 1e-9);
    EXPECT_NEAR(m->pos().y(), 400, 1e-9);
}

TEST_F(AreaGestureTest, Cursors_TurnWithItem)
{
    using H = AreaMeasure::Handle;
    // The corners of a square lie on true diagonals, so they get diagonal cursors.
    AreaMeasure sq(0, 0, 50, 50, 0, "rect");
    const std::pair<H, Qt::CursorShape> square[] = {
        {{false, -1, -1}, Qt::SizeFDiagCursor}, {{false, 1, 1}, Qt::SizeFDiagCursor},
        {{false, 1, -1}, Qt::SizeBDiagCursor},  {{false, -1, 1}, Qt::SizeBDiagCursor},
        {{false, 0, -1}, Qt::SizeVerCursor},    {{false, 0, 1}, Qt::SizeVerCursor},
        {{false, -1, 0}, Qt::SizeHorCursor},    {{false, 1, 0}, Qt::SizeHorCursor},
        {{true, 0, 0}, Qt::CrossCursor}};
    for (const auto& [h, shape] : square)
        EXPECT_EQ(sq._cursor_for(h), shape) << h.sx << "," << h.sy;
    // Here the corners lie only about 14 degrees off the horizontal, so the horizontal cursor is
    // the nearest.
    AreaMeasure wide(0, 0, 200, 50, 0, "rect");
    for (const H h : {H{false, -1, -1}, H{false, 1, -1}, H{false, 1, 1}, H{false, -1, 1}})
        EXPECT_EQ(wide._cursor_for(h), Qt::SizeHorCursor);
    sq.setRotation(90);
    EXPECT_EQ(sq._cursor_for(H{false, 1, 0}), Qt::SizeVerCursor);
    EXPECT_EQ(sq._cursor_for(H{false, 0, 1}), Qt::SizeHorCursor);
    sq.setRotation(30);
    EXPECT_EQ(sq._cursor_for(H{false, 1, 0}), Qt::SizeFDiagCursor);
    // Ties between two cursors go to the larger angle: 22.5 counts as 45, and 157.5 as 180, which
    // is horizontal again.
    sq.setRotation(22.5);
    EXPECT_EQ(sq._cursor_for(H{false, 1, 0}), Qt::SizeFDiagCursor);
    sq.setRotation(157.5);
    EXPECT_EQ(sq._cursor_for(H{false, 1, 0}), Qt::SizeHorCursor);
}

TEST_F(MeasureTest, Drag_OneCommit_LoadingMarksNothing)
{
    Spy spy(&scene, &AnnotScene::committed);
    LineMeasure* m = scene.add_line(QLineF(100, 100, 300, 100), std::nullopt, false);
    scene._dirty = false;
    drag(scene, {200, 100}, {250, 300}, 6);
    // Six move steps still make one commit, and adding the line before the drag made none.
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(m->pos(), QPointF(150, 300));
    scene._loading = true;
    m->setPos(10, 10);
    scene._loading = false;
    // Also needs _dirty to be clear once the drag has ended, since nothing resets it in between.
    EXPECT_FALSE(scene._dirty);
}

TEST_F(MeasureTest, DoubleClick_PassesToBaseScene)
{
    Spy spy(&scene, &AnnotScene::editRequested);
    scene.add_area(QPointF(500, 500), 70, 50);
    double_click(scene, {500, 500});
    EXPECT_EQ(spy.count(), 0);
}

TEST_F(MeasureTest, DeleteSelected_RemovesMeasure)
{
    LineMeasure* a = scene.add_line();
    AreaMeasure* b = scene.add_area();
    EXPECT_EQ(a->to_dict()["x1"], 380.0);
    EXPECT_EQ(b->pos(), QPointF(500, 500));
    b->setSelected(true);
    // setSelected adds to the selection, so both measures are removed by one call.
    a->setSelected(true);
    EXPECT_TRUE(scene.delete_selected());
    EXPECT_TRUE(scene.measures.empty());
}

TEST_F(MeasureTest, Render_NoHandlesInExport)
{
    AreaMeasure* a = scene.add_area(QPointF(500, 500), 100, 100, 0, "rect");
    // Handles belong to selected areas, so without this the transparent pixel below would prove
    // nothing.
    ASSERT_TRUE(a->isSelected());
    const QImage ov = scene.render_overlay(1000, 1000);
    // The rotation handle's disc would sit 26 screen pixels above the top.
    EXPECT_EQ(qAlpha(ov.pixel(500, 450 - 26)), 0);
    EXPECT_GT(qAlpha(ov.pixel(500, 500)), 0);
}

}  // namespace
}  // namespace brennic::annotation::test
