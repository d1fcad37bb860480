/*
 * Checks how the main window opens and closes its five steps and its view modes. Most tests place
 * a source or a stack straight into the work data, call _update_steps to bring the buttons in
 * line, then move with clicks, go_step or set_mode and read the buttons, pages and labels back.
 * Access follows the data present, while the done marks follow the current page. Steps are
 * numbered from 0 in code and from 1 in their labels.
 */
#include "fixture.h"

#include "widgets/image_view.h"
#include "widgets/save_preview.h"

#include <QGroupBox>
#include <QLabel>
#include <QProxyStyle>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>

using namespace brennic;
using namespace brennic::testing;
using mainwindow::MainWindow;

namespace {

using StepsTest = WindowFixture;

// Changes the data alone. The buttons keep their former state until the caller runs _update_steps.
void give_source(MainWindow& w)
{
    w.work.ser = std::make_shared<FakeSource>();
}

// A small even grey stack, enough to open the later steps. As with the source, _update_steps has
// to follow before buttons are clicked or read.
void give_stack(MainWindow& w)
{
    w.work.stack = cv::Mat(8, 8, CV_32F, cv::Scalar(0.5));
}

// What is loaded, and which of the five steps must then be open, in page order.
struct AvailCase {
    bool source;
    bool stack;
    std::array<bool, 5> avail;
};

class AvailabilityTest : public WindowFixture, public ::testing::WithParamInterface<AvailCase> {};

// Compares the window's answer and the button for each step, since the two could drift apart. The
// next button leads from step 0 to step 1, hence avail[1]. The frame mode depends on the source
// and the other three modes on the stack.
TEST_P(AvailabilityTest, SourceAndStack_GiveTheStepsAndModes)
{
    MainWindow& win = make();
    if (GetParam().source)
        give_source(win);
    if (GetParam().stack)
        give_stack(win);
    win._update_steps();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(win._step_available(i), GetParam().avail[static_cast<std::size_t>(i)]) << "step " << i;
        EXPECT_EQ(win.frame.step_btns[static_cast<std::size_t>(i)]->isEnabled(),
                  GetParam().avail[static_cast<std::size_t>(i)]);
    }
    EXPECT_EQ(win.frame.btn_next->isEnabled(), GetParam().avail[1]);
    EXPECT_EQ(win.frame.mode_btns.at("frame")->isEnabled(), GetParam().source);
    for (const char* m : {"before", "after", "compare"})
        EXPECT_EQ(win.frame.mode_btns.at(m)->isEnabled(), GetParam().stack);
}

// Covers the four combinations. The last row is the odd one: with a stack but no source, step 1 is
// closed while the steps behind it are open, so access is not a simple chain.
INSTANTIATE_TEST_SUITE_P(Table, AvailabilityTest,
                         ::testing::Values(AvailCase{false, false, {true, false, false, false, false}},
                                           AvailCase{true, false, {true, true, false, false, false}},
                                           AvailCase{true, true, {true, true, true, true, true}},
                                           AvailCase{false, true, {true, false, true, true, true}}));

// A closed step must be neither enabled nor checked. isHidden is asked instead of isVisible
// because it reports the button's own setting even when the window is not on screen.
TEST_F(StepsTest, Start_OnlyFirstStepCheckedAndNextNamesStepTwo)
{
    MainWindow& win = make();
    EXPECT_TRUE(win.frame.step_btns[0]->isChecked());
    for (int i = 1; i < 5; ++i) {
        EXPECT_FALSE(win.frame.step_btns[static_cast<std::size_t>(i)]->isEnabled());
        EXPECT_FALSE(win.frame.step_btns[static_cast<std::size_t>(i)]->isChecked());
    }
    EXPECT_EQ(win.frame.step_btns[4]->text(), QStringLiteral("5 Guardado"));
    EXPECT_EQ(win.frame.step_btns[0]->objectName(), QStringLiteral("step"));
    EXPECT_FALSE(win.frame.btn_back->isEnabled());
    EXPECT_FALSE(win.frame.btn_next->isEnabled());
    EXPECT_FALSE(win.frame.btn_next->isHidden());
    EXPECT_EQ(win.frame.btn_next->text(), QStringLiteral("Siguiente: Calidad y apilado  →"));
}

