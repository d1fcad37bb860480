/*
 * Builds the main window over a store each test prepares, then checks what a user meets before any
 * file is open: texts, sizes, enabled states, shortcuts, and the state fields behind them. The
 * fixture's make() constructs the window, so anything the constructor reads, such as stored
 * settings or the default locale, has to be set before that call. Dialogs are not answered by
 * hand; they land in the fixture's log, which calls() filters by kind. The last test destroys the
 * window while a job runs to check that the destructor cancels and waits.
 */
#include "fixture.h"

#include "core/identity.h"
#include "widgets/image_view.h"

#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QScreen>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QSlider>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>

#include <cmath>

using namespace brennic;
using namespace brennic::testing;
using mainwindow::MainWindow;

namespace {

using ConstructionTest = WindowFixture;

// Pins the state right after construction with nothing stored, so a changed default shows up here
// first.
TEST_F(ConstructionTest, EmptyStore_StartsIdleOnFirstStep)
{
    MainWindow& win = make();
    EXPECT_EQ(win.windowTitle(), QStringLiteral("SER Tarvoline — By Observatori de Morvane"));
    // 1400×880, clamped to the screen it opens on.
    const QSize avail = win.screen()->availableGeometry().size();
    // boundedTo takes the smaller value for width and height separately. With 1366×768 available
    // the limit is 1350×720, so the window opens at exactly that; with 1920×1040 the limit is
    // 1904×992 and the full 1400×880 fits. The 16 and 48 pixels are kept back from the available
    // area.
    EXPECT_EQ(win.size(), QSize(1400, 880).boundedTo(avail - QSize(16, 48))) << avail.width() << "×" << avail.height();
    EXPECT_LE(win.height(), avail.height());
    EXPECT_LE(win.width(), avail.width());
    EXPECT_TRUE(win.acceptDrops());

    EXPECT_EQ(win.frame.status_lbl->text(),
              QStringLiteral("Abre un vídeo .SER o .AVI, o una carpeta de imágenes, para empezar."));
    EXPECT_EQ(win.frame.pbar->value(), 0);
    EXPECT_EQ(win.frame.pbar->minimum(), 0);
    // The bar counts in thousandths, the same 1000 steps that progress records use elsewhere in
    // these tests.
    EXPECT_EQ(win.frame.pbar->maximum(), 1000);
    // With no job there is nothing to stop, and the busy label and frame bar stay hidden.
    // isHidden() reads the widget's own flag, so it works although the window itself may not be on
    // screen.
    EXPECT_FALSE(win.frame.btn_stop->isEnabled());
    EXPECT_TRUE(win.frame.busy_lbl->isHidden());
    EXPECT_TRUE(win.video.frame_bar->isHidden());
    EXPECT_EQ(win.frame.pages->currentIndex(), 0);
    EXPECT_EQ(win.frame.view_stack->currentIndex(), 0);
    EXPECT_EQ(win.frame.pages->count(), 5);
    EXPECT_EQ(win.frame.view_stack->count(), 3);
    // Index 0 of the stack has to be the image view, because the current index checked above
    // selects it.
    EXPECT_EQ(win.frame.view_stack->widget(0), win.frame.view);

    // The state fields with their empty values.
    EXPECT_FALSE(win.work.ser);
    EXPECT_TRUE(win.work.stack.empty());
    EXPECT_FALSE(win.work.quality);
    EXPECT_FALSE(win.frame._ui_busy);
    EXPECT_FALSE(win._sftp_busy);
    EXPECT_EQ(win._heavy_depth, 0);
    EXPECT_EQ(win.frame._mode, QStringLiteral("frame"));
    EXPECT_EQ(win.work._params_ver, 0);
    // Both markers start at -1 while the parameter version starts at 0, so neither equals the
    // current version: nothing counts as processed or saved yet.
    EXPECT_EQ(win.work._processed_ver, -1);
    EXPECT_EQ(win.work._saved_ver, -1);
    EXPECT_EQ(win.proc.custom_rgb, (std::array<int, 3>{255, 160, 40}));
    // The size check and the three lookups together prove the key set. at() throws for a missing
    // key, and a fourth key would already fail the size.
    ASSERT_EQ(win.work._cal.size(), 3u);
    for (const char* kind : {"dark", "flat", "flatdark"}) {
        EXPECT_TRUE(win.work._cal.at(kind).empty());
        EXPECT_TRUE(win.work._cal_label.at(kind).isEmpty());
    }
    EXPECT_FALSE(win.cancel.is_set());
    EXPECT_FALSE(win.worker.alive());

    // Defaults of the orientation and crop; nothing written to the store.
    EXPECT_EQ(win.work._orient, geometry::OrientSpec{});
    EXPECT_EQ(win.work._crop.mode, "none");
    EXPECT_EQ(win.work._crop.margin, 15.0);
    EXPECT_FALSE(win.work._crop.rect);
    // Construction may read the store but must leave it empty; defaults written back here would
    // look like choices the user had made. The log is empty too, so no dialog opened on start.
    EXPECT_TRUE(window_settings().allKeys().isEmpty());
    EXPECT_TRUE(log->empty());
}

// Checks the fixed geometry of the window and the dynamic properties on the buttons, which are
// plain strings that the compiler can't verify.
TEST_F(ConstructionTest, Layout_StatusBarAndPanelLimits)
{
    MainWindow& win = make();
    EXPECT_EQ(win.frame.splitter, win.centralWidget());
    EXPECT_EQ(win.frame.splitter->widget(0), win.frame.panel);
    EXPECT_EQ(win.frame.panel->minimumWidth(), 420);
    EXPECT_EQ(win.frame.panel->maximumWidth(), 560);
    // Pane 0, the control panel, may be dragged shut; pane 1 may not, so the image side can't
    // vanish.
    EXPECT_TRUE(win.frame.splitter->isCollapsible(0));
    EXPECT_FALSE(win.frame.splitter->isCollapsible(1));
    // Equal minimum and maximum fix the bar's width at 260 pixels, whatever the status text beside
    // it does.
    EXPECT_EQ(win.frame.pbar->minimumWidth(), 260);
    EXPECT_EQ(win.frame.pbar->maximumWidth(), 260);
    EXPECT_FALSE(win.frame.pbar->isTextVisible());
    EXPECT_TRUE(win.frame.btn_stop->property("stop").toBool());
    EXPECT_TRUE(win.frame.btn_next->property("next").toBool());
    EXPECT_TRUE(win.frame.btn_back->property("ghost").toBool());
    EXPECT_EQ(win.frame.btn_back->text(), QStringLiteral("←  Atrás"));
    EXPECT_EQ(win.video.lbl_frame->minimumWidth(), 260);
    EXPECT_TRUE(win.video.btn_discard->isCheckable());

    const QString brand = QString::fromStdString(APP_ORG + " · " + APP_ORG_CODE);
    // The brand label is found by its text among the status bar's labels. Without this flag the
    // test would pass silently when no label matched, since the tooltip check sits inside the
    // match.
    bool found = false;
    for (auto* l : win.statusBar()->findChildren<QLabel*>())
        if (l->text() == brand) {
            found = true;
            EXPECT_EQ(l->toolTip(), QStringLiteral("SER Tarvoline es una aplicación del By Observatori de Morvane"));
        }
    EXPECT_TRUE(found);
}

// One stored crop text and the rectangle it should yield; nullopt means the text is rejected as a
// whole, not filled up with defaults.
struct SettingsCase {
    const char* rect;
    std::optional<std::array<double, 4>> expected;
};

class CropRectTest : public WindowFixture, public ::testing::WithParamInterface<SettingsCase> {};

// Runs once per case. The other crop and orientation keys hold valid values each time, so a
// rejected rectangle is shown not to drag the remaining settings down with it.
TEST_P(CropRectTest, StoredText_RestoresRectOnlyFromFourNumbers)
{
    {
        // The inner scope ends the QSettings object before the window is built, and sync() writes
        // the values out first, so the constructor finds them in the store.
        QSettings s = window_settings();
        s.setValue("crop/rect", QString::fromLatin1(GetParam().rect));
        s.setValue("crop/mode", "disc");
        // Numbers are stored as text on purpose, apart from the integer k, to exercise the
        // conversion from string on loading.
        s.setValue("crop/margin", "22.5");
        // Booleans come back from the file as text.
        s.setValue("orient/fx", "true");
        s.setValue("orient/fy", "false");
        s.setValue("orient/k", 3);
        s.setValue("orient/angle", "-1.25");
        s.sync();
    }
    MainWindow& win = make();
    // Exact comparison of the doubles works because the expected literals and the stored text
    // spell the same decimals.
    EXPECT_EQ(win.work._crop.rect, GetParam().expected);
    EXPECT_EQ(win.work._crop.mode, "disc");
    EXPECT_EQ(win.work._crop.margin, 22.5);
    EXPECT_TRUE(win.work._orient.fx);
    EXPECT_FALSE(win.work._orient.fy);
    EXPECT_EQ(win.work._orient.k, 3);
    EXPECT_EQ(win.work._orient.angle, -1.25);
}

// Exactly four numbers are accepted: three, five, letters and empty text give nullopt. Blanks
// around a number are tolerated, so " 0.25, 0.5 ,0.75,1" yields 0.25, 0.5, 0.75, 1.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, CropRectTest,
    ::testing::Values(SettingsCase{"0.1,0.2,0.8,0.9", std::array<double, 4>{0.1, 0.2, 0.8, 0.9}},
                      SettingsCase{"0.1,0.2,0.8", std::nullopt}, SettingsCase{"a,b,c,d", std::nullopt},
                      SettingsCase{"", std::nullopt}, SettingsCase{"0.1,0.2,0.8,0.9,1", std::nullopt},
                      SettingsCase{" 0.25, 0.5 ,0.75,1", std::array<double, 4>{0.25, 0.5, 0.75, 1.0}}));

