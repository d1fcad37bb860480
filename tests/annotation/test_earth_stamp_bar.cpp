/*
 * Exercises the earth marker, text stamp and scale bar as scene items: how each computes its size,
 * where it lands, and how it reacts when its inputs change. Most tests build a scene, add items
 * through it, change a grid, a language or a callback's data, then read the item's public fields
 * back. Stamp lines and scale values are pulled from callbacks on the scene, so a change in the
 * captured data shows up only after some refresh. The later tests drive mouse events and stacking.
 */
#include "annotation/drawing.h"
#include "annotation/scene.h"
#include "annotation/earth_item.h"
#include "annotation/grid_item.h"
#include "annotation/scale_bar_item.h"
#include "annotation/stamp_item.h"
#include "tests/annotation/item_test_support.h"

#include <QFontMetricsF>

namespace brennic::annotation {
namespace {

using ItemTest = test::QtTest;

TEST_F(ItemTest, EarthSizedFromGrid)
{
    AnnotScene sc;
    EarthItem* e = sc.add_earth(QPointF(100, 100));
    // With no grid the radius comes from a default of about 220 units: 220 / 109.3 ≈ 2.0128.
    EXPECT_NEAR(e->r, 2.0128, 1e-4);
    // The rectangle reaches 170 units to the right of the disc but only 20 to the left, which
    // leaves room for the caption.
    EXPECT_EQ(e->boundingRect(), QRectF(-20, -20, 190, 40));
    EXPECT_NEAR(e->shape().boundingRect().width() / 2, 14.0, 1e-9);

    // Columns are grid radius, expected disc radius and left margin. The disc is R / 109.3 with a
    // floor of 1.5, so R = 100 gives 0.915 and is raised to 1.5, while 2000 gives 18.298. The
    // margin is r + 4 but at least 20: 9.149 + 4 stays at 20, and 18.298 + 4 gives 22.298.
    const std::tuple<double, double, double> cases[] = {
        {100, 1.5, 20}, {1000, 9.149, 20}, {2000, 18.298, 22.298}};
    for (const auto& [R, r, m] : cases) {
        // The scene is shared by all rows, so grids pile up. Each new earth must match the radius
        // just added, which is also the largest so far because the rows ascend.
        sc.add_grid(500, 500, R);
        EarthItem* d = sc.add_earth(QPointF(100, 100));
        EXPECT_NEAR(d->r, r, 1e-3) << R;
        EXPECT_NEAR(-d->boundingRect().left(), m, 1e-3) << R;
        // The grab area is r + 3 with a minimum of 14, so tiny discs can still be picked up.
        EXPECT_NEAR(d->shape().boundingRect().width() / 2, std::max(14.0, r + 3), 1e-3) << R;
    }
}

TEST_F(ItemTest, EarthFollowsRadiusDrag)
{
    AnnotScene sc;
    GridItem* g = sc.add_grid(500, 500, 1000);
    EarthItem* e = sc.add_earth(QPointF(100, 100));
    // The earth is not refreshed by hand here; changing the grid has to reach it through the
    // scene.
    g->set_params(2000.0);
    EXPECT_NEAR(e->r, 18.298, 1e-3);
}

TEST_F(ItemTest, EarthCaptionInSceneLanguage)
{
    // An item outside any scene has no language to ask for and uses the Spanish caption; refresh
    // must also work there, giving the gridless radius.
    EarthItem loose(0, 0);
    EXPECT_EQ(loose.caption(), "Tierra (escala)");
    loose.refresh();
    EXPECT_NEAR(loose.r, 2.0128, 1e-4);
    AnnotScene sc;
    EarthItem* e = sc.add_earth(QPointF(0, 0));
    sc.set_lang("ca");
    EXPECT_EQ(e->caption(), "Terra (escala)");
    sc.set_lang("es");
    EXPECT_EQ(e->caption(), "Tierra (escala)");
}

TEST_F(ItemTest, EarthGrabbedNearDiscNotOnCaption)
{
    AnnotScene sc;
    EarthItem* e = sc.add_earth(QPointF(300, 300), std::nullopt, false);
    EXPECT_NEAR(e->r, 2.0128, 1e-4);
    // This point is 40 units right of the centre: inside the bounding rectangle, over the caption
    // side, but outside the 14-unit shape. Hit testing must therefore use shape().
    test::scene_mouse(sc, QEvent::GraphicsSceneMousePress, QPointF(340, 298), QPointF(340, 298));
    EXPECT_NE(sc.mouseGrabberItem(), e);
    test::scene_mouse(sc, QEvent::GraphicsSceneMouseRelease, QPointF(340, 298), QPointF(340, 298));
    // 13 units from the centre is far outside the 2-unit disc yet within the 14-unit grab radius.
    test::scene_mouse(sc, QEvent::GraphicsSceneMousePress, QPointF(313, 300), QPointF(313, 300));
    EXPECT_EQ(sc.mouseGrabberItem(), e);
    test::scene_mouse(sc, QEvent::GraphicsSceneMouseRelease, QPointF(313, 300), QPointF(313, 300));
}

TEST_F(ItemTest, EarthBeforeRefreshKeepsFloorRadius)
{
    EarthItem e(12, 34);
    // Construction alone leaves the 1.5 floor; the grid-based or default radius appears only after
    // a refresh.
    EXPECT_EQ(e.r, 1.5);
    EXPECT_EQ(e.pos(), QPointF(12, 34));
}

// Must use the same font arguments as the stamp's own text, since the expected heights are
// multiples of this value.
double line_height()
{
    return QFontMetricsF(_font(12, false, true)).height();
}

TEST_F(ItemTest, StampSizedToItsLines)
{
    AnnotScene sc;
    sc.set_stamp(true);
    ASSERT_NE(sc.stamp, nullptr);
    // Without a callback the stamp holds one blank line: zero text width plus 30 of padding, and
    // one line height plus 24.
    EXPECT_DOUBLE_EQ(sc.stamp->w, 30.0);
    EXPECT_DOUBLE_EQ(sc.stamp->h, line_height() + 24.0);

    const QFontMetricsF fm(_font(12, false, true));
    const QString wide = QStringLiteral("FECHA 2026-12-26 13:45 UT");
    StampItem three({QStringLiteral("a"), wide, QStringLiteral("b")});
    EXPECT_DOUBLE_EQ(three.h, line_height() * 3 + 24.0);
    EXPECT_DOUBLE_EQ(three.w, fm.horizontalAdvance(wide) + 30.0);
    // A blank line in the middle still takes a full row, so the height equals that of three filled
    // lines.
    StampItem gap({QStringLiteral("a"), QString(), QStringLiteral("b")});
    EXPECT_DOUBLE_EQ(gap.h, three.h);

    StampItem none(QStringList{});
    // An empty list is turned into one empty line, so the panel never collapses to padding alone.
    EXPECT_EQ(none.lines.size(), 1);
    EXPECT_DOUBLE_EQ(none.w, 30.0);
    EXPECT_DOUBLE_EQ(none.h, line_height() + 24.0);
}

TEST_F(ItemTest, StampNewIsSizedAtOrigin)
{
    StampItem s({QStringLiteral("one"), QStringLiteral("two")});
    EXPECT_DOUBLE_EQ(s.h, line_height() * 2 + 24.0);
    EXPECT_GT(s.w, 30.0);
    EXPECT_EQ(s.pos(), QPointF(0, 0));
    EXPECT_EQ(s.boundingRect(), QRectF(-2, -2, s.w + 4, s.h + 4));
}

TEST_F(ItemTest, StampRefreshKeepsTopLeftWhileItFits_ElseGrowsUpwards)
{
    AnnotScene sc;
    sc.set_base(widgets::test::solid(1000, 750, Qt::black));
    QStringList lines{QStringLiteral("FECHA")};
    // Captures by reference, so appending to lines changes what the next refresh_stamp() reads.
    sc.stamp_cb = [&] { return lines; };
    sc.set_stamp(true);
    const QPointF at = sc.stamp->pos();
    EXPECT_DOUBLE_EQ(at.y(), 750 - sc.stamp->h - 20);
    EXPECT_DOUBLE_EQ(at.x(), 20);
    lines << QStringLiteral("OBS x");
    sc.refresh_stamp();
    // Guards the premise of the next check: the second line must fit in the 20-unit bottom margin,
    // otherwise the stamp would rightly move.
    ASSERT_LE(at.y() + sc.stamp->h, 750);
    EXPECT_EQ(sc.stamp->pos(), at);
    const double bottom = at.y() + sc.stamp->h;
    // Five lines no longer fit below the old top edge, so the top moves up while the bottom edge
    // of the two-line stamp is kept.
    lines << QStringLiteral("WOLF 12") << QStringLiteral("NOTAS: a") << QStringLiteral("b");
    sc.refresh_stamp();
    EXPECT_DOUBLE_EQ(sc.stamp->pos().x(), 20);
    EXPECT_DOUBLE_EQ(sc.stamp->pos().y() + sc.stamp->h, bottom);
}

TEST_F(ItemTest, StampOfAnySizeStaysInsideTheImage_UnlessDraggedOut)
{
    AnnotScene sc;
    sc.set_base(widgets::test::solid(400, 60, Qt::black));  // 1000 × 150 units
    QStringList lines{QStringLiteral("FECHA")};
    sc.stamp_cb = [&] { return lines; };
    sc.set_stamp(true);
    const auto box = [&] { return QRectF(sc.stamp->pos(), QSizeF(sc.stamp->w, sc.stamp->h)); };
    // Gives 32 lines, one of them 200 characters wide, far more than 150 units of height can hold
    // at full size. The panel has to shrink as well as move.
    for (int i = 0; i < 30; ++i)
        lines << QStringLiteral("NOTAS %1").arg(i);
    lines << QString(200, QLatin1Char('x'));
    sc.refresh_stamp();
    EXPECT_TRUE(sc.img_rect.contains(box())) << box().y() << " " << box().height();
    const QImage ov = sc.render_overlay(400, 60);
    // The image is 400 pixels wide for 1000 units, so 0.4 converts scene units to overlay pixels.
    const QPointF mid = box().center() * 0.4;
    EXPECT_GT(qAlpha(ov.pixel(mid.toPoint())), 0);  // the shrunk panel is drawn where it says
    lines = QStringList{QStringLiteral("FECHA")};
    sc.refresh_stamp();
    EXPECT_DOUBLE_EQ(sc.stamp->w, StampItem(lines).w);  // full size again
    // At y = 140 even a one-line stamp passes the bottom at 150, as its padding alone is 24. A
    // stamp already placed outside is left where it is when it grows.
    sc.stamp->setPos(900, 140);
    lines << QStringLiteral("OBS x") << QStringLiteral("WOLF 12");
    sc.refresh_stamp();
    EXPECT_EQ(sc.stamp->pos(), QPointF(900, 140));
}

TEST_F(ItemTest, StampPaintsOrangeText)
{
    StampItem s({QStringLiteral("MMMMMMMM")});
    const QImage img = test::render_item(s, 2.0, QPoint(10, 10), QSize(static_cast<int>(s.w * 2 + 20), 100));
    int orange = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            // The ranges are loose because antialiasing blends glyph edges with the panel behind
            // them.
            const QColor c = QColor::fromRgba(img.pixel(x, y));
            orange += c.red() > 200 && c.green() > 120 && c.green() < 185 && c.blue() < 110;
        }
    EXPECT_GT(orange, 20);
}

// One row of inputs and expected results; asu is arcseconds per scene unit and kma kilometres per
// arcsecond.
struct BarCase {
    int mode;
    double asu, kma;
    QString text;
    double bar;
};

TEST_F(ItemTest, ScaleBarLengthAndLabel)
{
    // Bar length is the round value divided by the scale: 500″ / 2.0 = 250 units. In mode 2 the
    // kilometres are rounded to hundreds, with ties going to even: 50 × 725 = 36250 becomes
    // 36.200, but 50 × 727 = 36350 becomes 36.400. Mode 1 picks a round kilometre value instead,
    // and the unknown mode 7 behaves like mode 0.
    const BarCase cases[] = {
        {0, 2.0, 724.97, QStringLiteral("500″"), 250.0},
        {2, 2.0, 724.97, QStringLiteral("500″ ≈ 362.500 km"), 250.0},
        {1, 2.0, 724.97, QStringLiteral("200.000 km"), 200000.0 / (2.0 * 724.97)},
        {2, 50.0 / 160.0, 724.97, QStringLiteral("50″ ≈ 36.200 km"), 160.0},
        {2, 50.0 / 160.0, 725.0, QStringLiteral("50″ ≈ 36.200 km"), 160.0},
        {2, 50.0 / 160.0, 727.0, QStringLiteral("50″ ≈ 36.400 km"), 160.0},
        {0, 0.5 / 160.0, 724.97, QStringLiteral("0.5″"), 160.0},
        {7, 2.0, 724.97, QStringLiteral("500″"), 250.0},
    };
    for (const BarCase& c : cases) {
        AnnotScene sc;
        sc.set_base(widgets::test::solid(1000, 750, Qt::black));
        sc.scale_cb = [&] { return std::optional<ScaleInfo>(ScaleInfo{c.asu, c.kma}); };
        sc.set_scalebar(true, std::nullopt, c.mode);
        ScaleBarItem* b = sc.scalebar;
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->text, c.text) << c.mode;
        EXPECT_NEAR(b->bar, c.bar, 1e-9) << c.text.toStdString();
        const QFontMetricsF fm(_font(12, true));
        // The label can be wider than the bar, so the wider of the two sets the panel width.
        EXPECT_DOUBLE_EQ(b->w, std::max(b->bar, fm.horizontalAdvance(b->text)) + 30.0);
        EXPECT_DOUBLE_EQ(b->h, fm.height() + 30.0);
        EXPECT_EQ(b->pos(), QPointF(1000 - b->w - 20, 750 - b->h - 20));
    }
}

