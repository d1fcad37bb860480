/*
 * Exercises the annotation scene as a whole: saving to JSON and loading back, default placement,
 * scale and caption arithmetic, deletion, language change and overlay rendering. Each test starts
 * from a fresh scene with a 1000 by 750 grey base, and several first fill it with a mix of items.
 * State flows from the items through to_state, often on to text with dump_json, and back through
 * parse_json and from_state. A load replaces the whole layer, is not an edit, and must either
 * succeed completely or leave the layer as it was.
 */
#include "annotation/earth_item.h"
#include "annotation/grid_item.h"
#include "annotation/measures.h"
#include "annotation/region.h"
#include "annotation/region_items.h"
#include "annotation/scale_bar_item.h"
#include "annotation/scene.h"
#include "annotation/stamp_item.h"
#include "core/errors.h"
#include "tests/annotation/annot_support.h"

#include <QGraphicsPixmapItem>

#include <cmath>
#include <limits>

namespace brennic::annotation::test {
namespace {

class StateTest : public QtTest {
protected:
    StateTest()
    {
        // The base fixes the image rectangle that default positions are taken from; its centre is
        // (500, 375).
        scene.set_base(widgets::test::solid(1000, 750, Qt::gray));
        scene.stamp_cb = [] { return QStringList{"FECHA 2026-12-26", "OBS X"}; };
    }
    // A layer with one of every kind.
    void fill()
    {
        // The values have awkward decimals, a negative angle and non-ASCII text, so a round trip
        // shows rounding and encoding as well as structure.
        scene.add_grid(512.34567, 375, 300, -12.5, 3.25);
        Annotation* a = scene.add_region(QPointF(300, 300));
        a->set(Json{{"regio", "13664"}, {"taques", 12}, {"classif", "βγ"}, {"notes", "Dkc"}});
        scene.add_region(QPointF(600, 200));
        scene.add_line(QLineF(100, 100, 200, 150));
        scene.add_area(QPointF(400, 400), 40, 30, 15.5, "ellipse");
        scene.add_area(QPointF(450, 420), 20, 30, 0, "rect");
        scene.add_earth(QPointF(800, 600));
        scene.add_earth(QPointF(820, 620));
        scene.set_stamp(true);
        scene.set_scalebar(true, std::nullopt, 1);
    }
    AnnotScene scene;
};

// Collects the names in iteration order, so a test can pin the order in which the sections are
// written and not just their presence.
std::vector<std::string> keys(const Json& j)
{
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items())
        out.push_back(k);
    return out;
}

TEST_F(StateTest, EmptyScene_WritesEmptyStateInOrder)
{
    EXPECT_EQ(scene.to_state(), EMPTY_STATE());
    EXPECT_EQ(keys(scene.to_state()),
              (std::vector<std::string>{"grid", "regions", "measures", "earths", "stamp", "scalebar"}));
}

TEST_F(StateTest, FullLayer_RoundTripsThroughJson)
{
    fill();
    const Json st = scene.to_state();
    // Coordinates are kept to three decimals, so 512.34567 is written as 512.346.
    EXPECT_EQ(st["grid"], (Json{{"x", 512.346}, {"y", 375.0}, {"R", 300.0}, {"rot", -12.5}, {"b0", 3.25}}));
    EXPECT_EQ(st["scalebar"]["mode"], 1);
    const std::string text = dump_json(st);
    AnnotScene other;
    other.set_base(widgets::test::solid(1000, 750, Qt::gray));
    // A stamp's record holds only its position. The supplier of its text is not part of the state
    // and has to be handed over before the load.
    other.stamp_cb = scene.stamp_cb;
    Spy grid_spy(&other, &AnnotScene::gridChanged);
    Spy commits(&other, &AnnotScene::committed);
    other.from_state(parse_json(text));
    // Comparing text rather than values also catches a change in key order or number formatting.
    EXPECT_EQ(dump_json(other.to_state()), text);
    EXPECT_GE(grid_spy.count(), 1);
    // Loading announces the grid to listeners but must not count as a user edit, so nothing is
    // committed and the dirty flag stays down.
    EXPECT_EQ(commits.count(), 0);
    EXPECT_FALSE(other._dirty);
    EXPECT_FALSE(other._loading);
    EXPECT_TRUE(other.selectedItems().isEmpty());
    EXPECT_EQ(other.annotations[0]->id, scene.annotations[0]->id);
    // Loading again into the same scene replaces everything, background kept.
    QGraphicsPixmapItem* bg = other.bg_item;
    // The target is already populated this time, so leftovers or doubled items would show up in
    // the text.
    other.from_state(parse_json(text));
    EXPECT_EQ(dump_json(other.to_state()), text);
    EXPECT_EQ(other.bg_item, bg);
    other.from_state(EMPTY_STATE());
    EXPECT_EQ(other.to_state(), EMPTY_STATE());
    // Counting the raw scene items finds graphics that were dropped from the state but never taken
    // out of the scene. Just the background may remain.
    EXPECT_EQ(other.items().size(), 1);
    EXPECT_EQ(other.items().front(), bg);
}

TEST_F(StateTest, Rounding_TiesToEvenByExactValue)
{
    // 0.0625 and 0.1875 are exact in binary, so they are true ties at three decimals and go to the
    // even digit: 0.062 and 0.188. 1.0005 is no tie, because the nearest double lies slightly
    // below it, so it becomes 1.0.
    scene.add_earth(QPointF(0.0625, 1.0005));
    scene.add_earth(QPointF(0.1875, 2));
    const Json st = scene.to_state();
    EXPECT_EQ(st["earths"][0], (Json{{"x", 0.062}, {"y", 1.0}}));
    EXPECT_EQ(st["earths"][1]["x"].get<double>(), 0.188);
}

TEST_F(StateTest, Loading_DefaultsAndLegacyForms)
{
    // Spot counts that are text, boolean or far out of range load as 1, a fraction is cut down
    // (2.7 gives 2) and a negative count is raised to 0. None of these makes the load fail.
    scene.from_state(parse_json(R"({
        "grid": {"x": 500, "y": 375, "R": 200},
        "regions": [{"id": "r1", "box": [10, 20, 30, 40], "label": [50, 60], "taques": "2.7"},
                    {"id": "r2", "box": [10, 20, 30, 40], "label": [50, 60], "taques": 2.7},
                    {"id": "r3", "box": [10, 20, 30, 40], "label": [50, 60], "taques": -3},
                    {"id": "r4", "box": [10, 20, 30, 40], "label": [50, 60], "taques": "abc"},
                    {"id": "r5", "box": [10, 20, 30, 40], "label": [50, 60], "taques": true},
                    {"id": "r6", "box": [10, 20, 30, 40], "label": [50, 60], "taques": 1e30}],
        "measures": [{"x": 10, "y": 20, "w": 30, "h": 40},
                     {"kind": "ellipse", "x": 10, "y": 20, "w": 30, "h": 40},
                     {"cx": 100, "cy": 100, "w": 20, "h": 20},
                     {"kind": "ellipse", "cx": 100, "cy": 100, "w": 20, "h": 20, "ang": 10}],
        "scalebar": {"x": 5, "y": 6}
    })"));
    ASSERT_NE(scene.grid, nullptr);
    EXPECT_EQ(scene.grid->rot, 0.0);
    EXPECT_EQ(scene.grid->b0, 0.0);
    std::vector<int> spots;
    for (const auto& a : scene.annotations)
        spots.push_back(a->taques);
    EXPECT_EQ(spots, (std::vector<int>{1, 2, 0, 1, 1, 1}));
    const Json m = scene.to_state()["measures"];
    // The corner form is turned into a centre: 10 + 30 / 2 = 25 and 20 + 40 / 2 = 40.
    EXPECT_EQ(m[0], (Json{{"kind", "rect"}, {"cx", 25.0}, {"cy", 40.0}, {"w", 30.0}, {"h", 40.0}, {"ang", 0.0}}));
    // A corner-form record becomes a rectangle even when it names another kind; the kind is
    // honoured in the centre form, where a missing one also means a rectangle.
    EXPECT_EQ(m[1]["kind"], "rect");
    EXPECT_EQ(m[2]["kind"], "rect");
    EXPECT_EQ(m[3]["kind"], "ellipse");
    EXPECT_EQ(m[3]["ang"], 10.0);
    EXPECT_EQ(scene.scalebar->mode, 2);
    EXPECT_EQ(scene.stamp, nullptr);

    // Entries that count as absent.
    for (const char* absent : {"null", "false", "0", "{}"}) {
        scene.from_state(parse_json(std::string(R"({"grid": )") + absent + R"(, "stamp": )" + absent
                                    + R"(, "scalebar": )" + absent + "}"));
        EXPECT_EQ(scene.to_state(), EMPTY_STATE()) << absent;
    }
}

TEST_F(StateTest, Loading_NumbersInTextFieldsAreTheirText)
{
    // Numbers are accepted in text fields because a region number is easily written without
    // quotes. The integer must come out without a decimal part, as 13664 and not 13664.0.
    scene.from_state(parse_json(R"({"regions": [
        {"id": "r1", "box": [10, 20, 30, 40], "label": [50, 60], "regio": 13664, "classif": 3, "notes": 2.5},
        {"id": "r2", "box": [10, 20, 30, 40], "label": [50, 60], "regio": true, "color": 255}]})"));
    ASSERT_EQ(scene.annotations.size(), 2u);
    const Annotation& a = *scene.annotations[0];
    EXPECT_EQ(a.regio, "13664");
    EXPECT_EQ(a.title(), QStringLiteral("AR: 13664 (1sn)"));
    EXPECT_EQ(a.classif, "3");
    EXPECT_EQ(a.notes, "2.5");
    // Other kinds, and a colour given as a number, keep the defaults.
    EXPECT_EQ(scene.annotations[1]->regio, "NOAA");
    EXPECT_EQ(scene.annotations[1]->color, "#ff3333");
}

