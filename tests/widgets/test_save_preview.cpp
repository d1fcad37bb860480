/*
 * Checks two image panes whose zoom and pan follow each other while a link box is ticked. The
 * fixture shows one SavePreview with an equally sized image in each pane; the tests then act on
 * one pane by wheel, drag, double click or set_scale and compare its view state with the other's.
 * They also cover the cases where nothing may be passed on: link off, or a pane without an image.
 */
#include "widgets/save_preview.h"

#include "widgets/image_view.h"

#include "qt_test_support.h"

#include <QCheckBox>

#include <gtest/gtest.h>

namespace brennic::widgets {
namespace {

using namespace test;

class SavePreviewTest : public test::QtTest {
protected:
    void SetUp() override
    {
        ensure_app();
        // The window is laid out before the images arrive, so that the panes already have their
        // sizes when the views are set.
        sp.resize(900, 500);
        sp.show();
        QApplication::processEvents();
        sp.set_images(solid(600, 400, Qt::gray), solid(600, 400, Qt::red));
    }
    static void expect_same_view(const PanView& a, const PanView& b)
    {
        // No tolerance on the scale: a linked pane has to end up with the same number, not one
        // close to it.
        EXPECT_EQ(a.scale, b.scale);
        EXPECT_EQ(a.off, b.off);
        EXPECT_EQ(a.fit, b.fit);
    }
    SavePreview sp;
};

TEST_F(SavePreviewTest, Layout_TwoEqualPanesAndCheckedLink)
{
    EXPECT_EQ(sp.left->size(), sp.right->size());
    EXPECT_EQ(sp.left->minimumSize(), QSize(200, 200));
    EXPECT_TRUE(sp.chk_link->isChecked());
    EXPECT_EQ(sp.chk_link->text(), QStringLiteral("Enlaza el zoom y el desplazamiento"));
    expect_same_view(*sp.left, *sp.right);
}

TEST_F(SavePreviewTest, WheelOnRight_MovesLeftInStep)
{
    wheel(*sp.right, QPointF(100, 120), 240);
    EXPECT_FALSE(sp.right->fit);
    expect_same_view(*sp.right, *sp.left);
    EXPECT_NE(&sp.left->off, &sp.right->off);
}

TEST_F(SavePreviewTest, DragLeft_PansRightEveryMove)
{
    press(*sp.left, QPointF(100, 100));
    // Comparing after each move, and not just after the release, catches a link that only catches
    // up at the end of a drag. The last step reaches (135, 85), where the button is released.
    for (int i = 1; i <= 5; ++i) {
        move(*sp.left, QPointF(100 + 7 * i, 100 - 3 * i));
        expect_same_view(*sp.left, *sp.right);
    }
    release(*sp.left, QPointF(135, 85));
    EXPECT_FALSE(sp.right->fit);
}

TEST_F(SavePreviewTest, DoubleClickToFit_CopiesFitMode)
{
    // Takes both panes out of fit mode first, so that the double click has a mode to switch back
    // to.
    sp.left->set_scale(2.0);
    ASSERT_FALSE(sp.right->fit);
    double_click(*sp.left, QPointF(50, 50));
    EXPECT_TRUE(sp.left->fit);
    expect_same_view(*sp.left, *sp.right);
}

TEST_F(SavePreviewTest, LinkOff_PanesIndependentUntilSetImages)
{
    sp.chk_link->setChecked(false);
    const double s = sp.right->scale;
    sp.left->set_scale(3.0);
    EXPECT_EQ(sp.right->scale, s);
    EXPECT_TRUE(sp.right->fit);
    sp.chk_link->setChecked(true);
    EXPECT_EQ(sp.right->scale, s);  // re-linking copies nothing by itself

    // The left pane is still at 3.0, since re-linking copied nothing. Equal views after this
    // therefore come from set_images itself, even with the link off.
    sp.chk_link->setChecked(false);
    sp.set_images(solid(600, 400, Qt::gray), solid(600, 400, Qt::red));
    expect_same_view(*sp.left, *sp.right);
}

TEST_F(SavePreviewTest, PaneWithoutImage_IsNotTouched)
{
    sp.set_images(solid(600, 400, Qt::gray), QImage());
    // Read after set_images, so the comparison sees only what the left pane's zoom does.
    const double s = sp.right->scale;
    const QPointF off = sp.right->off;
    sp.left->set_scale(4.0);
    EXPECT_EQ(sp.right->scale, s);
    EXPECT_EQ(sp.right->off, off);

    // The same check in the other direction, with the left pane empty.
    sp.set_images(QImage(), solid(600, 400, Qt::red));
    const double sl = sp.left->scale;
    sp.right->set_scale(4.0);
    EXPECT_EQ(sp.left->scale, sl);
}

TEST_F(SavePreviewTest, BothNone_ClearsBoth)
{
    // A null image must clear the pane, not leave the picture that SetUp put there.
    sp.set_images(QImage(), QImage());
    EXPECT_FALSE(sp.left->has_image());
    EXPECT_FALSE(sp.right->has_image());
    EXPECT_TRUE(sp.left->fit);
}

}  // namespace
}  // namespace brennic::widgets
