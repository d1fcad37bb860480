// What the window shows stays readable in the program's own look: the
// processing tabs all in view.
#include "fixture.h"

#include "widgets/theme.h"

#include <QProgressBar>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTabBar>
#include <QTabWidget>

namespace {

using namespace brennic;
using namespace brennic::testing;
using mainwindow::MainWindow;

// The program's theme for one test; the other tests of the process keep
// the plain look they were written for.
class ThemeGuard {
public:
    ThemeGuard() : sheet_(qApp->styleSheet()), palette_(QApplication::palette()), style_(qApp->style()->name())
    {
        widgets::apply_theme(*qApp);
    }
    ~ThemeGuard()
    {
        qApp->setStyleSheet(sheet_);
        QApplication::setPalette(palette_);
        QApplication::setStyle(QStyleFactory::create(style_));
    }

private:
    QString sheet_;
    QPalette palette_;
    QString style_;
};

struct ReadableTest : WindowFixture {};

TEST_F(ReadableTest, ProcessingTabs_AllInViewAtTheDefaultWidth)
{
    ThemeGuard theme;
    MainWindow& win = make();
    win.show();  // at its default size
    win.pages->setCurrentIndex(mainwindow::STEP_PROCESS);
    QTabBar* bar = win.proc.proc_tabs->tabBar();
    for (int current = 0; current < bar->count(); ++current) {
        win.proc.proc_tabs->setCurrentIndex(current);
        ASSERT_TRUE(pump_until([&] { return bar->isVisible(); }));
        QApplication::processEvents();
        for (int i = 0; i < bar->count(); ++i) {
            const QRect r = bar->tabRect(i);
            const QRect in_panel(bar->mapTo(win.panel, r.topLeft()), r.size());
            EXPECT_TRUE(bar->rect().contains(r)) << "tab " << i << " with tab " << current << " open";
            EXPECT_TRUE(win.panel->rect().contains(in_panel)) << "tab " << i << " with tab " << current << " open";
            EXPECT_GE(r.width(), bar->fontMetrics().horizontalAdvance(bar->tabText(i))) << "tab " << i;
        }
    }
}

}  // namespace