TEST_F(StateTest, DefaultPlacements_FromImageRect)
{
    // Everything is centred on (500, 375): the line runs 120 units to either side, and the region
    // box starts at (500 - 35, 375 - 25), half of 70 by 50 back from the centre.
    EXPECT_EQ(scene.add_line()->to_dict(),
              (Json{{"kind", "line"}, {"x1", 380.0}, {"y1", 375.0}, {"x2", 620.0}, {"y2", 375.0}}));
    AreaMeasure* a = scene.add_area();
    EXPECT_EQ(a->to_dict(), (Json{{"kind", "ellipse"}, {"cx", 500.0}, {"cy", 375.0}, {"w", 70.0},
                                  {"h", 50.0}, {"ang", 0.0}}));
    // The line was added first, so this also shows that adding an area takes the selection over.
    EXPECT_EQ(scene.selectedItems(), QList<QGraphicsItem*>{a});
    EXPECT_EQ(scene.add_region()->box->pos(), QPointF(465, 350));
}

TEST_F(StateTest, LoadedRegionRaisesSequence)
{
    // The loaded id carries no number, yet the region still counts towards the sequence. The next
    // one gets 2, which keeps new ids from restarting at 1 beside loaded ones.
    scene.from_state(parse_json(R"({"regions": [{"id": "old", "box": [1, 2, 3, 4], "label": [5, 6]}]})"));
    EXPECT_TRUE(scene.add_region()->id.ends_with("_2"));
}