// Compares the whole list, so an added, missing or reordered shortcut fails. Qt returns children
// in the order they were attached, which makes the order of creation part of the check.
TEST_F(ConstructionTest, Shortcuts_EightInTableOrder)
{
    MainWindow& win = make();
    QStringList keys;
    for (auto* sc : win.findChildren<QShortcut*>(Qt::FindDirectChildrenOnly))
        keys << sc->key().toString();
    EXPECT_EQ(keys, (QStringList{"Ctrl+O", "Ctrl+Shift+O", "Ctrl+S", "Ctrl+Shift+S", "Ctrl+B", "Ctrl+Alt+S",
                                 "Ctrl+Alt+O", "F1"}));
}

// Finds one of the window's own shortcuts by key sequence, or gives nullptr. The search stops at
// direct children, so a shortcut owned by an inner widget is not found.
QShortcut* shortcut(MainWindow& win, const char* keys)
{
    for (auto* sc : win.findChildren<QShortcut*>(Qt::FindDirectChildrenOnly))
        if (sc->key() == QKeySequence(QString::fromLatin1(keys)))
            return sc;
    return nullptr;
}

// Emits activated() directly instead of sending key presses, which would depend on the window
// having focus. That tests the connection to the action; the key sequences are covered by the test
// above.
TEST_F(ConstructionTest, Shortcuts_ReachTheirActionsBeforeAnyFile)
{
    MainWindow& win = make();

    emit shortcut(win, "F1")->activated();
    ASSERT_EQ(calls("exec").size(), 1u);
    EXPECT_EQ(calls("exec")[0].text, QStringLiteral("brennic::app::AboutDialog"));

    // Two activations return to the start: the first hides the panel, the second shows it again.
    emit shortcut(win, "Ctrl+B")->activated();
    EXPECT_TRUE(win.frame.panel->isHidden());
    emit shortcut(win, "Ctrl+B")->activated();
    EXPECT_FALSE(win.frame.panel->isHidden());

    // Drops the About entry so that the log holds just what the three save shortcuts cause.
    log->clear();
    emit shortcut(win, "Ctrl+S")->activated();
    emit shortcut(win, "Ctrl+Shift+S")->activated();
    emit shortcut(win, "Ctrl+Alt+S")->activated();
    const auto info = calls("information");
    // The assert guards the indexing below. Entries come in call order, so info[2] belongs to
    // Ctrl+Alt+S, whose text asks for a stacked image where the other two ask for an image of any
    // kind.
    ASSERT_EQ(info.size(), 3u);
    EXPECT_EQ(info[0].title, QStringLiteral("Nada que guardar"));
    EXPECT_EQ(info[0].text, QStringLiteral("Aún no hay ninguna imagen."));
    EXPECT_EQ(info[1].text, QStringLiteral("Aún no hay ninguna imagen."));
    EXPECT_EQ(info[2].text, QStringLiteral("Aún no hay ninguna imagen apilada."));
}

