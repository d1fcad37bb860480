// What the window shows stays readable in the program's own look: the
// processing tabs all in view, long status texts and file names elided in
// the middle with the whole text as tooltip.
#include "fixture.h"

#include "annotation/annotator_page.h"
#include "widgets/elided_label.h"
#include "widgets/theme.h"

#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionButton>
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
    // Members are initialised before the body runs, so the old look is stored before the theme
    // replaces it.
    ThemeGuard() : sheet_(qApp->styleSheet()), palette_(QApplication::palette()), style_(qApp->style()->name())
    {
        widgets::apply_theme(*qApp);
    }
    // Runs at the end of the test, also when an ASSERT leaves it early. The style is built anew
    // from its name because setStyle takes ownership and may delete the style it replaces, so a
    // stored pointer could dangle.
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

// Opens each tab in turn and measures the whole bar every time, since the widths may depend on
// which tab is open.
TEST_F(ReadableTest, ProcessingTabs_AllInViewAtTheDefaultWidth)
{
    ThemeGuard theme;
    MainWindow& win = make();
    // At its default size, on a screen that holds it (the test screen is
    // smaller, and the window opens clamped to it).
    win.resize(1400, 880);
    win.show();
    win.frame.pages->setCurrentIndex(mainwindow::STEP_PROCESS);
    QTabBar* bar = win.proc.proc_tabs->tabBar();
    for (int current = 0; current < bar->count(); ++current) {
        win.proc.proc_tabs->setCurrentIndex(current);
        ASSERT_TRUE(pump_until([&] { return bar->isVisible(); }));
        // Lets pending layout work finish, otherwise the rectangles could still be those of the
        // previous tab.
        QApplication::processEvents();
        for (int i = 0; i < bar->count(); ++i) {
            const QRect r = bar->tabRect(i);
            // tabRect is in the bar's coordinates. It is mapped to the panel as well, because a
            // tab can lie inside its bar while the bar itself sticks out of the panel.
            const QRect in_panel(bar->mapTo(win.frame.panel, r.topLeft()), r.size());
            EXPECT_TRUE(bar->rect().contains(r)) << "tab " << i << " with tab " << current << " open";
            EXPECT_TRUE(win.frame.panel->rect().contains(in_panel))
                << "tab " << i << " with tab " << current << " open";
            // A tab narrower than its own text would be cut or elided even though it lies in view.
            EXPECT_GE(r.width(), bar->fontMetrics().horizontalAdvance(bar->tabText(i))) << "tab " << i;
        }
    }
}

TEST_F(ReadableTest, LongStatus_ElidedInTheMiddleBesideTheBar)
{
    ThemeGuard theme;
    MainWindow& win = make();
    win.show();
    // The words at both ends serve as marks: "Apilando" and "fin" must both survive, which shows
    // that the cut was made in the middle.
    const QString text = QStringLiteral("Apilando 1240 fotogramas de «") + QString(30, QChar('x')) +
                         QStringLiteral("/Sol en H-alfa con el telescopio grande y filtro doble/captura_larga.ser» "
                                        "en 64 puntos de alineación con la mejor calidad posible, fin");
    win._status(text);
    // The shortening depends on the width the layout gives the label, so it is awaited.
    ASSERT_TRUE(pump_until([&] { return win.frame.status_lbl->shown_text() != text; }));
    const QString shown = win.frame.status_lbl->shown_text();
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Apilando"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("fin"))) << shown.toStdString();
    // text() still returns the whole message; shown_text() is the shortened form.
    EXPECT_EQ(win.frame.status_lbl->text(), text);
    EXPECT_EQ(win.frame.status_lbl->toolTip(), text);
    // Label and progress bar are both mapped to the status bar, as their own coordinates cannot be
    // compared.
    const int label_right = win.frame.status_lbl->mapTo(win.statusBar(), win.frame.status_lbl->rect().topRight()).x();
    const int bar_left = win.frame.pbar->mapTo(win.statusBar(), QPoint(0, 0)).x();
    EXPECT_LT(label_right, bar_left);
    // The drawn text fits the label it is drawn in.
    EXPECT_LE(win.frame.status_lbl->fontMetrics().horizontalAdvance(shown),
              win.frame.status_lbl->contentsRect().width());
    // A short text is shown whole.
    win._status(QStringLiteral("Listo"));
    EXPECT_EQ(win.frame.status_lbl->shown_text(), QStringLiteral("Listo"));
}