TEST_F(StateTest, DamagedState_RefusedBeforeAnythingChanges)
{
    fill();
    const std::string before = dump_json(scene.to_state());
    // Each text breaks one rule: a missing id, box or label, a short or non-finite number list, a
    // wrong container type, an incomplete record, or a field of the wrong type or range. A scale
    // bar mode of 1e30 is refused here, while the same value as a spot count falls back to 1.
    const char* bad[] = {
        R"({"regions": [{"box": [1, 2, 3, 4], "label": [5, 6]}]})",
        R"({"regions": [{"id": "a", "label": [5, 6]}]})",
        R"({"regions": [{"id": "a", "box": [1, 2, 3, 4]}]})",
        R"({"regions": [{"id": "a", "box": [1, 2, 3], "label": [5, 6]}]})",
        R"({"regions": [{"id": "a", "box": [1, NaN, 3, 4], "label": [5, 6]}]})",
        R"({"regions": "texto"})",
        R"({"regions": [5]})",
        R"({"measures": [{"kind": "line", "x1": 1, "y1": 2, "x2": 3}]})",
        R"({"measures": [{"cx": 1, "cy": 2, "w": 3, "h": Infinity}]})",
        R"({"earths": [{"x": 1}]})",
        R"({"grid": {"x": 1, "y": 2}})",
        R"({"grid": {"x": 1, "y": 2, "R": 3, "rot": "a"}})",
        R"({"grid": true})",
        R"({"stamp": {"x": "1", "y": 2}})",
        R"({"scalebar": {"x": 1, "y": 2, "mode": 1e30}})",
        R"({"scalebar": {"x": 1, "y": 2, "mode": "km"}})",
        R"([1, 2])",
    };
    for (const char* text : bad) {
        // Raised before each attempt, so the check below proves that a refused load lowers the
        // flag itself. The loading flag must come down as well, even though the load leaves by an
        // exception.
        scene._dirty = true;
        EXPECT_THROW(scene.from_state(parse_json(text)), UserError) << text;
        EXPECT_EQ(dump_json(scene.to_state()), before) << text;
        EXPECT_FALSE(scene._loading);
        EXPECT_FALSE(scene._dirty);
    }
}

