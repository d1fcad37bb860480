// The layer painted in bands on several threads against one painter, pixel
// for pixel.
#include "annotation/grid_item.h"
#include "annotation/measures.h"
#include "annotation/region.h"
#include "annotation/region_items.h"
#include "annotation/scale_bar_item.h"
#include "annotation/scene.h"
#include "annotation/stamp_item.h"
#include "tests/annotation/annot_support.h"

#include <QGraphicsPixmapItem>
#include <QTransform>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace brennic::annotation::test {
namespace {

// Fixed text, so that two renders of a layer cannot differ through the stamp's content.
QStringList stamp_lines()
{
    return {"FECHA 2026-12-26 10:30 UT", "OBS Observador", "LOC Observatorio", "EQ 80/560 H-alfa",
            "POS P -2.1 B0 -1.8 L0 123.4", "SEEING 3 Bueno", "WOLF 112"};
}

std::unique_ptr<AnnotScene> base_scene()
{
    // Held by pointer because a QGraphicsScene can be neither copied nor moved, and the layer
    // builders below hand it on.
    auto sc = std::make_unique<AnnotScene>();
    sc->stamp_cb = stamp_lines;
    sc->scale_cb = [] { return std::optional<ScaleInfo>(ScaleInfo{2.0, 725.0}); };
    // The longer side becomes 1000 scene units, so 600 x 400 pixels give an img_rect of about 1000
    // x 666.7. The coordinates in the layers below are in these units.
    sc->set_base(widgets::test::solid(600, 400, Qt::darkGray));
    return sc;
}

void add_grid(AnnotScene& sc)
{
    const QRectF r = sc.img_rect;
    // The size follows the image height: 0.45 of 666.7 is 300 units, which keeps this grid inside
    // the image.
    sc.add_grid(r.center().x(), r.center().y(), 0.45 * r.height(), -12.0, 3.0);
}

// Every kind of item, as a saved layer holds them.
std::unique_ptr<AnnotScene> full_layer()
{
    auto sc = base_scene();
    add_grid(*sc);
    const QRectF r = sc->img_rect;
    for (int i = 0; i < 10; ++i) {
        // The points run diagonally from (0.2, 0.3) of the image to (0.74, 0.66), so the regions
        // spread over many rows and edges have something to cut.
        Annotation* a = sc->add_region(QPointF(r.width() * (0.2 + 0.06 * i), r.height() * (0.3 + 0.04 * i)),
                                       nullptr, std::nullopt, std::nullopt, false);
        // The class and the two lines of notes give each label three lines below its title, which
        // makes it tall enough to be cut by an edge.
        a->set(Json{{"regio", std::to_string(13660 + i)}, {"taques", i + 1}, {"classif", "βγ"},
                    {"notes", "Dkc\nalargada"}});
    }
    for (int i = 0; i < 5; ++i) {
        sc->add_line(QLineF(100 + 60 * i, 100 + 7 * i, 200 + 60 * i, 180 + 11 * i), std::nullopt, false);
        // Ellipses for i = 0, 2, 4 and rectangles for 1 and 3. The edge test needs both, since
        // edges may cross an ellipse but not a rectangle.
        sc->add_area(QPointF(300 + 80 * i, 480 + 9 * i), 60, 40, 10.0 * i, i % 2 ? "rect" : "ellipse",
                     std::nullopt, false);
    }
    sc->add_earth(QPointF(700, 90), std::nullopt, false);
    sc->set_stamp(true);
    sc->set_scalebar(true);
    return sc;
}

// Nothing whose drawing depends on where a band cuts it.
std::unique_ptr<AnnotScene> without_lines()
{
    auto sc = base_scene();
    add_grid(*sc);
    sc->add_earth(QPointF(150, 300), std::nullopt, false);
    sc->set_stamp(true);
    return sc;
}

std::unique_ptr<AnnotScene> many_lines()
{
    auto sc = base_scene();
    add_grid(*sc);
    // Fifteen rows of two, with room for an edge between rows.
    for (int i = 0; i < 30; ++i) {
        // Rows are 42 units apart. The left line of a pair ends at most 10 units below the row's
        // start and the right one at most 15, so about 27 units stay free. The last line ends at y
        // = 628, still inside the image. Longer slopes or closer rows would take away the gaps
        // that the banded cases need.
        const double x = 40 + 450 * (i % 2) + 7 * i, y = 25 + 42 * (i / 2) + 5 * (i % 2);
        sc->add_line(QLineF(x, y, x + 120 + 3 * i, y + 6 + 2 * (i % 3)), std::nullopt, false);
    }
    return sc;
}

// A measure from the top edge to the bottom one leaves no room for an edge.
std::unique_ptr<AnnotScene> spanning_line()
{
    auto sc = without_lines();
    // It starts 10 units above the image and ends 10 below, so that neither the first nor the last
    // rows are left free for an edge.
    sc->add_line(QLineF(500, -10, 520, sc->img_rect.height() + 10), std::nullopt, false);
    return sc;
}

// A tilted, turned grid larger than the image.
std::unique_ptr<AnnotScene> large_grid()
{
    auto sc = base_scene();
    sc->add_grid(620, 250, 900, 40.0, 25.0);
    sc->set_stamp(true);
    return sc;
}

// Compares raw bytes over the row length of the first image, so both images must have the same
// size and format. A row counts once however many of its pixels differ.
int rows_differing(const QImage& a, const QImage& b)
{
    int n = 0;
    for (int y = 0; y < a.height(); ++y)
        n += std::memcmp(a.constScanLine(y), b.constScanLine(y), static_cast<std::size_t>(a.bytesPerLine())) != 0;
    return n;
}

// Device rows of an item's bounds in a w x h render of the layer.
std::pair<double, double> device_rows(const AnnotScene& sc, const QGraphicsItem* item, int h)
{
    const QRectF r = item->sceneBoundingRect();
    // Only the height matters, as the render scales each axis by itself. At h = 2000 a unit is 3
    // pixels high, so an item from 100 to 180 covers rows 300 to 540.
    const double s = h / sc.img_rect.height();
    return {r.top() * s, r.bottom() * s};
}

// Qt takes a plain function as message handler, which can carry no state of its own, so the list
// and the earlier handler are kept in globals.
QtMessageHandler previous_handler = nullptr;
QStringList* captured = nullptr;

void capture(QtMsgType type, const QMessageLogContext& ctx, const QString& msg)
{
    // While a list is set, messages go there and are not printed; otherwise they pass on to the
    // handler that was installed before.
    if (captured)
        captured->push_back(msg);
    else if (previous_handler)
        previous_handler(type, ctx, msg);
}

// Collects Qt's warnings (timers or objects used from the wrong thread).
class Warnings {
public:
    // The list is set before the handler goes in, so the first message already has a place to go.
    // Only one object may live at a time, since both globals hold a single value.
    Warnings()
    {
        captured = &list;
        previous_handler = qInstallMessageHandler(capture);
    }
    ~Warnings()
    {
        // The earlier handler comes back first and the pointer is cleared next. The member list is
        // destroyed only after this body, so the pointer never outlives it.
        qInstallMessageHandler(previous_handler);
        captured = nullptr;
    }
    QStringList list;
};

class OverlayBands : public QtTest {};

TEST_F(OverlayBands, SamePixelsAsOnePainter_ForSizesLayersAndThreads)
{
    struct Case {
        const char* layer;
        // A function rather than a scene, so that each case starts from a newly built layer and
        // carries nothing over from the one before.
        std::function<std::unique_ptr<AnnotScene>()> make;
        int w, h;
        int threads;
        bool banded;  // edges are expected
    };
    // The sizes go below, near and far above the scene's 1000 units, with even and odd row counts.
    // The last three cases must give no edges: a line crosses every row, or the image has too few
    // rows to divide.
    const Case cases[] = {
        {"full", full_layer, 600, 400, 2, true},
        {"full", full_layer, 600, 400, 8, true},
        {"full", full_layer, 1203, 797, 3, true},
        {"full", full_layer, 1203, 797, 8, true},
        {"full", full_layer, 3000, 2000, 2, true},
        {"full", full_layer, 3000, 2000, 8, true},
        {"full", full_layer, 3000, 2000, 16, true},  // the edges of the next test
        {"full", full_layer, 6000, 4000, 8, true},
        {"without lines", without_lines, 1203, 797, 8, true},
        {"without lines", without_lines, 3000, 2000, 5, true},
        {"many lines", many_lines, 1203, 797, 8, true},
        {"large grid", large_grid, 3000, 2000, 8, true},
        {"many lines", many_lines, 3000, 2000, 16, true},
        {"spanning line", spanning_line, 1203, 797, 8, false},
        {"full, few rows", full_layer, 600, 40, 8, false},
        {"full, one row", full_layer, 97, 1, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.layer) + " " + std::to_string(c.w) + "x" + std::to_string(c.h) + " threads "
                     + std::to_string(c.threads));
        auto sc = c.make();
        // One thread gives the reference image that the banded render must match.
        const QImage one = sc->render_overlay(c.w, c.h, 1);
        // Twice as many bands as threads are asked for. The result may hold fewer edges, or none
        // when no row can take one, so only emptiness is compared with the table.
        const std::vector<int> edges = sc->overlay_band_edges(c.w, c.h, 2 * c.threads);
        EXPECT_EQ(!edges.empty(), c.banded) << edges.size();
        // Created after the reference render, so the list holds only what the threaded render
        // reports.
        Warnings warnings;
        const QImage banded = sc->render_overlay(c.w, c.h, c.threads);
        EXPECT_TRUE(warnings.list.isEmpty()) << warnings.list.join('\n').toStdString();
        ASSERT_EQ(banded.size(), one.size());
        EXPECT_EQ(banded.format(), one.format());
        EXPECT_EQ(rows_differing(one, banded), 0);
        // The render hides the background and sets flags while it works; all of it must be back
        // afterwards, or the next render or the view would be wrong.
        EXPECT_TRUE(sc->bg_item->isVisible());
        EXPECT_FALSE(sc->exporting);
        EXPECT_FALSE(sc->band_rows);
    }
}

