/*
 * Checks how the scene manages its single grid, stamp and scale bar and its list of Earth discs,
 * and how dragging the grid is reported. Adding a second grid replaces the first, while a second
 * request for a stamp or scale bar leaves the existing one alone. The discs depend on the grid and
 * go with it. Two signals are told apart throughout: gridChanged for a grid added, removed or
 * resized, and committed once at the end of a drag.
 */
#include "annotation/earth_item.h"
#include "annotation/grid_item.h"
#include "annotation/measures.h"
#include "annotation/scale_bar_item.h"
#include "annotation/scene.h"
#include "annotation/stamp_item.h"
#include "tests/annotation/annot_support.h"

namespace brennic::annotation {
namespace {

using SunItems = test::QtTest;

TEST_F(SunItems, SecondGridReplacesFirstAndItsDiscs)
{
    AnnotScene sc;
    sc.add_grid(500, 500, 300);
    sc.add_earth();
    sc.add_earth();
    // Attached after the first grid, so it counts the replacement alone. That announces twice,
    // whereas a bare remove_grid announces once.
    test::Spy changed(&sc, &AnnotScene::gridChanged);
    GridItem* second = sc.add_grid(400, 400, 200, -12.5, 3.0);
    EXPECT_EQ(sc.grid, second);
    EXPECT_TRUE(sc.earths.empty());
    EXPECT_EQ(changed.count(), 2);
    int grids = 0;
    // Counts the grids really present in the scene, since the pointer alone would not reveal an
    // old one left behind.
    for (QGraphicsItem* it : sc.items())
        grids += dynamic_cast<GridItem*>(it) != nullptr;
    EXPECT_EQ(grids, 1);
    EXPECT_EQ(second->pos(), QPointF(400, 400));
    EXPECT_EQ(second->rotation(), -12.5);
    EXPECT_EQ(second->zValue(), Z_GRID);
    EXPECT_FALSE(second->adjust);
    EXPECT_FALSE(second->flags() & QGraphicsItem::ItemIsSelectable);
}

TEST_F(SunItems, RemoveGridWithoutGridStillDropsDiscs)
{
    AnnotScene sc;
    sc.add_earth();
    test::Spy changed(&sc, &AnnotScene::gridChanged);
    // Discs can exist without a grid, so removal must clear them and announce the change even when
    // there is no grid to take away.
    sc.remove_grid();
    EXPECT_TRUE(sc.earths.empty());
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(sc.items().size(), 0);
}

TEST_F(SunItems, EarthPlacementAndSelection)
{
    AnnotScene sc;
    sc.set_base(widgets::test::solid(1000, 750, Qt::black));
    EarthItem* a = sc.add_earth();
    EXPECT_EQ(a->pos(), QPointF(500, 375));
    EXPECT_TRUE(a->isSelected());
    // A position given as the second argument is used when the first is empty; with neither, the
    // disc lands on the image centre.
    EarthItem* b = sc.add_earth(std::nullopt, QPointF(100, 200));
    EXPECT_EQ(b->pos(), QPointF(100, 200));
    EXPECT_FALSE(a->isSelected());
    EXPECT_TRUE(b->isSelected());
    // The last argument switches selection off, and the disc selected before then keeps it.
    EarthItem* c = sc.add_earth(QPointF(7, 8), std::nullopt, false);
    EXPECT_TRUE(b->isSelected());
    EXPECT_FALSE(c->isSelected());
    EXPECT_EQ(sc.earths, (std::vector<EarthItem*>{a, b, c}));
    EXPECT_EQ(c->zValue(), Z_EARTH);
}

TEST_F(SunItems, StampOnceAtBottomLeft)
{
    AnnotScene sc;
    sc.set_base(widgets::test::solid(1000, 750, Qt::black));
    sc.set_stamp(true);
    StampItem* s = sc.stamp;
    ASSERT_NE(s, nullptr);
    // The stamp keeps 20 units from the left and bottom edges: 750 - 20 = 730, less its own
    // height.
    EXPECT_EQ(s->pos(), QPointF(20, 730 - s->h));
    // The stamp already exists, so the new position is ignored and it stays where the user may
    // have put it.
    sc.set_stamp(true, QPointF(5, 5));
    EXPECT_EQ(sc.stamp, s);
    EXPECT_EQ(s->pos(), QPointF(20, 730 - s->h));
    sc.set_stamp(false);
    EXPECT_EQ(sc.stamp, nullptr);
    EXPECT_TRUE(sc.items().size() == 1);  // the background
    sc.set_stamp(false);
    // Refreshing without a stamp must not create one.
    sc.refresh_stamp();
    EXPECT_EQ(sc.stamp, nullptr);
}

TEST_F(SunItems, ScaleBarOnceModeKept)
{
    AnnotScene sc;
    sc.set_scalebar(true);
    ScaleBarItem* b = sc.scalebar;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->mode, 2);
    // Without a base image the scene works on a 1000 by 1000 area, and the bar keeps 20 units from
    // its right and bottom edges.
    EXPECT_EQ(b->pos(), QPointF(1000 - b->w - 20, 1000 - b->h - 20));
    // Both the position and the mode are ignored for a bar that is already there.
    sc.set_scalebar(true, QPointF(1, 1), 1);
    EXPECT_EQ(sc.scalebar, b);
    EXPECT_EQ(b->mode, 2);
    sc.set_scalebar(false);
    EXPECT_EQ(sc.scalebar, nullptr);
    EXPECT_TRUE(sc.items().empty());
    sc.set_scalebar(false);
    EXPECT_EQ(sc.scalebar, nullptr);
}

TEST_F(SunItems, GridMoveMarksDirtyWithoutGridChanged)
{
    AnnotScene sc;
    GridItem* g = sc.add_grid(500, 500, 1000);
    EarthItem* e = sc.add_earth(QPointF(50, 50), std::nullopt, false);
    g->set_adjust(true);
    test::Spy changed(&sc, &AnnotScene::gridChanged);
    test::Spy commits(&sc, &AnnotScene::committed);
    // The drag moves the grid by (20, 30) and keeps its radius, so the discs stay valid: 1000
    // times the Earth to Sun diameter ratio is about 9.158.
    test::drag(sc, QPointF(450, 450), QPointF(470, 480));
    EXPECT_EQ(g->pos(), QPointF(520, 530));
    EXPECT_EQ(g->R, 1000.0);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(commits.count(), 1);
    EXPECT_NEAR(e->r, 9.158, 1e-3);
}

TEST_F(SunItems, HandleDragCommitsOnce)
{
    AnnotScene sc;
    GridItem* g = sc.add_grid(500, 500, 200);
    g->set_adjust(true);
    test::Spy commits(&sc, &AnnotScene::committed);
    test::Spy changed(&sc, &AnnotScene::gridChanged);
    // The handle ends 300 units from the centre at (500, 500), which becomes the radius. Each of
    // the six steps announces the new size, but the release commits just once.
    test::drag(sc, g->mapToScene(g->_handle_pts()[1].second), QPointF(800, 500), 6);
    EXPECT_NEAR(g->R, 300.0, 1e-9);
    EXPECT_EQ(commits.count(), 1);
    EXPECT_EQ(changed.count(), 6);
    EXPECT_EQ(g->pos(), QPointF(500, 500));
}

TEST_F(SunItems, MovingGridRefreshesForeshorteningCaptions)
{
    AnnotScene sc;
    GridItem* g = sc.add_grid(500, 500, 400);
    AreaMeasure* a = sc.add_area(QPointF(500 + 0.6 * 400, 500), 20, 20, 0.0, "rect");
    const auto mu_line = [&] { return a->_cap.filter(QStringLiteral("μ=")).join(""); };
    EXPECT_TRUE(mu_line().contains(QStringLiteral("μ=0.80"))) << mu_line().toStdString();
    test::Spy changed(&sc, &AnnotScene::gridChanged);
    // Puts the disc centre right on the area, where μ is 1. The caption must follow a plain
    // position change, with no drag and no gridChanged.
    g->setPos(740, 500);
    EXPECT_TRUE(mu_line().contains(QStringLiteral("μ=1.00"))) << mu_line().toStdString();
    g->set_adjust(true);
    sc.clearSelection();  // a selected area would move along
    // Grabs the disc 200 units above its centre, clear of the area, and moves it 240 to the left,
    // back to where μ is 0.80.
    test::drag(sc, QPointF(740, 300), QPointF(500, 300));
    EXPECT_EQ(g->pos(), QPointF(500, 500));
    EXPECT_TRUE(mu_line().contains(QStringLiteral("μ=0.80"))) << mu_line().toStdString();
    EXPECT_EQ(changed.count(), 0);
}

}  // namespace
}  // namespace brennic::annotation