// One step forward and back with just a source loaded. On page 1 the next button names the
// processing step but stays off, because that step needs a stack.
TEST_F(StepsTest, NextAndBack_WithSource_MarkDoneSteps)
{
    MainWindow& win = make();
    give_source(win);
    win._update_steps();
    win.frame.btn_next->click();
    EXPECT_EQ(win.frame.pages->currentIndex(), 1);
    EXPECT_EQ(win.frame.view_stack->currentIndex(), 0);
    EXPECT_EQ(win.frame.step_btns[0]->text(), QStringLiteral("✓ Vídeo"));
    EXPECT_TRUE(win.frame.step_btns[0]->property("done").toBool());
    EXPECT_TRUE(win.frame.step_btns[1]->isChecked());
    EXPECT_FALSE(win.frame.step_btns[0]->isChecked());
    EXPECT_FALSE(win.frame.btn_next->isEnabled());
    EXPECT_EQ(win.frame.btn_next->text(), QStringLiteral("Siguiente: Procesado  →"));
    EXPECT_TRUE(win.frame.btn_back->isEnabled());
    // Step 2 shows the frame view with the frame bar.
    EXPECT_FALSE(win.video.frame_bar->isHidden());

    // An unavailable step's button changes nothing, even when pressed.
    win.frame.step_btns[2]->click();
    // Qt ignores click() on a disabled button, so the press alone would not reach the window's
    // logic. Calling go_step directly proves that it refuses closed steps by itself.
    win.go_step(2);
    EXPECT_EQ(win.frame.pages->currentIndex(), 1);

    win.frame.btn_back->click();
    EXPECT_EQ(win.frame.pages->currentIndex(), 0);
    EXPECT_EQ(win.frame.step_btns[0]->text(), QStringLiteral("1 Vídeo"));
    EXPECT_FALSE(win.frame.step_btns[0]->property("done").toBool());
    EXPECT_FALSE(win.frame.btn_back->isEnabled());
}

// Jumps to the last page and back to page 1. The marks depend on position: the skipped steps count
// as done while page 4 is shown, and steps 1 to 3 lose their mark again on the way back.
TEST_F(StepsTest, StepButtons_LastPageAndBackClearMarks)
{
    MainWindow& win = make();
    give_source(win);
    give_stack(win);
    win._update_steps();
    win.frame.step_btns[4]->click();
    EXPECT_EQ(win.frame.pages->currentIndex(), 4);
    EXPECT_EQ(win.frame.view_stack->currentIndex(), 2);
    EXPECT_TRUE(win.frame.btn_next->isHidden());
    EXPECT_EQ(win.frame.btn_next->text(), QStringLiteral("Siguiente: Calidad y apilado  →"));  // left as it was
    const char* marks[] = {"✓ Vídeo", "✓ Calidad y apilado", "✓ Procesado", "✓ Anotación"};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(win.frame.step_btns[static_cast<std::size_t>(i)]->text(), QString::fromUtf8(marks[i]));
    for (auto& [k, b] : win.frame.mode_btns)
        EXPECT_TRUE(b->isHidden()) << k.toStdString();
    EXPECT_TRUE(win.video.frame_bar->isHidden());
    EXPECT_EQ(win.active_view(), win.frame.save_preview->left);

    // Index 5 is one past the last step. Neither this call nor the next button, which is hidden
    // here, may move the page.
    win.go_step(5);
    win.frame.btn_next->click();
    EXPECT_EQ(win.frame.pages->currentIndex(), 4);

    win.go_step(1);
    EXPECT_EQ(win.frame.pages->currentIndex(), 1);
    EXPECT_EQ(win.frame.step_btns[0]->text(), QStringLiteral("✓ Vídeo"));
    const char* plain[] = {"2 Calidad y apilado", "3 Procesado", "4 Anotación"};
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(win.frame.step_btns[static_cast<std::size_t>(i)]->text(), QString::fromUtf8(plain[i - 1]));
        EXPECT_FALSE(win.frame.step_btns[static_cast<std::size_t>(i)]->property("done").toBool());
    }
    for (auto& [k, b] : win.frame.mode_btns)
        EXPECT_FALSE(b->isHidden());
    EXPECT_EQ(win.active_view(), win.frame.view);

    // A negative index must be ignored too, as it would otherwise be used to pick a page or a
    // button.
    win.go_step(-1);
    EXPECT_EQ(win.frame.pages->currentIndex(), 1);
}

