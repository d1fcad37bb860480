/*
 * Covers the saved form of the grid, Earth discs, stamp and scale bar, along with their loading
 * defaults, deletion and the scale they yield. Records are compared as JSON text where order and
 * number format matter, and as values in the round trip. A load clears whatever it does not
 * mention, so each state describes the full layer.
 */
#include "annotation/earth_item.h"
#include "annotation/grid_item.h"
#include "annotation/scale_bar_item.h"
#include "annotation/scene.h"
#include "annotation/stamp_item.h"
#include "tests/annotation/annot_support.h"

namespace brennic::annotation {
namespace {

using SunState = test::QtTest;

TEST_F(SunState, RecordsRoundedInKeyOrder)
{
    AnnotScene sc;
    // The second and third values are exact ties at three decimals and go to the even digit, 0.062
    // and 0.188; 1.0005 is stored just below the tie and becomes 1.0.
    sc.add_grid(512.34567, 0.0625, 0.1875, 1.0005, -7.25);
    sc.add_earth(QPointF(10.0004, 20.5));
    sc.set_stamp(true, QPointF(30, 40.12345));
    sc.set_scalebar(true, QPointF(50, 60), 1);
    const Json st = sc.to_state();
    // Whole coordinates keep their ".0", while the scale bar mode is written as an integer.
    EXPECT_EQ(st["grid"].dump(), R"({"x":512.346,"y":0.062,"R":0.188,"rot":1.0,"b0":-7.25})");
    EXPECT_EQ(st["earths"].dump(), R"([{"x":10.0,"y":20.5}])");
    EXPECT_EQ(st["stamp"].dump(), R"({"x":30.0,"y":40.123})");
    EXPECT_EQ(st["scalebar"].dump(), R"({"x":50.0,"y":60.0,"mode":1})");
}

TEST_F(SunState, RoundTripAndDefaults)
{
    AnnotScene sc;
    sc.add_grid(500, 400, 300, 12.5, 3.25);
    sc.add_earth(QPointF(100, 100));
    sc.add_earth(QPointF(200, 100));
    sc.set_stamp(true, QPointF(20, 600));
    sc.set_scalebar(true, QPointF(700, 650), 0);
    const Json st = sc.to_state();
    AnnotScene other;
    other.from_state(st);
    EXPECT_EQ(other.to_state(), st);
    EXPECT_FALSE(other._dirty);
    EXPECT_TRUE(other.selectedItems().isEmpty());
    ASSERT_EQ(other.earths.size(), 2u);
    // A disc's radius is not saved. It is worked out from the loaded grid: 300 times the diameter
    // ratio, about 2.75.
    EXPECT_NEAR(other.earths[0]->r, 300 * EARTH_DIAM_KM / SUN_DIAM_KM, 1e-9);

    // The empty stamp counts as absent, so the stamp from the first load has to disappear, as do
    // the discs, which are not mentioned.
    other.from_state(Json::parse(
        R"({"grid": {"x": 1, "y": 2, "R": 3}, "stamp": {}, "scalebar": {"x": 5, "y": 6}})"));
    ASSERT_NE(other.grid, nullptr);
    EXPECT_EQ(other.grid->rot, 0.0);
    EXPECT_EQ(other.grid->b0, 0.0);
    EXPECT_EQ(other.grid->R, 3.0);  // stored as given, no floor
    EXPECT_EQ(other.stamp, nullptr);
    ASSERT_NE(other.scalebar, nullptr);
    EXPECT_EQ(other.scalebar->mode, 2);
    EXPECT_TRUE(other.earths.empty());
}

TEST_F(SunState, DeleteSelectedTakesStampBarAndDiscsNotGrid)
{
    AnnotScene sc;
    GridItem* g = sc.add_grid(500, 500, 300);
    g->set_adjust(true);
    // Added without selection, so it must survive beside the selected disc.
    EarthItem* keep = sc.add_earth(QPointF(10, 10), std::nullopt, false);
    EarthItem* gone = sc.add_earth(QPointF(20, 20), std::nullopt, false);
    sc.set_stamp(true);
    sc.set_scalebar(true);
    gone->setSelected(true);
    sc.stamp->setSelected(true);
    sc.scalebar->setSelected(true);
    EXPECT_TRUE(sc.delete_selected());
    EXPECT_EQ(sc.stamp, nullptr);
    EXPECT_EQ(sc.scalebar, nullptr);
    EXPECT_EQ(sc.earths, std::vector<EarthItem*>{keep});
    EXPECT_EQ(sc.grid, g);
    // The first call used up the selection, and the result says whether anything was deleted.
    EXPECT_FALSE(sc.delete_selected());
}

TEST_F(SunState, KilometresPerUnitFromTheSupplierThenTheGrid)
{
    AnnotScene sc;
    sc.add_grid(500, 500, 100);
    // 695,700 km of solar radius over 100 units.
    EXPECT_DOUBLE_EQ(*sc.km_per_unit(), 6957.0);
    // Once a supplier answers, it wins over the grid: 0.5 * 725 = 362.5.
    sc.scale_cb = [] { return std::optional<ScaleInfo>(ScaleInfo{0.5, 725.0}); };
    EXPECT_DOUBLE_EQ(*sc.km_per_unit(), 362.5);
}

}  // namespace
}  // namespace brennic::annotation