TEST_F(ReadableTest, SeeingButtons_WholeAndApartAtBothWindowSizes)
{
    ThemeGuard theme;
    MainWindow& win = make();
    win.show();
    win.frame.pages->setCurrentIndex(mainwindow::STEP_ANNOT);
    annotation::AnnotatorPage& page = *win.annotation.annot;
    auto* tabs = page.findChild<QTabWidget*>();
    ASSERT_NE(tabs, nullptr);
    tabs->setCurrentIndex(1);
    for (const QSize size : {QSize(1400, 880), QSize(1280, 720)}) {
        win.resize(size);
        ASSERT_TRUE(pump_until([&] { return page.seeing_btns.front()->isVisible(); }));
        QApplication::processEvents();
        // Taken before any button is chosen: a choice must not make the panel wider or narrower.
        const int panel = win.frame.panel->width();
        // 0 stands for the state before any choice; 1 to 5 are then chosen one after the other.
        for (int chosen = 0; chosen <= 5; ++chosen) {
            SCOPED_TRACE(std::to_string(size.width()) + " chosen " + std::to_string(chosen));
            if (chosen > 0)
                page._set_seeing(chosen);
            QApplication::processEvents();
            // A second pass handles the events that the first one posted, such as a further
            // layout.
            QApplication::processEvents();
            EXPECT_EQ(win.frame.panel->width(), panel);
            for (std::size_t i = 0; i < page.seeing_btns.size(); ++i) {
                QPushButton* b = page.seeing_btns[i];
                QFont bold = b->font();
                // Every button is measured in demi-bold, chosen or not, so that its width also has
                // room for the heavier text.
                bold.setWeight(QFont::DemiBold);
                const QFontMetrics fm(bold);
                int text_w = 0;
                // A caption can have several lines, and the widest one sets the width needed.
                for (const QString& line : b->text().split('\n'))
                    text_w = std::max(text_w, fm.horizontalAdvance(line));
                QStyleOptionButton opt;
                opt.initFrom(b);
                opt.text = b->text();
                // The style adds its frame and padding to the bare text size; comparing with the
                // text alone would ask for too little.
                const int need =
                    b->style()->sizeFromContents(QStyle::CT_PushButton, &opt, QSize(text_w, fm.height()), b).width();
                EXPECT_GE(b->width(), need) << i;
                // In view: inside the tab's visible area.
                const QWidget* area = b->parentWidget()->parentWidget();
                // The button's position is turned into the area's coordinates. mapTo needs an
                // ancestor of the widget, and area is the button's grandparent.
                const QRect in_area(b->mapTo(area, QPoint(0, 0)), b->size());
                EXPECT_TRUE(area->rect().contains(in_area)) << i;
                for (std::size_t j = i + 1; j < page.seeing_btns.size(); ++j)
                    EXPECT_FALSE(b->geometry().intersects(page.seeing_btns[j]->geometry())) << i << " and " << j;
            }
        }
        page._set_seeing(5);  // none chosen again
        page._set_seeing(5);
        page._set_seeing(5);
    }
}

// Compares the label with a plain QLabel of the same three lines, then makes it too narrow for the
// last one.
TEST(ElidedLabel, EveryLineGetsItsWholeHeight)
{
    // Comes first because ThemeGuard reads and changes qApp, which needs an application object.
    app();
    ThemeGuard theme;
    const QString text = QStringLiteral("sesion.qelvor\nSesión guardada el 2026-12-27T06:32:38\nOrigen: /home/ana/"
                                        "Observaciones del sábado/captura_muy_larga_del_sol_Halpha.ser");
    widgets::ElidedLabel elided(text);
    QLabel plain(text);
    plain.setTextFormat(Qt::PlainText);
    EXPECT_GE(elided.minimumSizeHint().height(), plain.sizeHint().height());
    elided.resize(200, elided.sizeHint().height());
    elided.show();
    // section with index 2 takes the text from the third line on, the long path, so the ellipsis
    // has to be in that line and not merely somewhere in the label.
    EXPECT_TRUE(elided.shown_text().section('\n', 2).contains(QChar(0x2026)));
    EXPECT_EQ(elided.toolTip(), text);
}

}  // namespace
