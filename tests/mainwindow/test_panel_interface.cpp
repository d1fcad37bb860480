// The panel as a new user meets it: the wheel scrolls the page past its
// controls, the analysis rectangle is seen, long file names stay inside.
#include "fixture.h"
#include "ser_fixture.h"

#include "widgets/image_view.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QWheelEvent>

namespace brennic::testing {
namespace {

using mainwindow::MainWindow;

// Turns the wheel over the middle of the widget by whole notches of 120 units. Positive steps mean
// down: steps = 1 sends an angle delta of -120, steps = -1 sends +120. sendEvent handles the event
// before it returns, so callers can compare values straight after the call.
void wheel(QWidget* w, int steps)
{
    const QPointF local(w->width() / 2.0, w->height() / 2.0);
    QWheelEvent e(local, w->mapToGlobal(local), QPoint(), QPoint(0, -120 * steps), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &e);
}

// Gives null when the index has no page or the page is not a scroll area, so callers check the
// result before using it.
QScrollArea* page_area(MainWindow& win, int step)
{
    return qobject_cast<QScrollArea*>(win.frame.pages->widget(step));
}

struct PanelTest : WindowFixture {
    QTemporaryDir dir;

    // The window with a recording open, on the quality page.
    MainWindow& shown_small()
    {
        MainWindow& win = make();
        win.resize(900, 420);  // short enough for the quality page to scroll
        win.show();
        QApplication::setActiveWindow(&win);
        const QString path = dir.filePath(QStringLiteral("r.ser"));
        // The recording has to be on disk before open_ser gets its path.
        write_ser(path.toStdString(), blur_series(3));
        win.open_ser(path);
        win.go_step(1);
        // Lets pending show and layout events run, because visibility and scroll ranges are read
        // from the finished layout.
        QApplication::processEvents();
        // As after the quality analysis, which enables the stacking section.
        win.quality.stack_box->setEnabled(true);
        QApplication::processEvents();
        return win;
    }
    void TearDown() override
    {
        // The window pointer is still null if a test ended before make() built one.
        if (w)
            w->cancel.set();
    }
};

TEST_F(PanelTest, WheelOverUnfocusedCombo_ScrollsThePageNotTheValue)
{
    MainWindow& win = shown_small();
    win.quality.stack_preset->clearFocus();
    ASSERT_TRUE(win.quality.stack_preset->isVisible());
    ASSERT_TRUE(win.quality.stack_preset->isEnabled());
    QScrollArea* area = page_area(win, 1);
    ASSERT_NE(area, nullptr);
    // A page that fits completely has a scroll maximum of 0, and then the wheel could not move it
    // whatever the combo did.
    ASSERT_GT(area->verticalScrollBar()->maximum(), 0);
    // Also moves the page down to the combo, which leaves room above for the upward wheel turns to
    // use.
    area->ensureWidgetVisible(win.quality.stack_preset);
    QApplication::processEvents();
    const int before_scroll = area->verticalScrollBar()->value();
    const QString preset = win.quality.stack_preset->currentText();
    const QString after = win.quality.after_stack_cb->currentText();
    wheel(win.quality.stack_preset, -1);  // up: towards the top
    wheel(win.quality.after_stack_cb, -1);
    EXPECT_EQ(win.quality.stack_preset->currentText(), preset);
    EXPECT_EQ(win.quality.after_stack_cb->currentText(), after);
    EXPECT_LT(area->verticalScrollBar()->value(), before_scroll);

    // With focus the wheel works as usual; the wheel itself never gives focus.
    EXPECT_EQ(win.quality.stack_preset->focusPolicy(), Qt::StrongFocus);
    // A widget reports hasFocus only in the active window, and activation may arrive later through
    // the event loop, hence the wait below.
    win.activateWindow();
    win.quality.stack_preset->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(pump_until([&] { return win.quality.stack_preset->hasFocus(); }));
    const int idx = win.quality.stack_preset->currentIndex();
    // Down selects the next entry. On the last entry that would change nothing, so the wheel goes
    // up instead.
    wheel(win.quality.stack_preset, idx + 1 < win.quality.stack_preset->count() ? 1 : -1);
    EXPECT_NE(win.quality.stack_preset->currentIndex(), idx);
}

TEST_F(PanelTest, EveryValueControlOfThePanels_LeavesTheWheelToThePage)
{
    MainWindow& win = shown_small();
    for (int step = 0; step < win.frame.pages->count(); ++step) {
        QScrollArea* area = page_area(win, step);
        if (!area || !area->widget())
            continue;
        // Widgets on a page that is not current report isVisible() as false and would all be
        // skipped below.
        win.go_step(step);
        win.quality.stack_box->setEnabled(true);
        QApplication::processEvents();
        int tried = 0;
        for (QWidget* c : area->widget()->findChildren<QWidget*>()) {
            // A scroll bar is a QAbstractSlider too, but moving with the wheel is its job, so it
            // is left out.
            const bool value = qobject_cast<QComboBox*>(c) || qobject_cast<QAbstractSpinBox*>(c)
                || (qobject_cast<QAbstractSlider*>(c) && !qobject_cast<QScrollBar*>(c));
            if (!value || !c->isVisible() || !c->isEnabled())
                continue;
            EXPECT_NE(c->focusPolicy(), Qt::WheelFocus) << c->metaObject()->className();
            c->clearFocus();
            // The variant holds an index, a text or a number, so one comparison serves all three
            // kinds of control.
            QVariant v;
            if (auto* cb = qobject_cast<QComboBox*>(c))
                v = cb->currentIndex();
            else if (auto* sp = qobject_cast<QAbstractSpinBox*>(c))
                v = sp->text();
            else
                v = static_cast<QAbstractSlider*>(c)->value();
            // The two turns differ in size so that a control following the wheel in proportion
            // does not return to its start: one notch down and two up leave it one notch higher,
            // away from the ends of its range.
            wheel(c, 1);
            wheel(c, -2);
            QVariant now;
            if (auto* cb = qobject_cast<QComboBox*>(c))
                now = cb->currentIndex();
            else if (auto* sp = qobject_cast<QAbstractSpinBox*>(c))
                now = sp->text();
            else
                now = static_cast<QAbstractSlider*>(c)->value();
            EXPECT_EQ(now, v) << step << " " << c->metaObject()->className();
            ++tried;
        }
        // Without a minimum the loop could pass by finding no control to try.
        if (step == 1) {
            EXPECT_GE(tried, 3);
        }
    }
}

TEST_F(PanelTest, AnalysisRectangle_DrawnOnTheFrameWhileItExists)
{
    MainWindow& win = shown_small();
    win.set_mode(QStringLiteral("frame"));
    ASSERT_TRUE(win.frame.view->show_roi);
    const QImage plain = win.frame.view->grab().toImage();
    // Setting the field alone tells nobody, so the signal is emitted by hand with the same
    // rectangle.
    win.frame.view->roi = widgets::RegionRect{4, 4, 40, 30};
    emit win.frame.view->roiChanged(win.frame.view->roi);
    const QImage drawn = win.frame.view->grab().toImage();
    EXPECT_NE(plain, drawn);
    // Clearing goes through the quality panel and must empty the view's own optional as well; the
    // last grab then has to match the first pixel for pixel.
    win.quality.clear_roi();
    EXPECT_FALSE(win.frame.view->roi);
    EXPECT_EQ(win.frame.view->grab().toImage(), plain);
}

TEST_F(PanelTest, LongMasterName_ElidedAndThePanelKeepsItsWidth)
{
    MainWindow& win = shown_small();
    QScrollArea* area = page_area(win, 1);
    ASSERT_NE(area, nullptr);
    // 12 + 240 + 4 = 256 characters, far wider than the panel.
    const QString name = QStringLiteral("master_dark_") + QString(240, QLatin1Char('x')) + QStringLiteral(".tif");
    // Image and label are put straight into the calibration maps under the same key; _cal_sync_ui
    // then brings the widgets up to date.
    win.work._cal["dark"] = cv::Mat(4, 4, CV_32F, cv::Scalar(0.1));
    win.work._cal_label["dark"] = name;
    win.quality._cal_sync_ui();
    QApplication::processEvents();
    QLabel* lbl = win.quality._cal_lbls.at("dark");
    EXPECT_TRUE(lbl->toolTip().contains(name));
    // A label showing the whole name would raise the page's minimum width above what the panel may
    // take.
    EXPECT_LE(area->widget()->minimumSizeHint().width(), win.frame.panel->maximumWidth());
    EXPECT_LE(win.frame.panel->width(), win.frame.panel->maximumWidth());
    // Every remove button stays inside the visible part of the page.
    for (QPushButton* b : area->widget()->findChildren<QPushButton*>()) {
        if (b->text() != QStringLiteral("✕") || !b->isVisible())
            continue;
        // width() - 1 is the button's last pixel column, expressed in viewport coordinates so that
        // any horizontal scrolling counts.
        const QPoint right = b->mapTo(area->viewport(), QPoint(b->width() - 1, 0));
        EXPECT_LE(right.x(), area->viewport()->width());
    }
}

}  // namespace
}  // namespace brennic::testing