TEST_F(ItemTest, ScaleBarWithoutScale)
{
    ScaleBarItem fresh;
    EXPECT_EQ(fresh.boundingRect(), QRectF(-2, -2, 144, 48));
    EXPECT_EQ(fresh.mode, 2);
    AnnotScene sc;
    sc.set_scalebar(true);
    EXPECT_EQ(sc.scalebar->bar, 80.0);
    EXPECT_EQ(sc.scalebar->text, QStringLiteral("—"));
    // A throwing callback is treated like a missing scale: refresh must absorb the exception and
    // show the dash.
    sc.scale_cb = []() -> std::optional<ScaleInfo> { throw std::runtime_error("no date"); };
    sc.scalebar->refresh();
    EXPECT_EQ(sc.scalebar->text, QStringLiteral("—"));
}

TEST_F(ItemTest, ScaleBarModeChangeKeepsTopLeft)
{
    AnnotScene sc;
    sc.scale_cb = [] { return std::optional<ScaleInfo>(ScaleInfo{2.0, 724.97}); };
    sc.set_scalebar(true, QPointF(40, 50), 0);
    // Writing mode changes nothing visible by itself; refresh() rebuilds the label and must not
    // re-anchor the panel to the corner.
    sc.scalebar->mode = 1;
    sc.scalebar->refresh();
    EXPECT_EQ(sc.scalebar->pos(), QPointF(40, 50));
    EXPECT_EQ(sc.scalebar->text, QStringLiteral("200.000 km"));
}