// Page 4 lies behind step 1, yet that step gets no tick because it is closed without a source.
// Being earlier than the current page is not enough to count as done.
TEST_F(StepsTest, StackWithoutSource_StepTwoNeverMarked)
{
    MainWindow& win = make();
    give_stack(win);
    win._update_steps();
    win.go_step(4);
    EXPECT_EQ(win.frame.pages->currentIndex(), 4);
    EXPECT_FALSE(win.frame.step_btns[1]->isEnabled());
    EXPECT_EQ(win.frame.step_btns[1]->text(), QStringLiteral("2 Calidad y apilado"));
    EXPECT_FALSE(win.frame.mode_btns.at("frame")->isEnabled());
}

TEST_F(StepsTest, AnnotationStep_OpensOnTheProcessedStack)
{
    MainWindow& win = make();
    give_source(win);
    give_stack(win);
    win._update_steps();
    win.go_step(2);
    win.go_step(3);
    EXPECT_EQ(win.frame.pages->currentIndex(), 3);
}

// The view mode before entering the processing step and the one expected after it.
struct ModeCase {
    const char* before;
    const char* after;
};

class ProcessModeTest : public WindowFixture, public ::testing::WithParamInterface<ModeCase> {};

// Entering the step changes frame and before to after, so the user sees the result of the
// settings. The compare mode already contains the result and is kept. The starting mode is
// asserted first, or a refused set_mode would make the case meaningless.
TEST_P(ProcessModeTest, EnteringProcessing_ShowsTheResultUnlessComparing)
{
    MainWindow& win = make();
    give_source(win);
    give_stack(win);
    win._update_steps();
    win.set_mode(QString::fromLatin1(GetParam().before));
    ASSERT_EQ(win.frame._mode, QString::fromLatin1(GetParam().before));
    win.go_step(2);
    EXPECT_EQ(win.frame._mode, QString::fromLatin1(GetParam().after));
    EXPECT_TRUE(win.frame.mode_btns.at(QString::fromLatin1(GetParam().after))->isChecked());
    EXPECT_TRUE(win.video.frame_bar->isHidden());
}

INSTANTIATE_TEST_SUITE_P(Modes, ProcessModeTest,
                         ::testing::Values(ModeCase{"frame", "after"}, ModeCase{"before", "after"},
                                           ModeCase{"compare", "compare"}, ModeCase{"after", "after"}));

// A refused mode leaves the current one in place. _update_steps is not called here after the stack
// is given, so set_mode has to judge by the data and not by the state of the buttons.
TEST_F(StepsTest, SetMode_RefusesModesWithoutTheirData)
{
    MainWindow& win = make();
    win.set_mode(QStringLiteral("after"));
    EXPECT_EQ(win.frame._mode, QStringLiteral("frame"));
    give_stack(win);
    win.set_mode(QStringLiteral("before"));
    EXPECT_EQ(win.frame._mode, QStringLiteral("before"));
    win.set_mode(QStringLiteral("frame"));  // no source
    EXPECT_EQ(win.frame._mode, QStringLiteral("before"));
}

// Counts how often Qt prepares a widget with this style, which makes a needless restyling visible
// as a number.
class CountingStyle : public QProxyStyle {
public:
    int polished = 0;
    // Overriding this one overload hides the palette and application versions of the base class.
    // The using line below makes them reachable again.
    void polish(QWidget* w) override
    {
        ++polished;
        QProxyStyle::polish(w);
    }
    using QProxyStyle::polish;
};

TEST_F(StepsTest, UpdateStepsTwice_RepolishesNothingTheSecondTime)
{
    MainWindow& win = make();
    give_source(win);
    auto* style = new CountingStyle;
    // setStyle does not take ownership, so the window is made the parent and frees the style.
    style->setParent(&win);
    for (auto* b : win.frame.step_btns)
        b->setStyle(style);
    // Moves the page without go_step, so the marks are still to be updated by the call under test.
    win.frame.pages->setCurrentIndex(1);
    // Installing the style has already polished the buttons. Without this reset, those calls would
    // be counted as well.
    style->polished = 0;
    win._update_steps();
    EXPECT_EQ(style->polished, 1);  // step 0 became done
    win._update_steps();
    EXPECT_EQ(style->polished, 1);
}