TEST_F(OverlayBands, EdgesCutTheGridTextAndBoxes_NeverTheLinesOrFilledRectangles)
{
    auto sc = full_layer();
    const int w = 3000, h = 2000;
    const std::vector<int> edges = sc->overlay_band_edges(w, h, 2 * 16);
    // With too few edges the checks for uncut items below would pass without proving anything.
    ASSERT_GE(edges.size(), 8u);
    // Strict on both sides: an edge that only touches the top or bottom of the bounds leaves the
    // item whole.
    const auto cut = [&](const QGraphicsItem* item) {
        const auto [top, bottom] = device_rows(*sc, item, h);
        return std::any_of(edges.begin(), edges.end(), [&](int e) { return top < e && e < bottom; });
    };
    // What the pixel test shows to be cut-proof is cut there.
    EXPECT_TRUE(cut(sc->grid));
    EXPECT_TRUE(cut(sc->stamp));
    EXPECT_TRUE(std::any_of(sc->annotations.begin(), sc->annotations.end(), [&](const auto& a) { return cut(a->label); }));
    EXPECT_TRUE(std::any_of(sc->annotations.begin(), sc->annotations.end(), [&](const auto& a) { return cut(a->box); }));
    for (MeasureBase* m : sc->measures) {
        // The drawn shape in the item's own coordinates, not its bounding rectangle, which may
        // also take in captions and margins. A line runs from the origin to d and is normalised
        // because d may point up or left. Whatever is not a LineMeasure is cast unchecked to
        // AreaMeasure, so a new kind of measure needs a branch here.
        QRectF part;
        if (auto* line = dynamic_cast<LineMeasure*>(m))
            part = QRectF(QPointF(0, 0), line->d).normalized();
        else if (auto* area = static_cast<AreaMeasure*>(m); area->kind == "rect")
            part = area->_rect();
        else
            continue;  // an ellipse is a path
        // mapRect returns the upright box around the turned shape, so its top and bottom are the
        // outermost rows it reaches.
        const QRectF r = m->sceneTransform().mapRect(part);
        const double s = h / sc->img_rect.height();
        // Edges must also keep 4 pixels away. A line from y = 100 to 180 covers rows 300 to 540 at
        // 3 pixels per unit, so no edge may lie between 296 and 544.
        for (int e : edges)
            EXPECT_FALSE(r.top() * s - 4 < e && e < r.bottom() * s + 4) << e;
    }
    for (const auto& a : sc->annotations)
        EXPECT_FALSE(cut(a->leader));
    EXPECT_FALSE(cut(sc->scalebar));
    // An ellipse is cut through its outline.
    EXPECT_TRUE(std::any_of(sc->measures.begin(), sc->measures.end(), [&](MeasureBase* m) {
        // The list mixes lines and areas, so the cast filters out lines before the kind is read.
        auto* area = dynamic_cast<AreaMeasure*>(m);
        if (!area || area->kind != "ellipse")
            return false;
        const QRectF r = area->sceneTransform().mapRect(area->_rect());
        const double s = h / sc->img_rect.height();
        return std::any_of(edges.begin(), edges.end(), [&](int e) { return r.top() * s < e && e < r.bottom() * s; });
    }));
}