TEST_F(ItemTest, ScaleBarFollowsGridChanges)
{
    AnnotScene sc;
    double asu = 2.0;
    sc.scale_cb = [&] { return std::optional<ScaleInfo>(ScaleInfo{asu, 724.97}); };
    sc.set_scalebar(true, std::nullopt, 0);
    GridItem* g = sc.add_grid(500, 500, 100);
    // Only the captured value changes here. The set_params call on the grid is what makes the bar
    // ask for the scale again.
    asu = 1.0;
    g->set_params(120.0);
    EXPECT_EQ(sc.scalebar->text, QStringLiteral("200″"));
}

TEST_F(ItemTest, DragsCommitOnceClicksNever)
{
    AnnotScene sc;
    sc.set_stamp(true, QPointF(100, 100));
    sc.set_scalebar(true, QPointF(400, 100));
    EarthItem* e = sc.add_earth(QPointF(700, 100), std::nullopt, false);
    sc._dirty = false;  // placing the bar in the scene marked it
    int commits = 0;
    QObject::connect(&sc, &AnnotScene::committed, [&] { ++commits; });
    const QPointF grips[] = {QPointF(105, 105), QPointF(405, 105), QPointF(700, 100)};
    for (const QPointF at : grips) {
        sc.clearSelection();
        commits = 0;
        test::click(sc, at);
        // The counter is not reset between click and drag, so the later 1 covers both gestures
        // together.
        EXPECT_EQ(commits, 0);
        test::drag(sc, at, at + QPointF(20, 7));
        EXPECT_EQ(commits, 1);
    }
    EXPECT_EQ(e->pos(), QPointF(720, 107));
    EXPECT_EQ(sc.stamp->pos(), QPointF(120, 107));
    EXPECT_EQ(sc.scalebar->pos(), QPointF(420, 107));
}

TEST_F(ItemTest, StampAndBarShareTopLayerLaterOnTop)
{
    AnnotScene sc;
    sc.set_stamp(true, QPointF(0, 0));
    sc.set_scalebar(true, QPointF(0, 0));
    EXPECT_EQ(sc.stamp->zValue(), 70);
    EXPECT_EQ(sc.scalebar->zValue(), 70);
    // items() lists the topmost item first. With equal z values Qt stacks siblings by insertion
    // order, so the bar added second comes out in front.
    const QList<QGraphicsItem*> at = sc.items(QPointF(5, 5));
    ASSERT_GE(at.size(), 2);
    EXPECT_EQ(at.front(), sc.scalebar);
}

}  // namespace
}  // namespace brennic::annotation
