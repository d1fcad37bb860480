/*
 * Checks active regions from mouse input to saved record. Each Annotation ties a record (id,
 * colour, number, spots, class, notes) to a box, a label and a leader line in the scene. Simulated
 * presses, moves and releases go through the scene to the box, whose geometry changes then move
 * the leader and lead to one commit per gesture. Other tests feed Json into set() and read it back
 * through sub_lines(), to_dict(), the label's size, the Wolf number and the edit dialog.
 */
#include "annotation/region.h"
#include "annotation/region_dialog.h"
#include "annotation/region_items.h"
#include "annotation/scene.h"
#include "tests/annotation/annot_support.h"
#include "widgets/dialogs.h"

#include <QComboBox>
#include <QFontMetricsF>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>

namespace brennic::annotation::test {
namespace {

class RegionTest : public QtTest {
protected:
    // A 1000 x 1000 base makes one scene unit equal one image pixel, so the numbers in these tests
    // are both.
    RegionTest() { scene.set_base(widgets::test::solid(1000, 1000, Qt::gray)); }
    // Places the box by its corner and size and leaves it unselected, as handles answer only on a
    // selected box.
    Annotation* region(double x, double y, double w = 70, double h = 50, bool select = false)
    {
        return scene.add_region(std::nullopt, nullptr, std::array<double, 4>{x, y, w, h},
                                std::nullopt, select);
    }
    AnnotScene scene;
};

struct ResizeCase {
    const char* name;
    QPointF handle;  // scene point of the handle pressed
    QPointF delta;
    QRectF expect;   // x, y, w, h afterwards
};

TEST_F(RegionTest, HandleDrag_ReshapesFromPressGeometry)
{
    // The left handle is dragged from 100 to 200, past the right edge at 170; the width stops at 8
    // and the right edge stays, so x = 170 - 8 = 162. "br" shrinks both sides to 8 with the corner
    // fixed at (100, 100). "t" ignores the 30 sideways and grows upwards by 20, and "r" ignores
    // the 40 down.
    const ResizeCase cases[] = {
        {"l", {100, 125}, {100, 0}, {162, 100, 8, 50}},
        {"br", {170, 150}, {-200, -200}, {100, 100, 8, 8}},
        {"t", {135, 100}, {30, -20}, {100, 80, 70, 70}},
        {"r", {170, 125}, {15, 40}, {100, 100, 85, 50}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Annotation* a = region(100, 100);
        a->box->setSelected(true);
        // Four moves per drag: sizes are worked out from the geometry at the press, so steps
        // neither add up nor lose the part held back by the minimum.
        drag(scene, c.handle, c.handle + c.delta, 4);
        EXPECT_EQ(a->box->pos(), c.expect.topLeft());
        EXPECT_DOUBLE_EQ(a->box->w, c.expect.width());
        EXPECT_DOUBLE_EQ(a->box->h, c.expect.height());
        // The resize state lives from press to release; if it were left set, later moves would go
        // on resizing.
        EXPECT_FALSE(a->box->_rs.has_value());
        // The cases share the same spot, so the old region must go before the next one is pressed.
        scene.remove_annotation(a);
    }
}

TEST_F(RegionTest, NarrowBox_JumpsToMinAtFirstStep)
{
    Annotation* a = region(100, 100, 4, 50);
    a->box->setSelected(true);
    scene_mouse(scene, QEvent::GraphicsSceneMousePress, {104, 125}, {104, 125});
    // The pointer has not moved, yet the minimum applies at the first move event and takes the
    // width from 4 to 8.
    scene_mouse(scene, QEvent::GraphicsSceneMouseMove, {104, 125}, {104, 125});
    EXPECT_DOUBLE_EQ(a->box->w, 8.0);
    scene_mouse(scene, QEvent::GraphicsSceneMouseRelease, {104, 125}, {104, 125});
}

TEST_F(RegionTest, HandleHits_OrderSelectionAndButtons)
{
    Annotation* a = region(100, 100, 8, 50);
    EXPECT_FALSE(a->box->_handle_at({3, 0}).has_value());
    a->box->setSelected(true);
    // On a box 8 wide the top middle handle lies at x = 4, nearer to 3 than the corner at 0. The
    // corner still wins, so handles are tried in a set order and not by distance.
    EXPECT_EQ(a->box->_handle_at({3, 0}), "tl");

    // Unselected: a press on a handle point selects and moves the box.
    Annotation* b = region(300, 300);
    scene.clearSelection();
    drag(scene, {300 + 70, 300 + 50}, {400, 400}, 3);
    EXPECT_TRUE(b->box->isSelected());
    // The drag from (370, 350) to (400, 400) shifts the box by (30, 50) and leaves its size alone.
    EXPECT_EQ(b->box->pos(), QPointF(330, 350));
    EXPECT_DOUBLE_EQ(b->box->w, 70);

    // A right press on a handle starts no resize.
    const QPointF br(330 + 70, 350 + 50);
    scene_mouse(scene, QEvent::GraphicsSceneMousePress, br, br, Qt::NoModifier, Qt::RightButton);
    EXPECT_FALSE(b->box->_rs.has_value());
    scene_mouse(scene, QEvent::GraphicsSceneMouseRelease, br, br, Qt::NoModifier, Qt::RightButton);
}

// Counts geometry reports of the bare box without the label and leader of a region. It draws
// nothing, as only the calls matter.
class CountingBox : public BoxBase {
public:
    using BoxBase::BoxBase;
    void on_geom() override { ++reports; }
    void paint(QPainter*, const QStyleOptionGraphicsItem*, QWidget*) override {}
    int reports = 0;
};

TEST_F(RegionTest, ResizeGesture_OneCommit_LeftTopReportTwice)
{
    Spy spy(&scene, &AnnotScene::committed);
    auto* box = new CountingBox(100, 100, 70, 50);
    EXPECT_EQ(box->reports, 0);
    scene.addItem(box);
    box->setSelected(true);
    // Clears whatever adding and selecting the box marked, so the commit counted next comes from
    // the drag itself.
    scene._dirty = false;
    drag(scene, {100, 125}, {90, 125}, 1);  // "l": one step
    // Dragging the left side changes both position and width, and each reports by itself. The
    // bottom-right drag below changes only the size and adds one report, from 2 to 3. With more
    // than one step per drag the counts would grow.
    EXPECT_EQ(box->reports, 2);
    EXPECT_EQ(spy.count(), 1);
    drag(scene, {170, 150}, {190, 160}, 1);  // "br"
    EXPECT_EQ(box->reports, 3);
    EXPECT_EQ(spy.count(), 2);
}

TEST_F(RegionTest, Set_NormalisesSpotCount)
{
    // Numbers lose their fraction and negative ones become 0. Text must be a whole integer, with
    // spaces around it allowed, so "3.9" gives 1 while 3.9 gives 3. Null, other text and values
    // beyond int, such as 5000000000, also give 1.
    const std::pair<Json, int> cases[] = {
        {"7", 7}, {" 12 ", 12}, {-4, 0}, {3.9, 3}, {"3.9", 1}, {"abc", 1}, {nullptr, 1},
        {"2.7", 1}, {2.7, 2}, {-3, 0}, {true, 1}, {1e30, 1}, {5000000000LL, 1},
    };
    // One record serves all cases, which shows that the fallback is the fixed 1 and not the
    // earlier count: "3.9" comes right after a 3.
    Annotation a(&scene, "x");
    for (const auto& [v, n] : cases) {
        a.set(Json{{"taques", v}}, false);
        EXPECT_EQ(a.taques, n) << v.dump();
    }
    // set() leaves the id alone and ignores keys it does not know; the colour is stored under
    // "color".
    a.set(Json{{"id", "other"}, {"colour", "#000000"}}, false);
    EXPECT_EQ(a.id, "x");
    EXPECT_EQ(a.color, "#ff3333");
}

TEST_F(RegionTest, SubLines_ClassAndNotesInSceneLanguage)
{
    Annotation a(&scene, "x");
    EXPECT_EQ(a.title(), "AR: NOAA (1sn)");
    EXPECT_TRUE(a.sub_lines().isEmpty());
    a.set(Json{{"classif", "βγ"}, {"notes", "Dkc\nalargada"}}, false);
    EXPECT_EQ(a.sub_lines(), (QStringList{"Clas. magnética: βγ", "Notas: Dkc", "alargada"}));
    // Notes of only white space count as empty, so no caption without text appears.
    a.set(Json{{"classif", ""}, {"notes", "  \n "}}, false);
    EXPECT_TRUE(a.sub_lines().isEmpty());
    // "\r\n" is one line break and the lone "\r" after it another, which leaves an empty line
    // between a and b.
    a.set(Json{{"notes", "a\r\n\rb"}}, false);
    EXPECT_EQ(a.sub_lines(), (QStringList{"Notas: a", "", "b"}));
    scene.lang = "ca";
    a.set(Json{{"classif", "βγ"}, {"notes", "Dkc"}}, false);
    EXPECT_EQ(a.sub_lines(), (QStringList{"Clas. magnètica: βγ", "Notes: Dkc"}));
}

TEST_F(RegionTest, Leader_EndsAtNearestLabelPoint)
{
    Annotation* a = scene.add_region(std::nullopt, nullptr, std::array<double, 4>{100, 100, 70, 50},
                                     QPointF(110, 110), false);
    // The leader runs from the box centre to the closest point of the label. When the centre lies
    // under the label the two coincide and the line has no length.
    EXPECT_EQ(a->leader->line().length(), 0.0);  // centre (135, 125) inside the label
    a->label->setPos(300, 100);
    // The label starts at x = 300 and covers the height of the centre, so the closest point is
    // level with it, at y = 125.
    EXPECT_EQ(a->leader->line(), QLineF(135, 125, 300, 125));
    a->label->setPos(-200, 10);
    // The label now lies up and to the left, so its bottom-right corner is closest. Only setPos is
    // called: moving either item updates the leader.
    const QPointF corner(-200 + a->label->w, 10 + a->label->h);
    EXPECT_EQ(a->leader->line(), QLineF(QPointF(135, 125), corner));
    a->box->setPos(0, 0);
    EXPECT_EQ(a->leader->line().p1(), QPointF(35, 25));
}

TEST_F(RegionTest, ToDict_RoundsGeometryKeepsIntegerCount)
{
    Annotation* a = region(12.34567, 20);
    a->set(Json{{"taques", 4}});
    const Json d = a->to_dict();
    // Geometry is saved with three decimals, while the spot count must stay an integer and not
    // turn into 4.0.
    EXPECT_EQ(d["box"][0].get<double>(), 12.346);
    EXPECT_TRUE(d["taques"].is_number_integer());
    std::vector<std::string> keys;
    for (const auto& [k, v] : d.items())
        keys.push_back(k);
    // The saved order is part of the check, so Json must keep keys as inserted; sorted ones would
    // start with "box".
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "color", "regio", "taques", "classif", "notes",
                                              "box", "label"}));
}