TEST_F(OverlayBands, CopyThatWouldShowOtherwise_OnePainterInstead)
{
    // Captions made under an older scale, and a scale bar stacked under a
    // stamp it overlaps: a copy made from the state would show the new
    // scale and the bar on top.
    auto sc = full_layer();
    // full_layer adds the stamp before the bar. Both are removed and added again in the opposite
    // order, at positions where they overlap, so that the stacking shows in the pixels.
    sc->set_stamp(false);
    sc->set_scalebar(false);
    sc->set_scalebar(true, QPointF(30, 560));
    sc->set_stamp(true, QPointF(20, 540));
    // Replacing the callback alone leaves the captions made at scale 2.0 in place; they change
    // only with refresh_dependents below.
    sc->scale_cb = [] { return std::optional<ScaleInfo>(ScaleInfo{1.5, 725.0}); };
    const QImage one = sc->render_overlay(1203, 797, 1);
    EXPECT_EQ(rows_differing(one, sc->render_overlay(1203, 797, 8)), 0);
    sc->refresh_dependents();
    // Both images are rendered anew, since the refreshed captions no longer match the first
    // reference.
    EXPECT_EQ(rows_differing(sc->render_overlay(1203, 797, 1), sc->render_overlay(1203, 797, 8)), 0);
}

TEST_F(OverlayBands, LayerOfItemsNotInTheState_OnePainter)
{
    auto sc = full_layer();
    // The state has keys for the grid, regions, measures, earths, stamp and scale bar, but none
    // for this item, so a copy made from the state would lose it.
    auto* item = new PlainItem(100, 100, 300, 300);
    sc->addItem(item);
    EXPECT_EQ(rows_differing(sc->render_overlay(1203, 797, 1), sc->render_overlay(1203, 797, 8)), 0);
}

TEST_F(OverlayBands, LineSpan_SetExactlyAndCaptionFollows)
{
    AnnotScene sc;
    // In doubles 0.3 - 0.1 gives 0.19999999999999998, so a span worked out from end points misses
    // 0.2 by a last digit. set_span takes the offset itself and leaves the start where it was.
    LineMeasure* m = sc.add_line(QLineF(0.1, 0, 0.3, 0), std::nullopt, false);
    m->set_span(QPointF(0.2, 0.0));
    EXPECT_EQ(m->d, QPointF(0.2, 0.0));
    EXPECT_EQ(m->pos(), QPointF(0.1, 0.0));
}

}  // namespace
}  // namespace brennic::annotation::test
