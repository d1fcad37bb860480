/*
 * Checks the scene's coordinate system, its commit protocol and the small drawing helpers. An
 * image given to set_base is fitted so that its longer side is 1000 units, and items keep their
 * places in those units when the image changes. Changes to items mark the scene dirty, and the
 * next mouse release turns that mark into one committed signal. The remaining tests cover number
 * grouping, fonts, the size of a screen pixel and the captions by language.
 */
#include "annotation/drawing.h"
#include "annotation/scene.h"
#include "tests/annotation/annot_support.h"

#include <QGraphicsPixmapItem>
#include <QStyleOptionGraphicsItem>

#include <cmath>

namespace brennic::annotation::test {
namespace {

class SceneTest : public QtTest {
protected:
    AnnotScene scene;
};

TEST_F(SceneTest, NewScene_HasDesignSquareAndDefaults)
{
    EXPECT_EQ(scene.img_rect, QRectF(0, 0, 1000, 1000));
    EXPECT_EQ(scene.sceneRect(), QRectF(0, 0, 1000, 1000));
    EXPECT_EQ(scene.k, 1.0);
    EXPECT_EQ(scene.bg_item, nullptr);
    EXPECT_EQ(scene.lang, "es");
    // The callbacks work before anyone sets them: the stamp gives one empty line and the scale
    // gives no value.
    EXPECT_EQ(scene.stamp_cb(), QStringList{QString()});
    EXPECT_FALSE(scene.scale_cb().has_value());
    // The order of the keys is compared as well, as the text is matched whole.
    EXPECT_EQ(dump_json(EMPTY_STATE(), -1),
              R"({"grid": null, "regions": [], "measures": [], "earths": [], "stamp": null, "scalebar": null})");
}

// Image size in pixels, then the image area in scene units, the image pixels per unit, and the
// scene area with its margins.
struct BaseCase {
    int w, h;
    QRectF img_rect;
    double k;
    QRectF scene_rect;
};

TEST_F(SceneTest, SetBase_DefinesDesignUnitAndMargins)
{
    // 4000 x 3000 has k = 4000 / 1000 = 4 and becomes 1000 x 750 units. A margin of 0.6 of each
    // side goes all round: 600 and 450, so the scene is 2.2 times as large. The 1 x 1 image is
    // enlarged in the same way, with k = 0.001.
    const BaseCase cases[] = {
        {4000, 3000, {0, 0, 1000, 750}, 4.0, {-600, -450, 2200, 1650}},
        {1200, 2400, {0, 0, 500, 1000}, 2.4, {-300, -600, 1100, 2200}},
        {1, 1, {0, 0, 1000, 1000}, 0.001, {-600, -600, 2200, 2200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.w);
        AnnotScene s;
        s.set_base(widgets::test::solid(c.w, c.h, Qt::gray));
        EXPECT_EQ(s.img_rect, c.img_rect);
        EXPECT_NEAR(s.k, c.k, 1e-12);
        EXPECT_NEAR(s.sceneRect().x(), c.scene_rect.x(), 1e-9);
        EXPECT_NEAR(s.sceneRect().y(), c.scene_rect.y(), 1e-9);
        EXPECT_NEAR(s.sceneRect().width(), c.scene_rect.width(), 1e-9);
        EXPECT_NEAR(s.sceneRect().height(), c.scene_rect.height(), 1e-9);
        ASSERT_NE(s.bg_item, nullptr);
        EXPECT_EQ(s.bg_item->zValue(), -1000000.0);
        // The pixmap keeps its own pixels and is scaled by 1 / k, 0.25 for the first case, to fill
        // img_rect.
        EXPECT_NEAR(s.bg_item->scale(), 1000.0 / std::max(c.w, c.h), 1e-12);
        EXPECT_NEAR(s.bg_item->sceneBoundingRect().width(), c.img_rect.width(), 1e-9);
        EXPECT_EQ(s.bg_item->transformationMode(), Qt::SmoothTransformation);
    }
}

TEST_F(SceneTest, UpdateBg_ReusesItemAtOriginAndFollowsDrawBg)
{
    scene.set_base(widgets::test::solid(400, 300, Qt::gray));
    QGraphicsPixmapItem* item = scene.bg_item;
    auto* plain = new PlainItem(50, 60, 10, 10);
    scene.addItem(plain);
    // Moves the background away so that the check below shows update_bg putting it back at the
    // origin.
    item->setPos(33, 44);
    scene.draw_bg = false;
    scene.update_bg(widgets::test::solid(400, 300, Qt::white));
    // The same item takes the new image, so pointers to it held elsewhere stay valid.
    EXPECT_EQ(scene.bg_item, item);
    EXPECT_EQ(item->pos(), QPointF(0, 0));
    EXPECT_EQ(item->zValue(), -1000000.0);
    EXPECT_FALSE(item->isVisible());
    EXPECT_EQ(scene.bg->pixelColor(0, 0), QColor(Qt::white));
    // A new base of another size moves no item.
    scene.set_base(widgets::test::solid(100, 200, Qt::gray));
    EXPECT_EQ(plain->pos(), QPointF(50, 60));
    EXPECT_EQ(scene.bg_item, item);
}

TEST_F(SceneTest, SetBase_EmptyImageChangesNothing)
{
    EXPECT_ANY_THROW(scene.set_base(QImage()));
    // The refusal comes before any member is written, so the scene can still be used as it was.
    EXPECT_EQ(scene.k, 1.0);
    EXPECT_EQ(scene.bg_item, nullptr);
}

class ProtocolTest : public QtTest {
protected:
    ProtocolTest()
    {
        scene.set_base(widgets::test::solid(1000, 1000, Qt::gray));
        item = new PlainItem(100, 100, 50, 50);
        scene.addItem(item);
        // Setting up the item may mark the scene; without this reset the first click would commit
        // a change that no gesture made.
        scene._dirty = false;
    }
    AnnotScene scene;
    // The scene owns the item once it is added and deletes it, so this pointer is never deleted
    // here.
    PlainItem* item;
};

TEST_F(ProtocolTest, Gestures_CommitOncePerChangingGesture)
{
    Spy spy(&scene, &AnnotScene::committed);
    drag(scene, {120, 120}, {300, 250}, 8);
    EXPECT_EQ(spy.count(), 1);
    // The pointer moved by (180, 130), and so did the item from (100, 100). Eight moves still make
    // one commit, sent at the release.
    EXPECT_EQ(item->pos(), QPointF(280, 230));
    EXPECT_FALSE(scene._dirty);

    // A press and release without movement changes nothing, on the item or beside it, so no commit
    // follows.
    click(scene, {300, 250});
    EXPECT_EQ(spy.count(), 1);
    click(scene, {800, 800});
    EXPECT_EQ(spy.count(), 1);

    // Handle at the bottom-right corner (330, 280) resizes.
    drag(scene, {329, 279}, {360, 300}, 4);
    EXPECT_EQ(spy.count(), 2);
    EXPECT_GT(item->rect().width(), 60);
    EXPECT_FALSE(scene._dirty);
}

TEST_F(ProtocolTest, LoadingMarksNothing_OperationMoveCommitsOnNextRelease)
{
    Spy spy(&scene, &AnnotScene::committed);
    // Positions set while a state is being loaded are not edits by the user and must leave no
    // mark.
    scene._loading = true;
    for (int i = 0; i < 10; ++i)
        item->setPos(10 * i, 5 * i);
    scene._loading = false;
    click(scene, {900, 900});
    EXPECT_EQ(spy.count(), 0);

    // Outside loading, a move made by code marks the scene but sends nothing yet. The next release
    // commits it, even one on an empty spot.
    item->setPos(400, 400);
    EXPECT_TRUE(scene._dirty);
    click(scene, {900, 900});
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(ProtocolTest, DoubleClickOnPlainItemOrImage_ReachesBaseScene)
{
    Spy spy(&scene, &AnnotScene::editRequested);
    double_click(scene, {120, 120});
    double_click(scene, {700, 700});
    // Neither an item that belongs to no region nor the bare image asks for an edit.
    EXPECT_EQ(spy.count(), 0);
}

TEST(FmtInt, GroupsTruncatedDigits)
{
    // Digits are cut towards zero and grouped in threes with dots. -0.7 gives "0" without a sign.
    // The last two values lie outside a signed 64-bit integer, so a conversion through one would
    // fail.
    const std::pair<double, const char*> cases[] = {
        {1392700, "1.392.700"}, {999, "999"},       {1000, "1.000"},
        {1234.99, "1.234"},     {-12345.9, "-12.345"}, {0.7, "0"},
        {-0.7, "0"},            {1e20, "100.000.000.000.000.000.000"},
        {-9.9e18, "-9.900.000.000.000.000.000"},
    };
    for (const auto& [n, text] : cases)
        EXPECT_EQ(fmt_int(n).toStdString(), text) << n;
}

TEST(Font, FamiliesSizeAndHint)
{
    widgets::test::ensure_app();
    const QFont a = _font(13, true);
    EXPECT_EQ(a.pixelSize(), 13);
    EXPECT_TRUE(a.bold());
    EXPECT_EQ(a.families(), (QStringList{"Segoe UI", "Helvetica Neue", "Arial", "DejaVu Sans"}));
    EXPECT_EQ(a.hintingPreference(), QFont::PreferNoHinting);
    const QFont m = _font(12.8, false, true);
    // Pixel sizes are whole numbers in QFont, and 12.8 is cut to 12, not rounded to 13.
    EXPECT_EQ(m.pixelSize(), 12);
    EXPECT_FALSE(m.bold());
    EXPECT_EQ(m.styleHint(), QFont::Monospace);
    EXPECT_EQ(m.families(),
              (QStringList{"Consolas", "Menlo", "DejaVu Sans Mono", "Courier New"}));
}

TEST(LodPx, ScreenPixelInSceneUnits)
{
    widgets::test::ensure_app();
    QImage img(4, 4, QImage::Format_ARGB32_Premultiplied);
    // The result is 1 / zoom: at zoom 2 a screen pixel covers half a unit. Zoom 0 gives a large
    // finite 1e6 instead of a division by zero.
    const std::pair<double, double> cases[] = {{1, 1}, {2, 0.5}, {0.25, 4}, {0, 1e6}};
    for (const auto& [zoom, px] : cases) {
        // A new painter for each case ends with the loop body; only one can be active on an image
        // at a time.
        QPainter p(&img);
        p.setWorldTransform(QTransform::fromScale(zoom, zoom));
        EXPECT_DOUBLE_EQ(_lod_px(&p), px) << zoom;
    }
}

TEST(AnnLangs, CaptionsInBothLanguages)
{
    EXPECT_EQ(ann_lang("ca")["cls"], "Clas. magnètica");
    EXPECT_EQ(ann_lang("es")["noscale"], "sin escala");
    EXPECT_EQ(ann_lang("ca").seeing.back(), "Excel·lent");
    EXPECT_EQ(ANN_LANGS().size(), 2u);
}

}  // namespace
}  // namespace brennic::annotation::test