// Follows the stack button through three states: no grades, grades present, busy. The page's
// widget pointers are replaced by local ones so that the texts and states can be read in
// isolation.
TEST_F(StepsTest, StackButton_FollowsGradesCountAndBusy)
{
    MainWindow& win = make();
    QGroupBox box;
    QPushButton stack_btn;
    QLabel hint;
    QSpinBox cnt;
    // The range comes first because a spin box stops at 99 by default and would cut 120 down to
    // that.
    cnt.setRange(1, 1000);
    cnt.setValue(120);
    win.quality.stack_box = &box;
    win.quality.btn_stack = &stack_btn;
    win.quality.stack_hint = &hint;
    win.quality.sel_cnt = &cnt;

    win._update_stack_enabled();
    EXPECT_FALSE(box.isEnabled());
    EXPECT_FALSE(stack_btn.isEnabled());
    EXPECT_EQ(stack_btn.text(), QStringLiteral("▶  Apilar los fotogramas seleccionados"));
    EXPECT_EQ(hint.text(), QStringLiteral("Analiza primero la calidad de los fotogramas para poder apilar."));

    // 200 graded frames with 120 selected: the selection is the smaller number and appears on the
    // button.
    win.work.quality = std::vector<double>(200, 1.0);
    win._update_stack_enabled();
    EXPECT_TRUE(box.isEnabled());
    EXPECT_TRUE(stack_btn.isEnabled());
    EXPECT_EQ(stack_btn.text(), QStringLiteral("▶  Apilar los 120 mejores fotogramas"));
    EXPECT_EQ(hint.text(), QStringLiteral("Cuando acabe, pasarás automáticamente al procesado."));

    // While busy, the button is off but its group stays enabled and the text keeps the count.
    win._set_busy_ui(true);
    win._update_stack_enabled();
    EXPECT_FALSE(stack_btn.isEnabled());
    EXPECT_TRUE(box.isEnabled());
    EXPECT_EQ(stack_btn.text(), QStringLiteral("▶  Apilar los 120 mejores fotogramas"));

    // The local widgets are destroyed when the test returns, before the window is. Clearing the
    // pointers keeps the window from reaching dead objects. The checks above are EXPECT, which
    // continue after a failure, so this point is reached.
    win.quality.stack_box = nullptr;
    win.quality.btn_stack = nullptr;
    win.quality.stack_hint = nullptr;
    win.quality.sel_cnt = nullptr;
}

// _on_zoom receives the scale and the view that reports it, and ignores a view that is not on
// show. Moving to the last page changes the shown view, so the label must take over the left
// preview's scale at once.
TEST_F(StepsTest, ZoomLabel_FollowsOnlyTheShownView)
{
    MainWindow& win = make();
    give_stack(win);
    win._update_steps();
    win.frame._on_zoom(0.49, win.frame.view);
    EXPECT_EQ(win.frame.zoom_lbl->text(), QStringLiteral("49 %"));
    win.go_step(4);
    EXPECT_EQ(win.frame.zoom_lbl->text(), QString::number(win.frame.save_preview->left->scale * 100.0, 'f', 0) + " %");
    win.frame._on_zoom(2.0, win.frame.view);  // the hidden view refits: the label stays
    EXPECT_NE(win.frame.zoom_lbl->text(), QStringLiteral("200 %"));
    win.frame._on_zoom(2.0, win.frame.save_preview->left);
    EXPECT_EQ(win.frame.zoom_lbl->text(), QStringLiteral("200 %"));
    // Without a view argument the value is accepted as it is.
    win.frame._on_zoom(0.125);
    EXPECT_EQ(win.frame.zoom_lbl->text(), QStringLiteral("12 %"));  // 12.5 rounds to even
}

TEST_F(StepsTest, TogglePanel_WorksOnEveryPage)
{
    MainWindow& win = make();
    give_source(win);
    give_stack(win);
    win._update_steps();
    for (int i = 0; i < 5; ++i) {
        if (i != 3)
            win.go_step(i);
        // Toggled twice on each pass, so the panel is shown again before the next page is tried.
        win.toggle_panel();
        EXPECT_TRUE(win.frame.panel->isHidden());
        win.toggle_panel();
        EXPECT_FALSE(win.frame.panel->isHidden());
    }
}

}  // namespace
