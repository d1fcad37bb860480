/*
 * Enters the limb tool, clicks points, and checks the circle drawn in the view, the texts and
 * buttons, and the disc kept in the shared work state. Toggling the button opens the mode, each
 * click adds to the view's list of points, and a circle is fitted once three usable points exist.
 * Applying turns that circle into the work's disc and marks it as set by hand; the automatic
 * search or a new stack takes that mark away. The limb widgets must exist before a stack is
 * installed, and a stack must be installed before the tool will open.
 */
#include "stack_fixture.h"

#include "widgets/collapsible_box.h"
#include "widgets/image_view.h"
#include "widgets/param_slider.h"

#include <QLabel>
#include <QPushButton>

using namespace brennic;
using namespace brennic::testing;
using mainwindow::MainWindow;

namespace {

// Stands in for the limb box of the processing page, wired as that page
// wires it; the window owns the widgets.
struct LimbTest : StackFixture {
    // Call this in place of make_answering(): the tool's handlers write to these widgets. Each one
    // has the window as its parent and is deleted with it, so the tests free nothing.
    MainWindow& with_limb_box()
    {
        MainWindow& win = make_answering();
        win.proc.box_limb = new widgets::CollapsibleBox(QStringLiteral("Limbo del Sol"), false);
        win.proc.box_limb->setParent(&win);
        win.proc.lbl_limb = new QLabel(&win);
        win.proc.btn_limb = new QPushButton(QStringLiteral("Revisar o marcar el limbo…"), &win);
        // Needed for setChecked() to have an effect: Qt ignores it on a button that is not
        // checkable, and toggled would not fire.
        win.proc.btn_limb->setCheckable(true);
        win.proc.btn_limb_apply = new QPushButton(QStringLiteral("Aplicar"), &win);
        win.proc.btn_limb_undo = new QPushButton(QStringLiteral("Quitar punto"), &win);
        win.proc.btn_limb_auto = new QPushButton(QStringLiteral("Automático"), &win);
        // Only the toggle is connected. Apply, undo and automatic have no connection here, so the
        // tests call the quality slice directly for them.
        QObject::connect(win.proc.btn_limb, &QPushButton::toggled, &win,
                         [&win](bool on) { win.quality._limb_toggled(on); });
        return win;
    }
    // Points on a circle at the given angles, degrees.
    static void click_circle(MainWindow& win, double cx, double cy, double r, std::initializer_list<double> angles)
    {
        for (double a : angles) {
            const double t = a * M_PI / 180.0;
            win.quality._limb_click(cx + r * std::cos(t), cy + r * std::sin(t));
        }
    }
};

TEST_F(LimbTest, ClickedPoints_FitAndApplyAHandMarkedDisc)
{
    MainWindow& win = with_limb_box();
    win._set_stack(disc_image(200, 200, 100, 100, 60));
    ASSERT_TRUE(win.work._disc.has_value());
    // A copy, because applying the hand-marked circle replaces the disc in the work state.
    const geometry::Disc found = *win.work._disc;
    const int ver = win.work._params_ver;

    win.proc.btn_limb->setChecked(true);
    EXPECT_TRUE(win.quality._limb_mode);
    EXPECT_TRUE(win.frame.view->limb_tool);
    EXPECT_EQ(win.frame.view->main.size(), QSize(200, 200));
    // isHidden() reads the widget's own flag, so it gives an answer without the window being on
    // screen, where isVisible() would be false.
    EXPECT_FALSE(win.proc.btn_limb_apply->isHidden());
    EXPECT_FALSE(win.proc.btn_limb_apply->isEnabled());
    EXPECT_TRUE(win.proc.lbl_limb->text().startsWith(QStringLiteral("Haz clic en 3 o más puntos")));

    // Two points: the current disc stays drawn, Apply is not yet possible.
    click_circle(win, 103, 98, 57, {0, 120});
    ASSERT_TRUE(win.frame.view->limb_circle.has_value());
    EXPECT_NEAR(win.frame.view->limb_circle->r, found.R, 1e-9);
    EXPECT_FALSE(win.proc.btn_limb_apply->isEnabled());
    EXPECT_TRUE(win.proc.btn_limb_undo->isEnabled());
    EXPECT_TRUE(win.proc.lbl_limb->text().startsWith(QStringLiteral("2 punto(s) marcado(s). Radio: ")));

    // These two join the earlier pair, making four points exactly on one circle, so the fit must
    // return its centre and radius almost without error. The circle is off the detected disc, near
    // (100, 100) with radius 60, so the two cannot be confused.
    click_circle(win, 103, 98, 57, {230, 300});
    ASSERT_TRUE(win.frame.view->limb_circle.has_value());
    EXPECT_NEAR(win.frame.view->limb_circle->cx, 103.0, 1e-6);
    EXPECT_NEAR(win.frame.view->limb_circle->r, 57.0, 1e-6);
    EXPECT_TRUE(win.proc.btn_limb_apply->isEnabled());
    EXPECT_EQ(win.proc.lbl_limb->text(),
              QStringLiteral("4 punto(s) marcado(s). Radio: 57 px. Pulsa «Aplicar» si el círculo sigue el borde."));

    win.quality._limb_apply();
    EXPECT_FALSE(win.quality._limb_mode);
    EXPECT_FALSE(win.proc.btn_limb->isChecked());
    EXPECT_TRUE(win.frame.view->limb_pts.empty());
    EXPECT_FALSE(win.frame.view->limb_circle.has_value());
    ASSERT_TRUE(win.work._disc.has_value());
    EXPECT_NEAR(win.work._disc->cx, 103.0, 1e-6);
    EXPECT_NEAR(win.work._disc->cy, 98.0, 1e-6);
    EXPECT_TRUE(win.work._disc_manual);
    // One apply counts as exactly one change of parameters.
    EXPECT_EQ(win.work._params_ver, ver + 1);
    EXPECT_EQ(win.frame.status_lbl->text(),
              QStringLiteral("Limbo marcado a mano (radio 57 px): las protuberancias y las "
                             "herramientas del limbo están activas."));
    EXPECT_EQ(win.proc.lbl_limb->text(), QStringLiteral("Limbo marcado a mano. Radio: 57 px."));
    EXPECT_TRUE(win.proc.btn_limb_apply->isHidden());

    // A new stack forgets the hand-marked disc.
    win.proc.btn_limb->setChecked(true);
    // The tool is open again when the stack arrives, so the replacement must also leave the mode
    // and release the button.
    win._set_stack(disc_image(200, 200, 100, 100, 60));
    EXPECT_FALSE(win.work._disc_manual);
    EXPECT_FALSE(win.quality._limb_mode);
    EXPECT_FALSE(win.proc.btn_limb->isChecked());
}

TEST_F(LimbTest, CollinearPoints_NoCircleUntilUndo)
{
    MainWindow& win = with_limb_box();
    win._set_stack(disc_image(200, 200, 100, 100, 60));
    win.proc.btn_limb->setChecked(true);
    // The three points lie on the line y = x, through which no circle passes. The fit gives
    // nothing, and the disc drawn before the clicks is not left standing as if it were the result.
    win.quality._limb_click(10, 10);
    win.quality._limb_click(20, 20);
    win.quality._limb_click(30, 30);
    EXPECT_FALSE(win.frame.view->limb_circle.has_value());
    EXPECT_EQ(win.proc.lbl_limb->text(), QStringLiteral("3 punto(s) marcado(s). Faltan puntos para calcular el círculo."));
    EXPECT_FALSE(win.proc.btn_limb_apply->isEnabled());
    win.quality._limb_apply();  // nothing to apply
    EXPECT_TRUE(win.quality._limb_mode);
    win.quality._limb_click(40, 40);
    // Undo takes away the fourth point; the three that remain are still in line, so the circle
    // drawn afterwards is the work's disc and not a fit.
    win.quality._limb_undo();
    // After a removal the current disc is drawn again.
    ASSERT_TRUE(win.frame.view->limb_circle.has_value());
    EXPECT_NEAR(win.frame.view->limb_circle->r, win.work._disc->R, 1e-9);
    EXPECT_EQ(win.frame.view->limb_pts.size(), 3u);
}

TEST_F(LimbTest, AutomaticWithoutALimb_DropsTheDiscAndDisablesTools)
{
    MainWindow& win = with_limb_box();
    auto* slider = new widgets::ParamSlider(QStringLiteral("prom_boost"), QStringLiteral("Protuberancias"), 0, 100, 40);
    slider->setParent(&win);
    // Registered before the stack is installed, so that the slider can follow whether a disc was
    // found.
    win.proc.sliders["prom_boost"] = slider;
    win._set_stack(disc_image(200, 200, 100, 100, 60));
    EXPECT_TRUE(slider->isEnabled());
    win.proc.btn_limb->setChecked(true);
    click_circle(win, 100, 100, 50, {0, 90, 180});
    win.quality._limb_apply();
    ASSERT_TRUE(win.work._disc_manual);

    // The same stack with no limb in view: a flat field.
    win.work.stack = cv::Mat(200, 200, CV_32F, cv::Scalar(0.5));
    win.proc.btn_limb->setChecked(true);
    // A failed search does not fall back on the hand-marked disc; it removes it, and the tools
    // that need a limb are disabled.
    win.quality._limb_auto();
    EXPECT_FALSE(win.quality._limb_mode);
    EXPECT_FALSE(win.work._disc.has_value());
    EXPECT_FALSE(win.work._disc_manual);
    EXPECT_TRUE(win.work._nodisc);
    EXPECT_FALSE(slider->isEnabled());
    EXPECT_EQ(win.frame.status_lbl->text(),
              QStringLiteral("No se ha encontrado el limbo automáticamente. Puedes marcarlo a mano."));
    EXPECT_TRUE(win.proc.lbl_limb->text().startsWith(QStringLiteral("No se ha encontrado el borde del disco")));
    EXPECT_TRUE(win.proc.box_limb->expanded());
}

TEST_F(LimbTest, NoStack_ButtonUnchecksItself)
{
    MainWindow& win = with_limb_box();
    // The handler refuses the mode and unchecks the button from within its own toggled signal, so
    // the button is already released when this call returns.
    win.proc.btn_limb->setChecked(true);
    EXPECT_FALSE(win.proc.btn_limb->isChecked());
    EXPECT_FALSE(win.quality._limb_mode);
    EXPECT_EQ(win.proc.lbl_limb->text(), QStringLiteral("Sin imagen."));
    // Outside the mode a click is dropped and marks no point.
    win.quality._limb_click(5, 5);
    EXPECT_TRUE(win.frame.view->limb_pts.empty());
}

}  // namespace
