// The Corrections tab: the automatic proposal, its undo, and the
// illumination controls without a disc.
#include "proc_controls_fixture.h"
#include "stack_fixture.h"

#include "widgets/param_slider.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <stdexcept>

namespace {

using namespace brennic;
using namespace brennic::testing;
using namespace std::chrono_literals;
using mainwindow::MainWindow;

using CorrectionsTest = ProcControlsTest;

using Proposal = std::pair<std::map<std::string, double>, std::vector<std::string>>;

// The texts rather than the numbers are compared, which pins each slider's format too: one decimal
// and a unit for rl_sigma, a bare integer for rl_iter, a percentage for illum.
TEST_F(CorrectionsTest, Build_InitialState)
{
    MainWindow& win = make_window();
    EXPECT_EQ(win.proc.cb_illum->currentIndex(), 1);
    EXPECT_FALSE(win.proc.btn_auto_undo->isEnabled());
    EXPECT_TRUE(win.proc.lbl_auto->text().isEmpty());
    EXPECT_EQ(win.proc.sliders.get("rl_sigma")->val->text(), QStringLiteral("1.5 px"));
    EXPECT_EQ(win.proc.sliders.get("rl_iter")->val->text(), QStringLiteral("15"));
    EXPECT_EQ(win.proc.sliders.get("illum")->val->text(), QStringLiteral("0 %"));
}

// Follows one proposal through applying and undoing. Several controls change at once in each
// direction, yet the parameter version may rise by just one, so the whole set counts as a single
// change.
TEST_F(CorrectionsTest, Proposal_SwitchesModelUndoRestoresIt)
{
    MainWindow& win = make_window();
    install(disc_image(64, 48, 32, 24, 16));
    // Replaces the analysis with a fixed answer, so the test depends on how a proposal is applied
    // and not on what the image yields. The map is keyed by slider name; the strings become the
    // bulleted lines of the label.
    win.proc.auto_job = [](const cv::Mat&, const std::optional<geometry::Disc>&) {
        return Proposal{{{"illum", 100.0}, {"rl_sigma", 1.2}, {"rl_iter", 15.0}, {"rl_amount", 60.0}},
                        {"gradiente de iluminación de ±4 % detectado → corregido",
                         "desenfoque del limbo σ ≈ 1.2 px → Richardson-Lucy activado"}};
    };
    // Starts from values unlike the proposal's, model 2 and sigma 2.0, so that both the switch and
    // the later restore are visible.
    win.proc.cb_illum->setCurrentIndex(2);
    win.proc.sliders.get("rl_sigma")->set_silent(2.0);
    win.set_mode(QStringLiteral("before"));
    // Lets the event loop run before the version is read, so that work left over from the setup
    // has a chance to finish first.
    pump_for(200ms);
    int v0 = win.work._params_ver;
    win.proc.btn_auto->click();
    EXPECT_EQ(win.work._params_ver, v0 + 1);
    // The delay before the preview differs by path: 600 ms after a proposal, 120 ms after an undo.
    EXPECT_EQ(win.proc._proc_timer->interval(), 600);
    EXPECT_EQ(win.proc.cb_illum->currentIndex(), 1);
    EXPECT_EQ(win.proc.sliders.get("illum")->value(), 100.0);
    EXPECT_EQ(win.proc.sliders.get("rl_sigma")->value(), 1.2);
    EXPECT_TRUE(win.proc.btn_auto_undo->isEnabled());
    EXPECT_EQ(win.proc.lbl_auto->text(),
              QStringLiteral("• gradiente de iluminación de ±4 % detectado → corregido\n"
                             "• desenfoque del limbo σ ≈ 1.2 px → Richardson-Lucy activado"));
    // Applying a proposal also leaves "before" for the comparison, where the effect can be seen.
    EXPECT_EQ(win.frame._mode, QStringLiteral("compare"));

    v0 = win.work._params_ver;
    win.proc.btn_auto_undo->click();
    EXPECT_EQ(win.work._params_ver, v0 + 1);
    EXPECT_EQ(win.proc._proc_timer->interval(), 120);
    EXPECT_EQ(win.proc.cb_illum->currentIndex(), 2);
    EXPECT_EQ(win.proc.sliders.get("illum")->value(), 0.0);
    EXPECT_EQ(win.proc.sliders.get("rl_sigma")->value(), 2.0);
    EXPECT_FALSE(win.proc.btn_auto_undo->isEnabled());
    EXPECT_TRUE(win.proc.lbl_auto->text().isEmpty());
    v0 = win.work._params_ver;
    // Called directly because the button is now disabled. An undo with nothing kept must be a
    // no-op and leave the version alone.
    win.proc.auto_corrections_undo();
    EXPECT_EQ(win.work._params_ver, v0);
}

// Covers two refusals: no stack at all, answered in the status line, and a stack without a disc,
// answered in the tab's label. Neither may change parameters or offer an undo.
TEST_F(CorrectionsTest, NoDisc_LabelControlsOffIllumSentZero)
{
    MainWindow& win = make_window();
    win.proc.auto_corrections_run();
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("Primero hace falta un apilado."));
    // An all-black image has no limb to detect; the assert makes sure the rest really runs without
    // a disc.
    install(cv::Mat::zeros(60, 60, CV_32F));
    ASSERT_FALSE(win.work._disc);
    EXPECT_FALSE(win.proc.sliders.get("illum")->isEnabled());
    EXPECT_FALSE(win.proc.cb_illum->isEnabled());
    const int v0 = win.work._params_ver;
    win.proc.auto_corrections_run();
    EXPECT_EQ(win.proc.lbl_auto->text(), QStringLiteral("No se ha podido analizar la imagen."));
    EXPECT_EQ(win.work._params_ver, v0);
    EXPECT_FALSE(win.proc.btn_auto_undo->isEnabled());
    // The slider can still hold 50 while disabled, for example from an earlier image. The
    // parameters sent must carry 0 nonetheless, because the illumination model needs a disc.
    win.proc.sliders.get("illum")->set_silent(50);
    EXPECT_EQ(win._proc_params().get("illum"), 0.0);
}

// A failing analysis must leave the tab as it was: the slider keeps 30, no undo is offered, the
// version stands still and the preview's running flag is unchanged.
TEST_F(CorrectionsTest, AnalysisFailure_CursorBackFirstControlsKept)
{
    MainWindow& win = make_window();
    install(disc_image(64, 48, 32, 24, 16));
    win.proc.auto_job = [](const cv::Mat&, const std::optional<geometry::Disc>&) -> Proposal {
        throw std::runtime_error("análisis roto");
    };
    win.proc.sliders.get("rl_amount")->set_silent(30);
    pump_for(200ms);
    const int v0 = win.work._params_ver;
    const bool running = win.proc._job_running;
    win.proc.auto_corrections_run();
    // The error box may come from a later turn of the event loop, so the test pumps until it is
    // logged.
    ASSERT_TRUE(pump_until([&] { return !calls("critical").empty(); }));
    // The wait cursor has to be gone before the box opens, not merely after it closes, or the user
    // would answer the box under an hourglass.
    EXPECT_FALSE(dlg->cursor_at_box);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(calls("critical")[0].title, QStringLiteral("Error"));
    EXPECT_EQ(win.proc.sliders.get("rl_amount")->value(), 30.0);
    EXPECT_FALSE(win.proc.btn_auto_undo->isEnabled());
    EXPECT_EQ(win.work._params_ver, v0);
    EXPECT_EQ(win.proc._job_running, running);
}

}  // namespace