TEST_F(RegionTest, Label_SizeFromFontMetrics)
{
    Annotation* a = region(100, 100);
    LabelItem* l = a->label;
    // Expected sizes are measured with the label's own fonts, so the test does not depend on which
    // fonts the machine has.
    const QFontMetricsF mt(l->f_t), ms(l->f_s);
    EXPECT_DOUBLE_EQ(l->h, 10 + mt.height());
    EXPECT_DOUBLE_EQ(l->w, mt.horizontalAdvance("AR: NOAA (1sn)") + 16);
    a->set(Json{{"classif", "β"}, {"notes", "x\n\nuna nota bastante más larga que el título"}});
    // One line for the class and three for the notes, as the empty line in the middle is kept and
    // takes up height.
    EXPECT_EQ(l->subs.size(), 4);
    EXPECT_DOUBLE_EQ(l->h, 12 + mt.height() + 4 * ms.height());
    // The width follows the longest line, here the last note in the smaller font and not the
    // title, plus 16 for the margins.
    EXPECT_DOUBLE_EQ(l->w, ms.horizontalAdvance("una nota bastante más larga que el título") + 16);
    EXPECT_EQ(l->boundingRect(), QRectF(-2, -2, l->w + 4, l->h + 4));
}

TEST_F(RegionTest, AddRegion_IdsPlacementsAndSelection)
{
    Annotation* a = scene.add_region(QPointF(500, 300));
    Annotation* b = scene.add_region();
    EXPECT_TRUE(a->id.starts_with("a"));
    EXPECT_TRUE(a->id.ends_with("_1"));
    EXPECT_TRUE(b->id.ends_with("_2"));
    // The point given is the box centre: 500 - 70 / 2 = 465 and 300 - 50 / 2 = 275. The label goes
    // 120 right of the box corner and 20 below it.
    EXPECT_EQ(a->box->pos(), QPointF(465, 275));
    EXPECT_EQ(a->label->pos(), QPointF(585, 295));
    // Without a point the region goes to the image centre (500, 500).
    EXPECT_EQ(b->box->pos(), QPointF(465, 475));
    // Each region added with selection replaces the one before, and it is the label that gets
    // selected, not the box.
    EXPECT_EQ(scene.selectedItems(), QList<QGraphicsItem*>{b->label});
    Annotation* c = scene.add_region(std::nullopt, nullptr, std::array<double, 4>{100, 200, 80, 40},
                                     std::nullopt, false);
    EXPECT_EQ(c->label->pos(), QPointF(220, 220));
    EXPECT_EQ(scene.selectedItems(), QList<QGraphicsItem*>{b->label});
    EXPECT_EQ(a->leader->zValue(), Z_LEADER);
    EXPECT_EQ(a->box->zValue(), Z_BOX);
    EXPECT_EQ(a->label->zValue(), Z_LABEL);
    // The leader takes no mouse buttons, so presses on it reach the items beneath.
    EXPECT_FALSE(a->leader->acceptedMouseButtons());

    // A new scene starts its own numbering. A region that brings its id along still uses up a
    // number, so the next one ends in "_2".
    AnnotScene fresh;
    fresh.add_region(std::nullopt, Json{{"id", "kept"}, {"taques", 3}}, std::nullopt, std::nullopt,
                     false);
    EXPECT_EQ(fresh.annotations[0]->id, "kept");
    EXPECT_EQ(fresh.annotations[0]->taques, 3);
    EXPECT_TRUE(fresh.add_region()->id.ends_with("_2"));
    // Data without an id is refused, and the count below shows that no half-made region is left
    // behind.
    EXPECT_ANY_THROW(fresh.add_region(std::nullopt, Json{{"regio", "1"}}));
    EXPECT_EQ(fresh.annotations.size(), 2u);
}