TEST_F(StateTest, KmPerUnit_ScaleBarsSupplierThenGrid)
{
    // The two numbers multiply to the scale: 0.5 * 725 = 362.5 km per unit.
    scene.scale_cb = [] { return std::optional<ScaleInfo>(ScaleInfo{0.5, 725.0}); };
    EXPECT_EQ(scene.km_per_unit(), 362.5);
    scene.add_grid(500, 375, 100);
    EXPECT_EQ(scene.km_per_unit(), 362.5);  // the scale bar's scale: measures never disagree with it
    scene.scale_cb = []() -> std::optional<ScaleInfo> { throw std::runtime_error("sin datos"); };
    // A supplier that throws is treated like one with no answer, and the grid takes over: the
    // solar radius of 695,700 km over 100 units gives 6957.
    EXPECT_EQ(scene.km_per_unit(), 6957.0);
    scene.scale_cb = [] { return std::optional<ScaleInfo>(); };
    EXPECT_EQ(scene.km_per_unit(), 6957.0);
    // A zero radius gives no scale rather than a division by zero.
    scene.grid->R = 0;
    EXPECT_FALSE(scene.km_per_unit().has_value());
    scene.remove_grid();
    EXPECT_FALSE(scene.km_per_unit().has_value());
}

TEST_F(StateTest, AreaCaption_ForeshorteningWithGrid)
{
    // With no supplier the grid sets the scale: 695,700 / 450 = 1546 km per unit. The centre lies
    // 0.6 radii out, so μ = sqrt(1 - 0.36) = 0.80.
    scene.add_grid(500, 375, 450);
    AreaMeasure* r = scene.add_area(QPointF(500 + 0.6 * 450, 375), 8, 8, 0, "rect", std::nullopt, false);
    r->h = 6;  // the worked example is below MIN
    r->refresh_caption();
    // The dots group thousands: 8 * 1546 = 12,368 km and 6 * 1546 = 9,276 km. The area is their
    // product, and the last line divides the hemisphere share by μ, 37.7 / 0.80 being about 47.2.
    EXPECT_EQ(r->_cap, (QStringList{"12.368 × 9.276 km", "~114.725.568 km²", "~37.7 MSH",
                                    "~47.2 MSH corr. (μ=0.80)"}));
    AreaMeasure* e = scene.add_area(QPointF(500, 375 - 0.6 * 450), 10, 8, 0, "ellipse", std::nullopt, false);
    // An ellipse takes π / 4 of the product of its sides: 15,460 * 12,368 * 0.7854 is about
    // 150,175,417.
    EXPECT_EQ(e->_cap, (QStringList{"15.460 × 12.368 km", "~150.175.417 km²", "~49.4 MSH",
                                    "~61.7 MSH corr. (μ=0.80)"}));

    scene.add_grid(500, 500, 400);
    // At 380 of 400 units out μ is about 0.31 and the corrected line is left out; at 360 it is
    // sqrt(1 - 0.81) = 0.44 and the line is shown.
    AreaMeasure* rim = scene.add_area(QPointF(880, 500), 20, 20, 0, "rect", std::nullopt, false);
    AreaMeasure* in = scene.add_area(QPointF(860, 500), 20, 20, 0, "rect", std::nullopt, false);
    EXPECT_EQ(rim->_cap.size(), 3);
    ASSERT_EQ(in->_cap.size(), 4);
    EXPECT_TRUE(in->_cap[3].endsWith("(μ=0.44)"));
    scene.grid->R = -1;
    EXPECT_FALSE(in->_mu().has_value());
}

