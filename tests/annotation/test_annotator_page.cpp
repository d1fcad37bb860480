// The annotator page: backgrounds, the undo history, the grid over the
// detected disc, the solar angles, the scale and the data stamp.
#include "tests/annotation/annotator_support.h"

#include "annotation/drawing.h"
#include "annotation/earth_item.h"
#include "annotation/grid_item.h"
#include "annotation/measures.h"
#include "annotation/region.h"
#include "annotation/region_items.h"
#include "annotation/scale_bar_item.h"
#include "annotation/stamp_item.h"
#include "annotation/view.h"
#include "geometry/disc_fit.h"
#include "geometry/ephemeris.h"

#include <functional>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QTest>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimeEdit>

#include <functional>

namespace brennic::annotation::test {

namespace {

// The tests below share one unit system. The scene is 1000 units wide whatever the image, and `k`
// is the number of image pixels per unit: 4 for an image 4000 pixels wide, 0.3 for one of 300.
// Radii in the grid fields are pixels, those in the grid item are units.
class AnnotatorPageTest : public PageTest {};

// The starting point of a page before any image: controls off, history empty, nothing to save.
TEST_F(AnnotatorPageTest, NewPage_ShowsZeroWolfAndNoHistory)
{
    EXPECT_EQ(page->wolf_lbl->text(), "W = 0    (0 g, 0 f)");
    EXPECT_FALSE(page->btn_undo->isEnabled());
    EXPECT_FALSE(page->btn_redo->isEnabled());
    EXPECT_EQ(entries(), 0);
    EXPECT_FALSE(page->is_dirty());
    EXPECT_FALSE(page->_ready());
    // The fixture connects after the page is built, so the one message comes from the calls in
    // this test and not from construction.
    EXPECT_EQ(statuses, (std::vector<QString>{"Aún no hay ninguna imagen para anotar."}));
}

// A new background of the same width and height keeps the annotation, for instance after the image
// was processed again; any other size starts a new one. A reset forgets the size, so the next
// image is new even when it measures the same.
TEST_F(AnnotatorPageTest, Backgrounds_SameSizeKeepsEditsOtherSizeStartsAgain)
{
    const Base a = blank_base(400, 300);
    base(a);
    EXPECT_NE(page->scene->stamp, nullptr);
    EXPECT_EQ(page->scene->to_state()["regions"].size(), 0u);
    // The first state is in the history from the start, so one entry means that there is nothing
    // to undo.
    EXPECT_EQ(entries(), 1);
    // The stamp placed with the background does not count as a change by the user.
    EXPECT_FALSE(page->is_dirty());

    page->add_region();
    ASSERT_EQ(page->scene->annotations.size(), 1u);
    EXPECT_TRUE(page->is_dirty());
    base(blank_base(400, 300));  // same size: kept
    EXPECT_EQ(page->scene->annotations.size(), 1u);
    // Still the background and the region: swapping in an image of equal size adds no step.
    EXPECT_EQ(entries(), 2);
    EXPECT_TRUE(page->is_dirty());

    // The pixel count is the same as before; width and height are compared separately.
    base(blank_base(300, 400));  // turned by a quarter: a new annotation
    EXPECT_TRUE(page->scene->annotations.empty());
    EXPECT_EQ(entries(), 1);
    EXPECT_FALSE(page->is_dirty());

    page->add_region();
    page->reset();
    EXPECT_FALSE(page->is_dirty());
    EXPECT_FALSE(page->_ready());
    base(blank_base(300, 400));  // same size as before the reset: still new
    EXPECT_TRUE(page->scene->annotations.empty());
    EXPECT_EQ(entries(), 1);
}

// The history is capped by dropping the oldest states, and a new change after an undo cuts off the
// undone ones. Whether the page is dirty depends on the current state compared with the saved one.
TEST_F(AnnotatorPageTest, History_KeepsFortyStatesAndDirtyFollowsTheState)
{
    base(blank_base(400, 300));
    // The background gives one state and the loop forty more, 41 in all, one over the cap.
    for (int i = 0; i < 40; ++i)
        page->add_region();
    EXPECT_EQ(entries(), HIST_MAX);
    int undos = 0;
    while (page->btn_undo->isEnabled()) {
        page->undo();
        ++undos;
    }
    // Forty states have 39 steps between them. The state without regions was the one dropped, so
    // undoing ends at one region.
    EXPECT_EQ(undos, 39);
    EXPECT_EQ(page->scene->annotations.size(), 1u);  // the oldest kept state
    EXPECT_TRUE(page->btn_redo->isEnabled());
    page->add_region();  // drops the undone branch
    EXPECT_FALSE(page->btn_redo->isEnabled());
    // The position was at the oldest state, so what remains is that state and the new one.
    EXPECT_EQ(entries(), 2);

    page->mark_saved();
    page->add_region();
    EXPECT_TRUE(page->is_dirty());
    page->undo();
    // Undo leads back to the saved state and the page is clean again. A flag that is merely set by
    // each change could not show this.
    EXPECT_FALSE(page->is_dirty());
    page->redo();
    EXPECT_TRUE(page->is_dirty());
}

// Changes in the spin boxes are recorded after a pause, not at once. An undo during the pause must
// discard the waiting entry, and another commit during it must absorb the change, with no second
// entry when the pause ends.
TEST_F(AnnotatorPageTest, Debounce_UndoCancelsAndMouseEditTakesTheSpinChange)
{
    base(blank_base(400, 300));
    page->btn_grid->setChecked(true);
    ASSERT_NE(page->scene->grid, nullptr);
    // Two entries now, background and grid, with the position at `n - 1`.
    const int n = entries();

    page->sp_rot->setValue(30.0);
    page->undo();  // waiting commit cancelled
    // Longer than the 350 ms pause, so a timer that had not been cancelled would have fired by
    // now.
    wait_ms(450);
    EXPECT_EQ(page->scene->grid, nullptr);
    // One step back from `n - 1`: the undo removed the grid and did not spend itself on the
    // unrecorded rotation.
    EXPECT_EQ(page->_hi, n - 2);

    page->redo();
    page->sp_rot->setValue(12.0);
    emit page->scene->committed();  // a mouse edit within 350 ms
    // The commit stores the grid as it is, rotation included, in one entry.
    EXPECT_EQ(entries(), n + 1);
    wait_ms(450);
    // The pause has run out and added nothing, since its change was already recorded.
    EXPECT_EQ(entries(), n + 1);
    EXPECT_DOUBLE_EQ(page->scene->grid->rot, 12.0);
}

// Switching the grid on fits it to the solar limb, leaves it adjustable and asks the user to check
// it. The later part covers reuse of the fit, the smallest radius, one entry for a run of quick
// changes, and the wrap of the rotation.
TEST_F(AnnotatorPageTest, Grid_FitsTheDiscAndSpinBoxesFollowTheLimits)
{
    // `k` is 4, so a radius of 1000 pixels is 250 units and the centre at 2000 pixels is 500
    // units.
    const Base b = disc_base(4000, 3000, 2000, 1500, 1000);
    base(b);
    page->btn_grid->setChecked(true);
    GridItem* g = page->scene->grid;
    ASSERT_NE(g, nullptr);
    EXPECT_NEAR(g->R, 250.0, 0.15);  // the limb fit lands within half a pixel
    EXPECT_NEAR(g->pos().x(), 500.0, 0.05);
    // The field shows pixels, so the radius in units is multiplied by `k` and written with one
    // decimal.
    EXPECT_EQ(page->sp_rad->text(), QString::number(g->R * 4.0, 'f', 1) + " px");
    EXPECT_TRUE(g->adjust);
    EXPECT_EQ(statuses.back(), "Malla ajustada al disco detectado: revísala y pulsa «Fijar la malla».");

    // The fit is kept per background and equals the full-image fit.
    EXPECT_EQ(page->_base_disc(), geometry::fit_disc_checked(b.img));
    page->btn_grid->setChecked(false);
    page->btn_grid->setChecked(true);
    // Moved away on purpose, so that the next check shows the fit being applied again.
    page->scene->grid->setPos(10, 10);
    page->_auto_fit();
    EXPECT_NEAR(page->scene->grid->pos().x(), 500.0, 0.05);
    // The grid was switched on twice and fitted once more by hand, yet the disc was searched once;
    // the result is kept with the background.
    EXPECT_EQ(page->_fits_started, 1);

    const int n = entries();
    page->sp_rad->setValue(5.0);  // the smallest radius: 5 px, whatever the image size
    // 5 pixels divided by 4 pixels per unit.
    EXPECT_DOUBLE_EQ(page->scene->grid->R, 1.25);
    EXPECT_EQ(page->sp_rad->text(), "5.0 px");
    // The steps are 100 ms apart, shorter than the pause, so the waiting entry is put off each
    // time.
    for (double v : {30.0, 40.0, 50.0}) {
        page->sp_rad->setValue(v);
        wait_ms(100);
    }
    wait_ms(450);
    // Four values were set in a row, 5, 30, 40 and 50, and they make one undo step.
    EXPECT_EQ(entries(), n + 1);

    page->sp_rot->setValue(180.0);
    // Half a turn is stored as -180, so the range includes the lower end and excludes the upper
    // one. A value set from code is shown wrapped at once.
    EXPECT_DOUBLE_EQ(page->scene->grid->rot, -180.0);
    EXPECT_EQ(page->sp_rot->value(), -180.0);
}

// Typing sends a value to the grid with each key, and the grid's answer must not rewrite the
// field. Otherwise `321` would turn into `321.0` before the decimal point could be typed.
TEST_F(AnnotatorPageTest, GridFields_TypedDecimalsAreKeptAsTyped)
{
    base(disc_base(800, 600, 400, 300, 200));
    page->btn_grid->setChecked(true);
    GridItem* g = page->scene->grid;
    ASSERT_NE(g, nullptr);
    struct Case {
        QDoubleSpinBox* sp;
        const char* typed;
        double value;
        QString text;
    } const cases[] = {
        {page->sp_rad, "321.5", 321.5, "321.5 px"},
        {page->sp_rot, "-12.5", -12.5, "-12.5 °"},
        {page->sp_b0, "1.25", 1.25, "1.25 °"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // Selects the number but not the unit, so the keys replace the old value and the suffix
        // stays.
        c.sp->selectAll();
        QTest::keyClicks(c.sp, QString::fromLatin1(c.typed));
        EXPECT_EQ(c.sp->text(), c.text);
        EXPECT_DOUBLE_EQ(c.sp->value(), c.value);
        wait_ms(450);  // the history entry does not rewrite it either
        EXPECT_EQ(c.sp->text(), c.text);
    }
    // `k` is 0.8 here; multiplying by it turns the grid's units back into the typed pixels.
    EXPECT_DOUBLE_EQ(g->R * page->scene->k, 321.5);
    EXPECT_DOUBLE_EQ(g->rot, -12.5);
    EXPECT_DOUBLE_EQ(g->b0, 1.25);
}

// Typing stops in the middle of a number for long enough that a history entry is made, and then
// goes on. The entry must leave both the text and the cursor's place alone, or the decimals would
// end up elsewhere.
TEST_F(AnnotatorPageTest, GridFields_PauseWhileTyping_FieldKeepsItsTextAndTakesTheDecimals)
{
    base(disc_base(800, 600, 400, 300, 200));
    page->btn_grid->setChecked(true);
    GridItem* g = page->scene->grid;
    ASSERT_NE(g, nullptr);
    struct Case {
        QDoubleSpinBox* sp;
        const char* first;
        const char* rest;
        double value;
    } const cases[] = {
        {page->sp_rad, "32", ".5", 32.5},
        {page->sp_rot, "-12", ",5", -12.5},
        {page->sp_b0, "1", ".25", 1.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        c.sp->selectAll();
        QTest::keyClicks(c.sp, QString::fromLatin1(c.first));
        const QString shown = c.sp->text();
        // A pause in the typing: the history entry the pause timer makes.
        page->commit();
        EXPECT_EQ(c.sp->text(), shown);
        QTest::keyClicks(c.sp, QString::fromLatin1(c.rest));
        EXPECT_DOUBLE_EQ(c.sp->value(), c.value);
        // Return ends the editing, the moment at which the field may be rewritten; the value must
        // not be rounded then.
        QTest::keyClick(c.sp, Qt::Key_Return);
        EXPECT_DOUBLE_EQ(c.sp->value(), c.value);
    }
    EXPECT_DOUBLE_EQ(g->R * page->scene->k, 32.5);
    EXPECT_DOUBLE_EQ(g->rot, -12.5);
    EXPECT_DOUBLE_EQ(g->b0, 1.25);
    // Once left, a field shows the grid again when the grid moves.
    g->set_params(40.0 / page->scene->k);
    EXPECT_DOUBLE_EQ(page->sp_rad->value(), 40.0);
}

// A radius typed in pixels must arrive unchanged whatever the size of the image. At 2448 pixels
// wide, for example, 950 pixels are 950 / 2.448 = 388.07 units, and converting back must give 950.
TEST_F(AnnotatorPageTest, GridRadius_TypedPixelsReachTheGridOnAnyImageSize)
{
    struct Case {
        int w, h;
        const char* typed;
        double px;
    } const cases[] = {
        {2448, 2048, "950", 950.0},
        {4000, 3000, "1800", 1800.0},
        {1024, 768, "512", 512.0},
        {4000, 3000, "5", 5.0},  // the field's minimum is the grid's too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // The sizes change from case to case, so each image starts a new annotation. The disc's
        // radius is a third of the height, different from the typed one.
        base(disc_base(c.w, c.h, c.w / 2.0, c.h / 2.0, c.h / 3.0));
        page->btn_grid->setChecked(true);
        GridItem* g = page->scene->grid;
        ASSERT_NE(g, nullptr);
        page->sp_rad->selectAll();
        QTest::keyClicks(page->sp_rad, QString::fromLatin1(c.typed));
        EXPECT_EQ(page->sp_rad->text(), QString::fromLatin1(c.typed) + " px");
        EXPECT_DOUBLE_EQ(page->sp_rad->value(), c.px);
        // The tolerance covers the division by `k` and the multiplication back, no more.
        EXPECT_NEAR(g->R * page->scene->k, c.px, 1e-9);
        QTest::keyClick(page->sp_rad, Qt::Key_Return);
        EXPECT_NEAR(g->R * page->scene->k, c.px, 1e-9);
        EXPECT_DOUBLE_EQ(page->sp_rad->value(), c.px);
        // Switched off so that the next round's `setChecked(true)` is a real change and makes a
        // new grid.
        page->btn_grid->setChecked(false);
    }

    // A wrapped rotation is not written into the field while it is typed,
    // and shows once the field is left.
    page->btn_grid->setChecked(true);
    // The last image of the loop is still loaded, so the grid just switched on belongs to it.
    page->sp_rot->selectAll();
    QTest::keyClicks(page->sp_rot, QStringLiteral("180"));
    EXPECT_EQ(page->sp_rot->text(), "180 °");
    // The grid holds the wrapped angle while the field still shows the typed one; they agree once
    // Return is pressed.
    EXPECT_DOUBLE_EQ(page->scene->grid->rot, -180.0);
    QTest::keyClick(page->sp_rot, Qt::Key_Return);
    EXPECT_DOUBLE_EQ(page->sp_rot->value(), -180.0);
}

// The chosen seeing button is drawn in a heavier type, which needs more room. The buttons must
// have that room reserved, or choosing one would widen the row and the tab around it.
TEST_F(AnnotatorPageTest, Seeing_ChoosingTheBoldOneDoesNotWidenTheDataPage)
{
    QWidget* tab = page->seeing_btns.at(3)->parentWidget();
    ASSERT_NE(tab, nullptr);
    // The row's layout is nested inside the tab's, so it is found by asking each layout whether
    // the button is one of its direct items.
    QLayout* row = nullptr;
    for (QLayout* l : tab->findChildren<QLayout*>())
        if (l->indexOf(page->seeing_btns.at(3)) >= 0)
            row = l;
    ASSERT_NE(row, nullptr);
    // Style sheets and fonts take effect on a shown, polished widget; the widths measured before
    // that would not be the ones the user sees.
    page->show();
    QApplication::processEvents();
    const int before = tab->minimumSizeHint().width();
    const int row_before = row->minimumSize().width();
    // The values differ from round to round. Setting the same one twice would clear the choice.
    for (int v = 1; v <= 5; ++v) {
        page->_set_seeing(v);
        QApplication::processEvents();  // the new look is polished and laid out
        EXPECT_EQ(tab->minimumSizeHint().width(), before) << v;
        EXPECT_EQ(row->minimumSize().width(), row_before) << v;
        QPushButton* b = page->seeing_btns.at(static_cast<std::size_t>(v - 1));
        // The chosen look's text still fits its button.
        QFont bold = b->font();
        // Measured in the chosen look's weight, whatever the button's font reports now, and line
        // by line because the label can have several lines.
        bold.setWeight(QFont::DemiBold);
        for (const QString& line : b->text().split('\n'))
            EXPECT_LE(QFontMetrics(bold).horizontalAdvance(line), b->minimumWidth()) << v;
    }
}

// Status messages must follow the last action instead of staying at the advice about fixing the
// grid. The steps form one story: each starts from the state left by the ones before, so they
// cannot be reordered freely.
TEST_F(AnnotatorPageTest, Status_FollowsTheLastActionAfterFixingTheGrid)
{
    base(disc_base(800, 600, 400, 300, 200));
    page->btn_grid->setChecked(true);
    ASSERT_TRUE(statuses.back().contains("Fijar la malla"));
    // The deletion works on the Earth added just before, which is selected as a new item. The
    // stamp is there from the start, so one step without an expected text first takes it away and
    // the next can add it.
    const std::pair<std::function<void()>, QString> steps[] = {
        {[&] { page->btn_adjust->click(); }, "Malla fijada: ya puedes añadir regiones y medidas."},
        {[&] { page->add_region(); },
         "Región añadida: arrástrala a su sitio y haz doble clic en su etiqueta para editarla."},
        {[&] { page->add_earth(); }, "Tierra a escala añadida: arrástrala a su sitio."},
        {[&] { page->delete_selected(); }, "Elemento borrado."},
        {[&] { page->undo(); }, "Deshecho el último cambio de la anotación."},
        {[&] { page->redo(); }, "Rehecho el cambio de la anotación."},
        {[&] { page->btn_adjust->click(); }, "Ajusta la malla arrastrándola y pulsa «Fijar la malla»."},
        {[&] { page->add_line_measure(); }, "Medida de distancia añadida: arrastra sus extremos."},
        {[&] { page->add_area_measure(); }, "Medida de superficie añadida: ajústala con sus asas."},
        {[&] { page->_auto_fit(); }, "Malla ajustada al disco detectado."},
        {[&] { page->btn_grid->setChecked(false); }, "Malla retirada."},
        {[&] { page->chk_scale->setChecked(true); }, "Barra de escala añadida: arrástrala a su sitio."},
        {[&] { page->chk_scale->setChecked(false); }, "Barra de escala retirada."},
        {[&] { page->chk_stamp->setChecked(!page->chk_stamp->isChecked()); }, ""},
        {[&] { page->chk_stamp->setChecked(true); }, "Sello de datos añadido: arrástralo a su sitio."},
        {[&] { page->chk_stamp->setChecked(false); }, "Sello de datos retirado."},
        {[&] {
             // The result is set before the call because the dialog is answered inside it. No hook
             // changes the fields; accepting is enough for the message.
             page->add_region();
             dialogs.exec_result = QDialog::Accepted;
             page->edit_annotation(page->scene->annotations.back().get());
         },
         "Región NOAA actualizada."},
    };
    for (const auto& [step, said] : steps) {
        step();
        if (!said.isEmpty()) {  // "": a step that only sets the stage
            EXPECT_EQ(statuses.back(), said);
        }
    }
}

// Without an image the grid button springs back. In a zone the grid is not fitted, even though
// this image does contain a disc: it goes to the centre with a radius of 220 units for the user to
// adjust.
TEST_F(AnnotatorPageTest, Grid_ZoneOrNoImageDiscGoesToTheCentre)
{
    page->btn_grid->setChecked(true);
    EXPECT_FALSE(page->btn_grid->isChecked());
    EXPECT_EQ(entries(), 0);

    base(disc_base(400, 300, 200, 150, 100));
    // The first member is the radius of the full disc in pixels, here unknown; the second is the
    // enlargement that goes with it.
    page->set_zone(ZoneScale{std::nullopt, 2.0});
    page->btn_grid->setChecked(true);
    ASSERT_NE(page->scene->grid, nullptr);
    EXPECT_DOUBLE_EQ(page->scene->grid->R, 220.0);
    EXPECT_EQ(page->scene->grid->pos(), page->scene->img_rect.center());
    EXPECT_EQ(statuses.back(), "No se ha detectado el disco: ajusta la malla a mano y pulsa «Fijar la malla».");
    page->add_region();  // fixes the grid
    EXPECT_FALSE(page->scene->grid->adjust);
    EXPECT_EQ(page->btn_adjust->text(), "Ajustar");
}

// The calculator's date and time drive the angle field and the grid. A recording sets them from
// its date and file name, with one calculation for both fields.
TEST_F(AnnotatorPageTest, Angles_FollowTheCalculatorAndTheRecording)
{
    base(blank_base(400, 300));
    page->btn_grid->setChecked(true);
    page->te_calc->setTime(QTime(10, 0));
    page->de_calc->setDate(QDate(2024, 5, 9));
    const auto want = geometry::solar_pbl({2024, 5, 9, 10, 0, 0});
    EXPECT_EQ(page->ed_pos->text().toStdString(), geometry::format_pbl(want.P, want.B0, want.L0));
    // The grid's rotation is the position angle with its sign turned round; the tilt is taken as
    // it is.
    EXPECT_NEAR(page->scene->grid->rot, -want.P, 1e-9);
    EXPECT_NEAR(page->scene->grid->b0, want.B0, 1e-9);
    // The field has two decimals, so it may be off by half of the last one.
    EXPECT_NEAR(page->sp_b0->value(), want.B0, 0.005);

    int pos_changes = 0;
    // Counts how often the angle text is rewritten: setting date and time one after the other
    // would otherwise show an intermediate result.
    QObject::connect(page->ed_pos, &QLineEdit::textChanged, [&] { ++pos_changes; });
    page->ed_date->setText("tecleada");
    // The day comes from the recording's date text and the time from the file name, so 08:30 wins
    // over 10:00. The file does not exist; the name alone is enough. The typed date is replaced.
    page->apply_ser_info("/nonexistent/Sun_08_30_15Z.ser", "2023-08-15 10:00:01 UTC", "Observador SER");
    EXPECT_EQ(pos_changes, 1);  // both calculator fields changed, one calculation
    EXPECT_EQ(page->de_calc->date(), QDate(2023, 8, 15));
    EXPECT_EQ(page->te_calc->time(), QTime(8, 30));
    EXPECT_EQ(page->ed_date->text(), "2023-08-15 08:30 UT");
    EXPECT_EQ(page->ed_obs->text(), "Observador SER");
    // A recording without a usable time leaves the date alone, and the observer already in the
    // field stays.
    page->apply_ser_info("/nonexistent/x.ser", "", "Otro");
    EXPECT_EQ(page->ed_obs->text(), "Observador SER");
    EXPECT_EQ(page->ed_date->text(), "2023-08-15 08:30 UT");
}

// The scale has several sources: the disc found in the image, the grid, or a zone's full-disc
// radius. A zone of unknown radius gives no scale, even with a grid on screen.
TEST_F(AnnotatorPageTest, ScaleInfo_FromZoneGridOrDiscSearchedOnce)
{
    EXPECT_FALSE(page->_scale_info());  // no background
    base(disc_base(300, 200, 150, 100, 90));  // k = 0.3: R 300 units
    const double semi = geometry::solar_semidiameter(*page->_calc_instant());
    auto s = page->_scale_info();
    ASSERT_TRUE(s);
    // 90 pixels at 0.3 pixels per unit are 300 units, so one unit is the semidiameter divided by
    // 300. The one per cent allows for the limb fit.
    EXPECT_NEAR(s->arcsec_per_unit, semi / 300.0, 0.01 * semi / 300.0);

    page->btn_grid->setChecked(true);
    page->scene->grid->set_params(220.0);
    s = page->_scale_info();
    ASSERT_TRUE(s);
    // The product is kilometres per unit, the solar radius divided by the grid's 220 units; the
    // semidiameter cancels out.
    EXPECT_NEAR(s->arcsec_per_unit * s->km_per_arcsec, 695700.0 / 220.0, 1e-6);

    page->btn_grid->setChecked(false);
    page->set_zone(ZoneScale{900.0, 2.0});
    base(blank_base(3000, 2000));  // k = 3
    s = page->_scale_info();
    ASSERT_TRUE(s);
    // Dividing the semidiameter by the scale gives the radius in units: 900 pixels enlarged twice
    // are 1800, and at 3 pixels per unit that is 600.
    EXPECT_NEAR(semi / s->arcsec_per_unit, 600.0, 1e-9);
    page->set_zone(ZoneScale{std::nullopt, 2.0});
    page->btn_grid->setChecked(true);
    EXPECT_FALSE(page->_scale_info());
    EXPECT_FALSE(page->btn_line->isEnabled());  // nor does the grid, placed with no known radius

    page->set_zone(std::nullopt);
    page->btn_grid->setChecked(false);
    EXPECT_FALSE(page->_scale_info());  // stale until the next background
    base(blank_base(300, 200));         // no disc on it
    // Read after the background is set, so it includes a search made at that point. The two
    // queries that follow must not start another: finding no disc is a result that is kept too.
    const int fits = page->_fits_started;
    EXPECT_FALSE(page->_scale_info());
    EXPECT_FALSE(page->_scale_info());
    EXPECT_EQ(page->_fits_started, fits);
    EXPECT_FALSE(page->btn_line->isEnabled());
    page->add_line_measure();
    EXPECT_EQ(statuses.back(), "Para medir hace falta la malla, un disco solar entero o una zona con escala.");
    EXPECT_TRUE(page->scene->measures.empty());
}

// The detected disc must go with the image it was found on. Because all images here have the same
// size, a leftover disc could not be told by its dimensions.
TEST_F(AnnotatorPageTest, Reset_ForgetsTheDiscOfTheImageBefore)
{
    base(disc_base(300, 200, 150, 100, 90));  // k = 0.3: R 300 units
    const double semi = geometry::solar_semidiameter(*page->_calc_instant());
    ASSERT_TRUE(page->_scale_info());
    page->reset();
    base(disc_base(300, 200, 150, 100, 60));  // same size, R 200 units
    const auto s = page->_scale_info();
    ASSERT_TRUE(s);
    // 60 pixels at 0.3 are 200 units. The disc of the image before would have given 300.
    EXPECT_NEAR(semi / s->arcsec_per_unit, 200.0, 2.0);

    page->reset();
    base(blank_base(300, 200));  // same size, no disc at all
    // With the old disc still kept, this blank image would have a scale and the measuring tools
    // would be enabled.
    EXPECT_FALSE(page->_scale_info());
    EXPECT_FALSE(page->btn_line->isEnabled());
}

// In a zone with a known radius, the grid that could not be fitted is a mere placeholder. Measures
// must use the zone's scale, as the scale bar does: 695700 / 600 = 1159.5 km per unit, where the
// placeholder's 220 units would give about 3162.
TEST_F(AnnotatorPageTest, Zone_MeasuresTakeTheScaleBarsScaleNotAPlaceholderGrid)
{
    page->set_zone(ZoneScale{900.0, 2.0});
    base(blank_base(3000, 2000));  // k = 3: the whole disc spans 600 units
    page->btn_grid->setChecked(true);  // no disc to fit: placed at 220 units
    ASSERT_TRUE(page->scene->grid);
    // Chosen before the bar is switched on, so the bar is made in this mode from the start.
    page->cb_scale->setCurrentIndex(1);
    page->chk_scale->setChecked(true);
    ASSERT_TRUE(page->scene->scalebar);
    const auto s = page->_scale_info();
    ASSERT_TRUE(s);
    const double km = s->arcsec_per_unit * s->km_per_arcsec;
    ASSERT_TRUE(page->scene->km_per_unit());
    EXPECT_DOUBLE_EQ(*page->scene->km_per_unit(), km);
    // The bar's own figures give the same scale.
    const ScaleBarItem* bar = page->scene->scalebar;
    // The caption without its last three characters, ` km`, and without the dots between thousands
    // is a plain number; divided by the bar's length in units it must give the same scale.
    EXPECT_NEAR(bar->text.chopped(3).remove(QLatin1Char('.')).toDouble() / bar->bar, km, 1e-9 * km);

    page->add_line_measure();
    ASSERT_EQ(page->scene->measures.size(), 1u);
    const auto* line = dynamic_cast<const LineMeasure*>(page->scene->measures[0]);
    ASSERT_TRUE(line);
    // Rounded to whole kilometres in the same way as the caption, which writes `~` before the
    // number.
    const double want = std::nearbyint(line->length() * km);
    EXPECT_EQ(line->_cap.value(0), QStringLiteral("~") + fmt_int(want) + QStringLiteral(" km"));
}

// A zone whose full disc is not known has no scale at all. The placeholder grid must not supply
// one, so the bar shows a dash and measuring is refused with a reason of its own.
TEST_F(AnnotatorPageTest, ZoneWithoutFullDisc_NoKilometresFromThePlaceholderGrid)
{
    page->set_zone(ZoneScale{std::nullopt, 2.0});
    base(blank_base(3000, 2000));
    page->btn_grid->setChecked(true);  // placed at 220 units, no radius known
    ASSERT_TRUE(page->scene->grid);
    page->chk_scale->setChecked(true);
    ASSERT_TRUE(page->scene->scalebar);
    EXPECT_EQ(page->scene->scalebar->text, QStringLiteral("\u2014"));
    EXPECT_FALSE(page->scene->km_per_unit());
    EXPECT_FALSE(page->btn_line->isEnabled());
    page->add_line_measure();
    EXPECT_TRUE(page->scene->measures.empty());
    // The grid is shown and counts for nothing here: the reason is the disc.
    EXPECT_EQ(statuses.back(),
              "Para medir en una zona hace falta que se vea el disco entero: sin su radio, la malla no da escala.");

    // With the zone gone the grid is the scale again.
    page->set_zone(std::nullopt);
    // Removing the zone is enough; the grid gives the scale again at once, without a new
    // background. Its diameter in units is twice `R`.
    ASSERT_TRUE(page->scene->km_per_unit());
    EXPECT_DOUBLE_EQ(*page->scene->km_per_unit(), SUN_DIAM_KM / (2.0 * page->scene->grid->R));
}

// The same zone without a radius, seen from the tools: the controls are disabled and their
// tooltips give the reason. Earth discs must not be sized by the grid either, and are resized once
// the radius becomes known.
TEST_F(AnnotatorPageTest, ZoneWithoutFullDisc_EarthHasNoGridScaleAndDisabledToolsSayWhy)
{
    const QString why = QStringLiteral(
        "Para medir en una zona hace falta que se vea el disco entero: sin su radio, la malla no da escala.");
    page->set_zone(ZoneScale{std::nullopt, 2.0});
    base(blank_base(3000, 2000));  // k = 3
    page->btn_grid->setChecked(true);
    ASSERT_TRUE(page->scene->grid);
    // Clearly different from the default 220, so the checks below can tell which of the two was
    // used.
    page->scene->grid->set_params(1000.0);  // sized by hand: still no known radius
    QWidget* const tools[] = {page->btn_line, page->btn_area, page->cb_area, page->btn_earth};
    for (QWidget* tool : tools) {
        EXPECT_FALSE(tool->isEnabled());
        EXPECT_EQ(tool->toolTip(), why);
    }
    page->add_earth();
    EXPECT_TRUE(page->scene->earths.empty());
    EXPECT_EQ(statuses.back(), why);
    // An Earth already there (a restored state) is not sized by that grid.
    EarthItem* earth = page->scene->add_earth(QPointF(100, 100));
    // The default of 220 units is used instead of the grid's 1000, scaled by the ratio of the two
    // diameters.
    EXPECT_NEAR(earth->r, 220.0 * EARTH_DIAM_KM / SUN_DIAM_KM, 1e-9);

    // The zone's full-disc radius is the scale: 900 px twice, 600 units.
    page->set_zone(ZoneScale{900.0, 2.0});
    // The Earth already on the scene follows the new scale; it does not have to be added again.
    EXPECT_NEAR(earth->r, 600.0 * EARTH_DIAM_KM / SUN_DIAM_KM, 1e-9);
    for (QWidget* tool : tools) {
        EXPECT_TRUE(tool->isEnabled());
        // An enabled tool goes back to a tooltip of its own, which must not be empty.
        EXPECT_NE(tool->toolTip(), why);
        EXPECT_FALSE(tool->toolTip().isEmpty());
    }
}

// Two paths to kilometres per unit must agree: the scene's, from the solar diameter and the grid
// alone, and the page's, which goes through arcseconds and the date. The semidiameter cancels in
// the second, so a different solar radius in either path would show up here.
TEST_F(AnnotatorPageTest, OneSolarRadius_TheGridsKilometresAreTheScaleBars)
{
    base(blank_base(400, 300));
    page->btn_grid->setChecked(true);
    for (const double R : {100.0, 220.0, 401.23456}) {
        page->scene->grid->set_params(R);
        const auto s = page->_scale_info();
        ASSERT_TRUE(s);
        AnnotScene alone;  // no supplier: the grid's radius alone
        alone.add_grid(0, 0, R);
        EXPECT_DOUBLE_EQ(*alone.km_per_unit(), s->arcsec_per_unit * s->km_per_arcsec) << R;
    }
}

// Every coordinate and grid parameter of the scene, read from the items.
std::vector<double> scene_values(const AnnotScene& sc)
{
    // The order is fixed so that two lists can be compared by index: the grid's five values, six
    // for a region, four for a line, five for an area, then two each for Earths, stamp and scale
    // bar. An absent item adds nothing, so the length shows whether one was lost.
    std::vector<double> v;
    const auto pt = [&](QPointF p) { v.insert(v.end(), {p.x(), p.y()}); };
    if (sc.grid) {
        pt(sc.grid->pos());
        v.insert(v.end(), {sc.grid->R, sc.grid->rot, sc.grid->b0});
    }
    for (const auto& a : sc.annotations) {
        pt(a->box->pos());
        v.insert(v.end(), {a->box->w, a->box->h});
        pt(a->label->pos());
    }
    for (const MeasureBase* m : sc.measures) {
        pt(m->pos());
        // The base class has only a position in common; the end point or the size and rotation
        // depend on the actual type.
        if (const auto* l = dynamic_cast<const LineMeasure*>(m))
            pt(l->d);
        if (const auto* r = dynamic_cast<const AreaMeasure*>(m))
            v.insert(v.end(), {r->w, r->h, r->rotation()});
    }
    for (const EarthItem* e : sc.earths)
        pt(e->pos());
    if (sc.stamp)
        pt(sc.stamp->pos());
    if (sc.scalebar)
        pt(sc.scalebar->pos());
    return v;
}

// Undo must bring back the numbers bit for bit. The state has five decimals throughout, so a
// history that rounds its values would shift the items slightly and be caught.
TEST_F(AnnotatorPageTest, Undo_RestoresTheExactStateBeforeTheGesture)
{
    base(blank_base(1000, 750));
    const Json exact = parse_json(R"({
        "grid": {"x": 500.12345, "y": 375.98765, "R": 401.23456, "rot": -7.01234, "b0": 1.7449},
        "regions": [{"id": "r1", "color": "#ff0000", "regio": "13664", "taques": 3, "classif": "", "notes": "",
                     "box": [120.12345, 130.98765, 70.55555, 50.44444], "label": [210.11119, 90.77771]}],
        "measures": [{"kind": "line", "x1": 300.12345, "y1": 310.54321, "x2": 380.98765, "y2": 290.13579},
                     {"kind": "ellipse", "cx": 600.24681, "cy": 420.13579, "w": 70.12345, "h": 50.98765,
                      "ang": 12.34567}],
        "earths": [{"x": 700.11111, "y": 200.22222}],
        "stamp": {"x": 20.12345, "y": 30.98765},
        "scalebar": {"x": 800.55555, "y": 700.44444, "mode": 2}})");
    const std::pair<const char*, std::function<void()>> gestures[] = {
        {"scale bar removed", [&] { page->chk_scale->setChecked(false); }},
        {"scale bar mode", [&] { page->cb_scale->setCurrentIndex(1); }},
        {"region added", [&] { page->add_region(); }},
        {"earth added", [&] { page->add_earth(); }},
        {"grid removed", [&] { page->btn_grid->setChecked(false); }},
    };
    for (const auto& [what, gesture] : gestures) {
        SCOPED_TRACE(what);
        // Put straight into the scene, past the page. The commit makes it the state to return to.
        page->scene->from_state(exact);
        page->commit();
        // Brings the controls in line with the scene. A box that still showed the bar as absent
        // would send no signal when unchecked, and the gesture would do nothing.
        page->_update_ui();
        const std::vector<double> before = scene_values(*page->scene);
        // 5 for the grid, 6 for the region, 4 and 5 for the measures, and 2 each for Earth, stamp
        // and bar.
        ASSERT_EQ(before.size(), 26u);
        EXPECT_DOUBLE_EQ(before[2], 401.23456);
        const int step = page->_hi;
        gesture();
        // With more than one step recorded, the single undo below would not reach the state before
        // the gesture.
        ASSERT_EQ(page->_hi, step + 1);  // one undo step
        page->undo();
        const std::vector<double> after = scene_values(*page->scene);
        ASSERT_EQ(after.size(), before.size());
        // Compared for equality on purpose; a tolerance would hide the rounding this test looks
        // for.
        for (std::size_t i = 0; i < before.size(); ++i)
            EXPECT_EQ(after[i], before[i]) << i;
        ASSERT_TRUE(page->scene->scalebar);
        // The mode is not among the compared values, so the gesture that changes it needs this
        // check.
        EXPECT_EQ(page->scene->scalebar->mode, 2);
    }
}

// The grid fixes the kilometres per unit; the date decides how they divide into arcseconds per
// unit and kilometres per arcsecond. Both factors are checked separately, since their product does
// not depend on the date.
TEST_F(AnnotatorPageTest, ScaleInfo_GridRadiusSplitByTheDate)
{
    base(blank_base(400, 300));
    page->btn_grid->setChecked(true);
    page->scene->grid->set_params(220.0);
    const double semi = geometry::solar_semidiameter(*page->_calc_instant());
    const auto s = page->_scale_info();
    ASSERT_TRUE(s);
    EXPECT_DOUBLE_EQ(s->arcsec_per_unit, semi / 220.0);
    EXPECT_DOUBLE_EQ(s->km_per_arcsec, 695700.0 / semi);
}

// The text of the data stamp: date and Wolf number are present even when there is nothing to say,
// the other lines appear once their field is filled.
TEST_F(AnnotatorPageTest, Stamp_LinesInBothLanguages)
{
    // Blanks alone count as an empty date and show as `N/A`.
    page->ed_date->setText("   ");
    EXPECT_EQ(page->_stamp_lines(), (QStringList{"FECHA: N/A", "WOLF: W=0 (g:0, f:0)"}));
    page->cb_lang->setCurrentIndex(0);
    EXPECT_EQ(page->_stamp_lines(), (QStringList{"DATA: N/A", "WOLF: W=0 (g:0, f:0)"}));
    page->_set_seeing(4);
    page->ed_obs->setText("  Ana  ");
    page->ed_notes->setPlainText("\n  primera\n\nsegunda  \n");
    // Texts are trimmed at both ends. The notes keep the blank line between their paragraphs,
    // unlike in the log row, and the heading stands before the first line only.
    EXPECT_EQ(page->_stamp_lines(), (QStringList{"DATA: N/A", "OBS: Ana", "SEEING: 4/5 - Molt bo",
                                                 "WOLF: W=0 (g:0, f:0)", "NOTES: primera", "", "segunda"}));
    EXPECT_TRUE(page->seeing_btns[3]->styleSheet().contains("#152a4a"));
    // Choosing the value that is already set clears it, and the button loses its marked look.
    page->_set_seeing(4);
    EXPECT_EQ(page->seeing, 0);
    EXPECT_TRUE(page->seeing_btns[3]->styleSheet().isEmpty());
    // Written past the setter, which the buttons use. A value outside the scale has no name, so
    // the stamp leaves the line out.
    page->seeing = 9;  // only a hand-made file brings this
    EXPECT_FALSE(page->_stamp_lines().join("|").contains("SEEING"));
}

// A small image with every field filled is the hardest case for the stamp: at 320 by 180 pixels
// the scene is 1000 by 562.5 units, and the four lines of notes come on top of all the others.
TEST_F(AnnotatorPageTest, Stamp_EveryFieldFilledStaysInsideASmallImage)
{
    base(blank_base(320, 180));
    ASSERT_NE(page->scene->stamp, nullptr);
    page->ed_obs->setText("Ana Puig");
    page->ed_loc->setText("Observatori de la Serra");
    page->ed_eq->setText("Refractor 102/1000, filtre H-alfa");
    page->ed_pos->setText("41.5 N 2.1 E");
    page->_set_seeing(3);
    page->ed_notes->setPlainText("Núvols prims\nVent fluix\nFilament gran a l'est\nProtuberància al limb");
    const StampItem* s = page->scene->stamp;
    // Built from the item's position and its own width and height, after all the fields have been
    // set.
    const QRectF box(s->pos(), QSizeF(s->w, s->h));
    EXPECT_TRUE(page->scene->img_rect.contains(box)) << box.bottom() << " > " << page->scene->img_rect.bottom();
    const QString all = s->lines.join("|");
    // The stamp must fit by its layout and not by leaving lines out, so one of the fixed lines and
    // the last note are looked for.
    EXPECT_TRUE(all.contains("WOLF")) << all.toStdString();
    EXPECT_TRUE(all.contains("Protuberància al limb"));
}

// The region list, the Wolf label and the editing dialog work on the same annotations: accepting
// the dialog updates the list, and choosing a row selects the box on the image, which is what
// deletion acts on.
TEST_F(AnnotatorPageTest, Regions_ListWolfAndDialog)
{
    base(blank_base(400, 300));
    page->add_region();
    page->add_region();
    Annotation* a = page->scene->annotations[0].get();
    dialogs.exec_result = QDialog::Accepted;
    // Fills in the first text field found in the dialog, the region's name. The hook runs before
    // the dialog reports that it was accepted.
    dialogs.on_exec = [](QDialog& d) { d.findChild<QLineEdit*>()->setText("13664"); };
    page->edit_annotation(a);
    EXPECT_EQ(a->regio, "13664");
    EXPECT_EQ(page->lst->item(0)->text(), "13664  ·  1 sn");
    // Two groups with one spot each: 10 × 2 + 2.
    EXPECT_EQ(page->wolf_lbl->text(), "W = 22    (2 g, 2 f)");
    page->lst->setCurrentRow(1);
    EXPECT_TRUE(page->scene->annotations[1]->box->isSelected());
    EXPECT_TRUE(page->btn_del->isEnabled());
    const int n = entries();
    page->delete_selected();
    EXPECT_EQ(page->scene->annotations.size(), 1u);
    EXPECT_EQ(entries(), n + 1);
    page->delete_selected();  // nothing selected
    // With nothing selected there is no change, and so no entry that an undo would spend itself
    // on.
    EXPECT_EQ(entries(), n + 1);
}

// The centre of a region's box in scene units.
QPointF box_centre(const Annotation* a)
{
    return a->box->mapToScene(a->box->boundingRect().center());
}

QRectF seen_image(const AnnotView& v, const AnnotScene& scene)
{
    // The visible area is mapped from viewport pixels to scene units and cut to the image. The
    // result is empty when the image is scrolled out of view.
    return v.mapToScene(v.viewport()->rect()).boundingRect().intersected(scene.img_rect);
}

// A 400 × 300 view of the page at scale 1, shown; the test sets the scroll.
bool show_unscaled(AnnotView& v, AnnotatorPage& page)
{
    v.resize(400, 300);
    page.set_view(&v);
    // Fitting is switched off before the view is shown, so that the scale set below is the one the
    // test works with.
    v._fit = false;
    v.show();
    if (!wait_until([&] { return v.isVisible(); }))
        return false;
    v.setTransform(QTransform::fromScale(1.0, 1.0));
    return true;
}

// New items go where the user last clicked on the image. Further ones without a new click are
// stepped apart, so that they do not cover each other, and stay within the visible part.
TEST_F(AnnotatorPageTest, NewItems_AtTheClickElseSteppedApartInsideTheVisibleImage)
{
    base(blank_base(800, 600));
    AnnotView v(page->scene);
    ASSERT_TRUE(show_unscaled(v, *page));
    v.centerOn(page->scene->img_rect.center());
    QApplication::processEvents();

    // A click on the image: the next item goes there.
    const QPoint click(120, 90);
    // Sent to the viewport, the widget that receives a view's mouse events. `sendEvent` delivers
    // at once, so the click is complete before the region is added.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(click), v.viewport()->mapToGlobal(QPointF(click)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(v.viewport(), &press);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(click), v.viewport()->mapToGlobal(QPointF(click)),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(v.viewport(), &release);
    page->add_region();
    const QPointF clicked = v.mapToScene(click);
    const QPointF first = box_centre(page->scene->annotations[0].get());
    // At scale 1 a unit is a pixel, so this allows for a pixel or so of rounding.
    EXPECT_NEAR(first.x(), clicked.x(), 1.5);
    EXPECT_NEAR(first.y(), clicked.y(), 1.5);
    // Without a new click each item steps on from the previous one.
    for (int i = 0; i < 4; ++i)
        page->add_region();
    std::vector<QPointF> at;
    for (const auto& a : page->scene->annotations)
        at.push_back(box_centre(a.get()));
    // The five regions must be visible and pairwise apart; comparing neighbours alone would miss a
    // step that leads back onto an earlier item.
    const QRectF seen = seen_image(v, *page->scene);
    for (std::size_t i = 0; i < at.size(); ++i) {
        EXPECT_TRUE(seen.contains(at[i])) << i;
        for (std::size_t j = 0; j < i; ++j)
            EXPECT_GT(QLineF(at[i], at[j]).length(), 10.0) << i << " on " << j;
    }
}

// Placement when the view shows little or nothing of the image. The centre of the image or of the
// view would then be out of sight or off the image.
TEST_F(AnnotatorPageTest, NewItems_ViewScrolledOffTheImage_StayInWhatIsSeen)
{
    base(blank_base(800, 600));
    AnnotView v(page->scene);
    ASSERT_TRUE(show_unscaled(v, *page));
    // Only the bottom-right corner of the image is in view.
    v.centerOn(page->scene->img_rect.bottomRight() + QPointF(120, 90));
    QApplication::processEvents();
    const QRectF seen = seen_image(v, *page->scene);
    // Guards for the setup: some of the image must be visible, but less than half its width.
    // Otherwise a region placed at the image's centre could pass.
    ASSERT_FALSE(seen.isEmpty());
    ASSERT_LT(seen.width(), page->scene->img_rect.width() / 2);
    for (int i = 0; i < 3; ++i)
        page->add_region();
    for (const auto& a : page->scene->annotations)
        EXPECT_TRUE(seen.contains(box_centre(a.get()))) << box_centre(a.get()).x() << "," << box_centre(a.get()).y();

    // No part of the image in view: the item goes onto the image and the
    // view follows it.
    v.setTransform(QTransform::fromScale(4.0, 4.0));
    v.centerOn(page->scene->sceneRect().topLeft());
    QApplication::processEvents();
    // At fourfold scale the view covers about 100 by 75 units, so at the corner of the scene it
    // shows just the margin around the image.
    ASSERT_TRUE(seen_image(v, *page->scene).isEmpty());
    page->add_region();
    const QPointF last = box_centre(page->scene->annotations.back().get());
    EXPECT_TRUE(page->scene->img_rect.contains(last));
    // Read again after the addition, because the view has moved to show the new region.
    EXPECT_TRUE(seen_image(v, *page->scene).contains(last));
}

// Moving the grid while it is adjustable records nothing. Fixing it stores the result as one step,
// so undo returns to the fitted position and redo to the moved and fixed one.
TEST_F(AnnotatorPageTest, FixGrid_RecordsTheMovedGridAsOneStep)
{
    base(disc_base(800, 600, 400, 300, 200));
    page->btn_grid->setChecked(true);
    GridItem* g = page->scene->grid;
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(page->btn_adjust->text(), "Fijar la malla");
    const QPointF fitted = g->pos();
    g->setPos(fitted + QPointF(30, -20));  // dragged while adjusting: no step yet
    const int n = entries();
    page->btn_adjust->click();
    EXPECT_FALSE(page->scene->grid->adjust);
    EXPECT_EQ(page->btn_adjust->text(), "Ajustar");
    EXPECT_EQ(entries(), n + 1);
    // A distance and not an exact match, since the positions are fractional units from the fit.
    const auto near = [](QPointF a, QPointF b) { return std::hypot(a.x() - b.x(), a.y() - b.y()) < 1e-3; };
    page->undo();
    // The grid is read from the scene again, because restoring a state may replace the item that
    // `g` pointed to.
    EXPECT_TRUE(near(page->scene->grid->pos(), fitted));
    page->redo();
    EXPECT_TRUE(near(page->scene->grid->pos(), fitted + QPointF(30, -20)));
    EXPECT_FALSE(page->scene->grid->adjust);
}

// Keys pressed in the view act through the page, so the history and the Wolf label follow. R adds
// a region, but not with Shift; both Delete and Backspace remove the selection.
TEST_F(AnnotatorPageTest, ViewKeys_RAddsAndDeleteRemovesThroughThePage)
{
    AnnotView view(page->scene);
    page->set_view(&view);
    base(blank_base(400, 300));
    // `sendEvent` returns after the key has been handled, so the checks can follow directly and
    // the event can live on the stack.
    auto send = [&](int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QKeyEvent ev(QEvent::KeyPress, key, mods);
        QApplication::sendEvent(&view, &ev);
    };
    const int n = entries();
    send(Qt::Key_R);
    send(Qt::Key_R);
    send(Qt::Key_R, Qt::ShiftModifier);
    ASSERT_EQ(page->scene->annotations.size(), 2u);
    EXPECT_EQ(entries(), n + 2);
    EXPECT_EQ(page->wolf_lbl->text(), "W = 22    (2 g, 2 f)");

    // The region added last is selected. Escape clears that, and the Delete after it has nothing
    // to remove.
    send(Qt::Key_Escape);
    send(Qt::Key_Delete);  // nothing selected: no step
    EXPECT_EQ(page->scene->annotations.size(), 2u);
    EXPECT_EQ(entries(), n + 2);
    page->scene->annotations[0]->box->setSelected(true);
    send(Qt::Key_Delete);
    ASSERT_EQ(page->scene->annotations.size(), 1u);
    page->scene->annotations[0]->box->setSelected(true);
    send(Qt::Key_Backspace);
    EXPECT_TRUE(page->scene->annotations.empty());
    // Two additions and two deletions; the Shift press and the Delete without a selection made no
    // entry.
    EXPECT_EQ(entries(), n + 4);
    EXPECT_EQ(page->wolf_lbl->text(), "W = 0    (0 g, 0 f)");
}

// The measuring tools need a scale, which the grid supplies here as the image has no disc. Each
// button adds one measure as one step, with the area shape taken from the combo box.
TEST_F(AnnotatorPageTest, MeasureButtons_DistanceAndBothAreaShapes)
{
    base(blank_base(400, 300));
    EXPECT_FALSE(page->btn_line->isEnabled());
    page->add_line_measure();  // no scale yet: said, nothing added
    EXPECT_TRUE(page->scene->measures.empty());
    EXPECT_EQ(statuses.back(), "Para medir hace falta la malla, un disco solar entero o una zona con escala.");
    page->btn_grid->setChecked(true);
    ASSERT_TRUE(page->btn_line->isEnabled());
    ASSERT_TRUE(page->btn_area->isEnabled());
    ASSERT_TRUE(page->cb_area->isEnabled());
    // The grid is still adjustable at this point, so the check inside the loop shows that adding a
    // measure fixes it.
    ASSERT_TRUE(page->scene->grid->adjust);

    struct Step {
        QPushButton* button;
        int shape;  // index of cb_area, or -1
        std::string kind;
    } const steps[] = {{page->btn_line, -1, "line"}, {page->btn_area, 0, "ellipse"}, {page->btn_area, 1, "rect"}};
    for (const Step& st : steps) {
        SCOPED_TRACE(st.kind);
        if (st.shape >= 0)
            page->cb_area->setCurrentIndex(st.shape);
        // Taken after the shape is chosen, so the step counted is the button's alone.
        const int n = entries();
        st.button->click();
        EXPECT_EQ(entries(), n + 1);
        ASSERT_FALSE(page->scene->measures.empty());
        MeasureBase* m = page->scene->measures.back();
        EXPECT_EQ(m->to_dict()["kind"].get<std::string>(), st.kind);
        if (auto* a = dynamic_cast<AreaMeasure*>(m)) {
            EXPECT_EQ(a->kind, st.kind);
        }
        EXPECT_FALSE(page->scene->grid->adjust);  // adding fixes the grid
    }
    EXPECT_EQ(page->scene->measures.size(), 3u);
    page->undo();
    // The rectangle came last and is the one undone; the two earlier measures stay in their order.
    ASSERT_EQ(page->scene->measures.size(), 2u);
    EXPECT_EQ(page->scene->measures.back()->to_dict()["kind"].get<std::string>(), "ellipse");
}

// The check boxes for bar and stamp must mirror what is on the scene, also after a refusal or an
// undo, and the Earth discs depend on the grid.
TEST_F(AnnotatorPageTest, ToolsTab_ScaleBarStampAndEarthToggles)
{
    page->chk_scale->setChecked(true);
    // Without an image the box is set back, so it does not claim a bar that does not exist; the
    // user gets one message.
    EXPECT_FALSE(page->chk_scale->isChecked());
    EXPECT_EQ(statuses.size(), 1u);
    page->chk_scale->setChecked(false);
    EXPECT_EQ(statuses.size(), 1u);  // unchecking asks nothing
    EXPECT_EQ(entries(), 0);

    base(blank_base(400, 300));
    EXPECT_TRUE(page->chk_stamp->isChecked());  // a new background shows the stamp
    page->chk_stamp->setChecked(false);
    EXPECT_EQ(page->scene->stamp, nullptr);
    page->cb_scale->setCurrentIndex(1);  // no bar: nothing recorded
    const int n = entries();
    page->chk_scale->setChecked(true);
    ASSERT_NE(page->scene->scalebar, nullptr);
    EXPECT_EQ(page->scene->scalebar->mode, 1);
    page->cb_scale->setCurrentIndex(0);
    // One entry for adding the bar and one for changing its mode.
    EXPECT_EQ(entries(), n + 2);
    page->undo();
    EXPECT_EQ(page->scene->scalebar->mode, 1);
    // The combo box follows the restored bar, and doing so must not be recorded as a new change:
    // undo moves the position and leaves the number of entries as it was.
    EXPECT_EQ(page->cb_scale->currentIndex(), 1);
    EXPECT_EQ(entries(), n + 2);

    const std::size_t said = statuses.size();
    page->add_earth();  // no grid: nothing, silently
    EXPECT_TRUE(page->scene->earths.empty());
    EXPECT_EQ(statuses.size(), said);
    page->btn_grid->setChecked(true);
    page->add_earth();
    EXPECT_EQ(page->scene->earths.size(), 1u);
    page->btn_grid->setChecked(false);  // takes the Earth discs along, one entry
    // Earth discs take their size from the grid's scale and go with it. Because both leave in one
    // entry, a single undo brings the Earth back.
    EXPECT_TRUE(page->scene->earths.empty());
    page->undo();
    EXPECT_EQ(page->scene->earths.size(), 1u);
}

// Fields remembered from earlier use are filled in when a page is built. One particular old text
// for the observatory is treated as if nothing had been stored, even with blanks around it.
TEST_F(AnnotatorPageTest, Settings_RememberedFieldsAndRetiredDefaults)
{
    settings->setValue("annot/observatori", "  XXX - Obs. de Morvane ");
    settings->setValue("annot/observer", " Ana ");
    // A second page is needed, since the fixture's own was built before these values were stored.
    AnnotatorPage p(settings.get(), &dialogs);
    EXPECT_EQ(p.ed_loc->text(), "");
    // Shown as stored, blanks included; trimming takes place when the field is written back.
    EXPECT_EQ(p.ed_obs->text(), " Ana ");
    // Stands for the user leaving the field, the moment at which the name is stored.
    emit p.ed_obs->editingFinished();
    EXPECT_EQ(settings->value("annot/observer").toString(), "Ana");
}

}  // namespace

}  // namespace brennic::annotation::test