TEST_F(RegionTest, DoubleClick_LabelOrBoxAsksForEdit)
{
    Spy spy(&scene, &AnnotScene::editRequested);
    Annotation* a = region(100, 100);
    double_click(scene, a->label->pos() + QPointF(3, 3));
    double_click(scene, {105, 105});
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(std::get<0>(spy.calls[0]), a);
    EXPECT_EQ(std::get<0>(spy.calls[1]), a);
    double_click(scene, {800, 800});
    EXPECT_EQ(spy.count(), 2);
}

TEST_F(RegionTest, DeleteSelected_BoxAndLabelRemoveRegionOnce)
{
    Annotation* keep = region(500, 500);
    Annotation* a = region(100, 100);
    a->box->setSelected(true);
    // Both selected items lead to the same region, which must be removed once; a second removal
    // would use a record already deleted.
    a->label->setSelected(true);
    const int before = scene.items().size();
    EXPECT_TRUE(scene.delete_selected());
    // A region has three items in the scene: box, label and leader.
    EXPECT_EQ(scene.items().size(), before - 3);
    ASSERT_EQ(scene.annotations.size(), 1u);
    EXPECT_EQ(scene.annotations[0].get(), keep);
    EXPECT_FALSE(scene.delete_selected());
}

TEST_F(RegionTest, Wolf_TenPerGroupPlusSpots)
{
    EXPECT_EQ(scene.wolf(), (WolfNumber{0, 0, 0}));
    for (int n : {2, 0, 5})
        region(100, 100)->set(Json{{"taques", n}});
    // 10 times 3 groups plus 2 + 0 + 5 spots gives 37. A region with 0 spots still counts as a
    // group, so removing it lowers the number by 10.
    EXPECT_EQ(scene.wolf(), (WolfNumber{37, 3, 7}));
    scene.remove_annotation(scene.annotations[1].get());
    EXPECT_EQ(scene.wolf(), (WolfNumber{27, 2, 7}));
}

