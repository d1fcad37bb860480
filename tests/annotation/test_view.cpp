/*
 * Drives the annotation view through real wheel, resize and key events and checks zoom, fit mode
 * and the signals sent. The view is either in fit mode, where it follows its own size, or at a
 * scale that was set, where a resize leaves the zoom alone. Setting a scale or stepping the zoom
 * leaves fit mode; fit_view enters it. Scales are held between 0.02 and 32, except that fitting
 * may go beyond.
 */
#include "annotation/scene.h"
#include "annotation/view.h"
#include "tests/annotation/annot_support.h"


namespace brennic::annotation::test {
namespace {

using widgets::test::key;
using widgets::test::wheel;

class ViewTest : public QtTest {
protected:
    ViewTest()
    {
        scene.set_base(widgets::test::solid(2000, 1000, Qt::gray));  // k = 2
        view.resize(600, 400);
        view.show();
        // The view has to be shown and its pending events handled first, or a late resize could
        // still alter the zoom in the middle of a test.
        widgets::test::wait_until([&] { return view.isVisible(); });
        QApplication::processEvents();
    }
    // Declared before the view, which takes its address, and so destroyed after it.
    AnnotScene scene;
    AnnotView view{&scene};
};

TEST_F(ViewTest, WheelSteps_MultiplyAndReturn)
{
    view.set_scale(1.0);
    EXPECT_NEAR(view.zoom(), 1.0, 1e-9);
    EXPECT_FALSE(view._fit);
    const QPointF c(300, 200);
    wheel(*view.viewport(), c, 120);
    // One notch of 120 multiplies by 1.15, two give 1.15 * 1.15 = 1.3225, and a notch back divides
    // again.
    EXPECT_NEAR(view.zoom(), 1.15, 1e-9);
    wheel(*view.viewport(), c, 120);
    EXPECT_NEAR(view.zoom(), 1.3225, 1e-9);
    wheel(*view.viewport(), c, -120);
    EXPECT_NEAR(view.zoom(), 1.15, 1e-9);
}

TEST_F(ViewTest, WheelKeepsScenePointUnderMouse)
{
    view.set_scale(1.0);
    const QPointF p(100, 80);
    const QPointF before = view.mapToScene(p.toPoint());
    wheel(*view.viewport(), p, 240);
    const QPointF after = view.mapToScene(p.toPoint());
    // Scrolling works in whole pixels, so the point may drift; the tolerance is two viewport
    // pixels expressed in scene units.
    EXPECT_NEAR(before.x(), after.x(), 2.0 / view.transform().m11());
    EXPECT_NEAR(before.y(), after.y(), 2.0 / view.transform().m11());
}

TEST_F(ViewTest, Bounds_StopAtLimitsWithoutSignal)
{
    Spy spy(&view, &AnnotView::zoomChanged);
    view.set_scale(100);
    EXPECT_NEAR(view.zoom(), 32, 1e-9);
    view.fit_view();
    view.set_scale(32);
    // The moves up to the limit send signals of their own, which are cleared so that only the
    // blocked step is counted.
    spy.clear();
    view.zoom_at(1.15);
    EXPECT_EQ(spy.count(), 0);
    EXPECT_TRUE(!view._fit);
    view.set_scale(0.001);
    EXPECT_NEAR(view.zoom(), 0.02, 1e-9);
    spy.clear();
    view.zoom_at(1 / 1.15);
    EXPECT_EQ(spy.count(), 0);
}

TEST_F(ViewTest, TinyImageFitsAbove32_FirstStepLandsOn32)
{
    AnnotScene tiny;
    tiny.set_base(widgets::test::solid(4, 4, Qt::gray));
    view.setScene(&tiny);
    view.fit_view();
    // Filling the view with a 4 by 4 image takes more than 32, and fit mode is allowed to exceed
    // the limit.
    EXPECT_GT(view.zoom(), 32);
    EXPECT_TRUE(view._fit);
    // A step out from fit mode is brought inside the limits and ends exactly on 32.
    view.zoom_at(1 / 1.15);
    EXPECT_NEAR(view.zoom(), 32, 1e-9);
    EXPECT_FALSE(view._fit);
    // The local scene ends with this test, so the view is given the fixture's scene back.
    view.setScene(&scene);
}

TEST_F(ViewTest, FitShowsWholeImage_ResizeRefitsOnlyInFitMode)
{
    Spy spy(&view, &AnnotView::zoomChanged);
    view.fit_view();
    ASSERT_EQ(spy.count(), 1);
    const double fitted = std::get<0>(spy.calls.back());
    EXPECT_NEAR(fitted, view.zoom(), 1e-12);
    const QRectF shown = view.mapToScene(view.viewport()->rect()).boundingRect();
    // One unit of slack on each side absorbs the rounding of viewport pixels.
    EXPECT_TRUE(shown.adjusted(-1, -1, 1, 1).contains(scene.img_rect));
    view.resize(800, 600);
    QApplication::processEvents();
    EXPECT_GT(view.zoom(), fitted);
    view.set_scale(1.0);
    view.resize(500, 400);
    QApplication::processEvents();
    EXPECT_NEAR(view.zoom(), 1.0, 1e-9);
}

TEST_F(ViewTest, Keys_DeleteAddPassOnDeselect)
{
    Spy del(&view, &AnnotView::deleteRequested);
    Spy add(&view, &AnnotView::addRequested);
    auto send = [&](int k, Qt::KeyboardModifiers mods) {
        // Sent straight to the view, so the test does not depend on keyboard focus.
        QKeyEvent ev(QEvent::KeyPress, k, mods);
        QApplication::sendEvent(&view, &ev);
    };
    send(Qt::Key_Delete, Qt::NoModifier);
    send(Qt::Key_Delete, Qt::ControlModifier);
    send(Qt::Key_Backspace, Qt::ShiftModifier);
    // Delete and Backspace work with modifiers held, whereas R adds only when pressed alone,
    // leaving combinations to others.
    EXPECT_EQ(del.count(), 3);
    send(Qt::Key_R, Qt::NoModifier);
    EXPECT_EQ(add.count(), 1);
    send(Qt::Key_R, Qt::ShiftModifier);
    send(Qt::Key_R, Qt::ControlModifier);
    send(Qt::Key_R, Qt::AltModifier);
    EXPECT_EQ(add.count(), 1);

    // The scene owns the item once it is added.
    auto* item = new PlainItem(100, 100, 50, 50);
    scene.addItem(item);
    item->setSelected(true);
    view.set_scale(1.0);
    const double z = view.zoom();
    // Escape clears the selection and must neither change the zoom nor return to fit mode.
    send(Qt::Key_Escape, Qt::NoModifier);
    EXPECT_FALSE(item->isSelected());
    EXPECT_NEAR(view.zoom(), z, 1e-12);
    EXPECT_FALSE(view._fit);
}

}  // namespace
}  // namespace brennic::annotation::test