TEST_F(StateTest, DeleteSelected_StampAndBarGo_GridStays)
{
    fill();
    // Adding items selects them, so the selection is emptied first and exactly the three chosen
    // below are deleted.
    scene.clearSelection();
    scene.stamp->setSelected(true);
    scene.scalebar->setSelected(true);
    scene.earths[0]->setSelected(true);
    EXPECT_TRUE(scene.delete_selected());
    EXPECT_EQ(scene.stamp, nullptr);
    EXPECT_EQ(scene.scalebar, nullptr);
    EXPECT_EQ(scene.earths.size(), 1u);
    EXPECT_NE(scene.grid, nullptr);
}

TEST_F(StateTest, SetLang_RecaptionsWholeLayer)
{
    fill();
    // The supplier reads the language when it is called, so the stamp shows "ca" only if it is
    // asked again after the new language is stored.
    scene.stamp_cb = [this] { return QStringList{QString::fromStdString(scene.lang)}; };
    scene.set_lang("ca");
    EXPECT_EQ(scene.annotations[0]->label->subs.front(), "Clas. magnètica: βγ");
    EXPECT_EQ(scene.annotations[0]->label->subs.back(), "Notes: Dkc");
    EXPECT_TRUE(scene.measures[0]->_cap.back().endsWith("Terres"));
    EXPECT_EQ(scene.stamp->lines, QStringList{"ca"});
    EXPECT_EQ(scene.text("earth"), "Terra (escala)");
}

TEST_F(StateTest, Render_NoBackgroundMarksOrGridHandles)
{
    fill();
    scene.grid->set_adjust(true);
    scene.annotations[0]->box->setSelected(true);
    const QImage ov = scene.render_overlay(1000, 750);
    // Rendering drops the selection for good, but the exporting flag is lowered again and the
    // grid's adjust mode survives.
    EXPECT_TRUE(scene.selectedItems().isEmpty());
    EXPECT_FALSE(scene.exporting);
    EXPECT_TRUE(scene.grid->adjust);
    // Far from every item: transparent, no background.
    EXPECT_EQ(qAlpha(ov.pixel(50, 600)), 0);
}

}  // namespace
}  // namespace brennic::annotation::test