// Stands in for the colour dialog and returns the answer set by the test at once, so no window
// waits for a user.
class ColourAnswer : public widgets::Dialogs {
public:
    QColor answer;
    QColor getColor(QWidget*, const QColor&, const QString&) override { return answer; }
};

TEST_F(RegionTest, Dialog_ValuesAndMendedSpotRange)
{
    ColourAnswer dialogs;
    Annotation a(&scene, "x");
    {
        RegionDialog d(nullptr, a, dialogs);
        EXPECT_EQ(d.windowTitle(), "Edita la región activa");
        EXPECT_EQ(d.cb->currentText(), "Ninguna");
        EXPECT_EQ(d.ed_notes->placeholderText(), "Ej.: Cko / Alargada");
        EXPECT_EQ(d.values(), (Json{{"color", "#ff3333"}, {"regio", "NOAA"}, {"taques", 1},
                                    {"classif", ""}, {"notes", ""}}));
        d.ed_reg->setText(" 13664 ");
        // Spaces around the number are cut, and a blank field falls back to "NOAA". The notes
        // further down keep their spaces and line breaks.
        EXPECT_EQ(d.values()["regio"], "13664");
        d.ed_reg->setText("   ");
        EXPECT_EQ(d.values()["regio"], "NOAA");
        d.cb->setCurrentIndex(d.cb->findText("β-γ - Beta-Gamma"));
        // The list shows a long caption, but the record stores the short "βγ", which must find the
        // same entry when the dialog opens again.
        EXPECT_EQ(d.values()["classif"], "βγ");
        d.ed_notes->setPlainText("  Cko\n\n");
        EXPECT_EQ(d.values()["notes"], "  Cko\n\n");
        dialogs.answer = QColor(10, 20, 30);
        d._pick();
        EXPECT_EQ(d.btn_color->text(), "#0a141e");
        // An invalid colour is what Qt's dialog returns on cancel; the colour picked before must
        // stay.
        dialogs.answer = QColor();
        d._pick();
        EXPECT_EQ(d.values()["color"], "#0a141e");
        EXPECT_EQ(a.color, "#ff3333");  // the dialog never writes to the record
        a.set(d.values(), false);
    }
    EXPECT_EQ(a.classif, "βγ");
    {
        RegionDialog d(nullptr, a, dialogs);
        EXPECT_EQ(d.cb->currentText(), "β-γ - Beta-Gamma");
    }
    // A class not in the list shows as no choice, so values() gives an empty one.
    a.classif = "ε";
    // QSpinBox ends at 99 by default and would cut 120, so the dialog has to widen the range for
    // the count to survive.
    a.taques = 120;
    RegionDialog d(nullptr, a, dialogs);
    EXPECT_EQ(d.values()["classif"], "");
    EXPECT_EQ(d.values()["taques"], 120);
    EXPECT_EQ(a.color, "#0a141e");
}

}  // namespace
}  // namespace brennic::annotation::test