// Finds a button by its exact label at any depth below root and gives nullptr if there is none.
// The first match wins, so a label used here should be unique within the window.
QPushButton* button(QWidget& root, const QString& text)
{
    for (auto* b : root.findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

// The current mode is checked yet disabled: with no image loaded there is no mode to switch to,
// while the panel, zoom and help buttons already work.
TEST_F(ConstructionTest, ViewBar_StartStateAndActions)
{
    MainWindow& win = make();
    ASSERT_EQ(win.frame.mode_btns.size(), 4u);
    EXPECT_TRUE(win.frame.mode_btns.at("frame")->isChecked());
    EXPECT_FALSE(win.frame.mode_btns.at("frame")->isEnabled());
    for (const char* m : {"before", "after", "compare"}) {
        EXPECT_FALSE(win.frame.mode_btns.at(m)->isEnabled());
        EXPECT_FALSE(win.frame.mode_btns.at(m)->isChecked());
        EXPECT_EQ(win.frame.mode_btns.at(m)->objectName(), QStringLiteral("seg"));
    }
    EXPECT_EQ(win.frame.mode_btns.at("compare")->text(), QStringLiteral("Comparar"));
    EXPECT_TRUE(win.frame.zoom_lbl->text().isEmpty());
    EXPECT_EQ(win.frame.btn_panel->text(), QStringLiteral("☰"));
    EXPECT_EQ(win.frame.btn_panel->maximumWidth(), 36);

    QPushButton* one = button(win, QStringLiteral("1:1"));
    QPushButton* fit = button(win, QStringLiteral("Ajustar"));
    QPushButton* about = button(win, QStringLiteral("?"));
    // Stops before the clicks below would dereference a null pointer, for instance after a label
    // was changed.
    ASSERT_TRUE(one && fit && about);
    for (auto* b : {win.frame.btn_panel, one, fit, about})
        EXPECT_TRUE(b->isEnabled());

    QImage img(40, 30, QImage::Format_Grayscale8);
    img.fill(128);
    // Gives the view a real 40×30 image, so the zoom clicks act on something. "1:1" has to leave
    // fit mode as well as set the scale to 1.0, and "Ajustar" brings fit mode back.
    win.frame.view->set_images(img);
    one->click();
    EXPECT_FALSE(win.frame.view->fit);
    EXPECT_DOUBLE_EQ(win.frame.view->scale, 1.0);
    fit->click();
    EXPECT_TRUE(win.frame.view->fit);

    about->click();
    EXPECT_EQ(calls("exec").size(), 1u);
    win.frame.btn_panel->click();
    EXPECT_TRUE(win.frame.panel->isHidden());
}

// With no quality grades there is no best or worst frame to jump to, and nothing to base a discard
// on.
TEST_F(ConstructionTest, FrameBar_WithoutGradesChangesNothing)
{
    MainWindow& win = make();
    win.video.frame_slider->setRange(0, 9);
    // Starts at 4 inside 0 to 9, away from both ends, so a jump in either direction would be
    // visible.
    win.video.frame_slider->setValue(4);
    button(win, QStringLiteral("Mejor"))->click();
    button(win, QStringLiteral("Peor"))->click();
    EXPECT_EQ(win.video.frame_slider->value(), 4);
    // The button is checkable, so the click itself turns it on before the handler runs; the
    // handler has to switch it off again along with giving the reason in the status line.
    win.video.btn_discard->click();
    EXPECT_FALSE(win.video.btn_discard->isChecked());
    EXPECT_EQ(win.frame.status_lbl->text(),
              QStringLiteral("Analiza primero la calidad para poder descartar fotogramas."));
}

// A comma typed into a number field must mean decimals even in a locale that groups thousands with
// it. Otherwise "5,5" could be refused or read as 55.
TEST_F(ConstructionTest, NumberFields_ReadACommaAsDecimalsAndNoThousands)
{
    // Holds the current default so it can be put back. The new default must be in place before
    // make(), since widgets take their locale on creation, and is restored straight after so that
    // later tests don't inherit it.
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::Spanish, QLocale::LatinAmerica));  // as the program runs
    MainWindow& win = make();
    QLocale::setDefault(before);
    // Types over the field's number, as a user would, and ends the edit.
    const auto type_into = [](QAbstractSpinBox* sp, const QString& text) {
        // insert() replaces the selected text, so the selection stands for typing over the old
        // number. interpretText() then parses the text at once, without needing a focus change.
        sp->selectAll();
        sp->findChild<QLineEdit*>()->insert(text);
        sp->interpretText();
    };
    int decimal = 0;
    int whole = 0;
    for (QDoubleSpinBox* sp : win.findChildren<QDoubleSpinBox*>()) {
        if (sp->decimals() < 1)
            continue;
        // Picks a value with a visible half near the middle of the range. For 0 to 10 the middle
        // is 5, so v is 5.5 and "5,5" is typed. For 0 to 0.4 the half, 0.5, is too large, so the
        // middle 0.2 is used, rounded to one decimal to match the typed text.
        const double mid = (sp->minimum() + sp->maximum()) / 2.0;
        double v = std::floor(mid) + 0.5;
        if (v > sp->maximum())
            v = QString::number(mid, 'f', 1).toDouble();
        // QString::number writes a point regardless of locale, hence the replacement.
        const QString typed = QString::number(v, 'f', 1).replace('.', ',');
        type_into(sp, typed);
        EXPECT_DOUBLE_EQ(sp->value(), v) << typed.toStdString() << " in " << sp->toolTip().toStdString();
        ++decimal;
    }
    for (QSpinBox* sp : win.findChildren<QSpinBox*>()) {
        // Read as a decimal, never as 1000: its whole part 1, or the previous
        // value where 1 lies outside the field's range.
        const int was = sp->value();
        const int expected = sp->minimum() <= 1 && 1 <= sp->maximum() ? 1 : was;
        for (const char* typed : {"1.000", "1,000"}) {
            // Puts the old value back before each text, so the second one can't pass on the result
            // of the first.
            sp->setValue(was);
            type_into(sp, QString::fromLatin1(typed));
            EXPECT_EQ(sp->value(), expected) << typed << " in " << sp->toolTip().toStdString();
        }
        ++whole;
    }
    // Lower bounds guard against loops that found no fields and therefore checked nothing.
    EXPECT_GE(decimal, 5);
    EXPECT_GE(whole, 3);
}

// The job ends only when its token is set. A destructor that did not cancel would hang in the
// join, and one that did not join could return before ended is true.
TEST_F(ConstructionTest, Destructor_StopsAndJoinsTheLongJob)
{
    MainWindow& win = make();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // The job holds its own copy of the token, which shares its flag with the window's, and shares
    // ownership of ended, so it touches no window member while the window is being destroyed.
    CancelToken tok = win.cancel;
    win._start([tok, ended] {
        while (!tok.is_set())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ended->store(true);
    });
    ASSERT_TRUE(win.worker.alive());
    // Destroys the window held by the fixture; win dangles from here on. Reading ended with no
    // further wait is what proves the join.
    w.reset();
    EXPECT_TRUE(ended->load());
}

}  // namespace
