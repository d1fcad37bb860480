/*
 * Checks the controls that prepare stacking: quality profiles, stored choices, the region drawn on
 * the frame, and the names and JSON that describe a planned zone. Window tests build a main window
 * with prepared dialog answers, put grades, a source or a region directly into its work state,
 * then operate controls or emit the view's signal and read back texts and flags. The region is
 * shared by the quality analysis and zone stacking, so two draw buttons and two clear buttons must
 * agree about it. The tag and JSON tests need no window. Stored settings must be written before a
 * window is built, because it reads them while starting.
 */
#include "stack_fixture.h"

#include "mainwindow/stack_params.h"
#include "mainwindow/zone_plan.h"
#include "widgets/collapsible_box.h"
#include "widgets/image_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>

using namespace brennic;
using namespace brennic::testing;
using mainwindow::MainWindow;

namespace {

// The controls as the default profile "Estándar (recomendado)" sets them.
void expect_standard_profile(const MainWindow& win)
{
    // Used both after start-up and after a reset, so the two must lead to the same values.
    // Controls outside this list, such as the zone scale, are not part of what a reset restores.
    EXPECT_EQ(win.quality.stack_preset->currentText(), QStringLiteral("Estándar (recomendado)"));
    EXPECT_EQ(win.quality.ap_cb->currentText(), QStringLiteral("64"));
    EXPECT_EQ(win.quality.shift_sp->value(), 8.0);
    EXPECT_EQ(win.quality.scale_cb->currentText(), QStringLiteral("1x"));
    EXPECT_EQ(win.quality.ref_k_sp->value(), 20);
    EXPECT_TRUE(win.quality.chk_dblref->isChecked());
    EXPECT_TRUE(win.quality.chk_norm->isChecked());
}

struct StackSectionTest : StackFixture {
    // The group is usable once grades exist.
    MainWindow& graded_window()
    {
        MainWindow& win = make_answering();
        // Four equal grades stand in for a finished analysis. They are set directly, so the
        // enabled state has to be refreshed by hand afterwards.
        win.work.quality = std::vector<double>(4, 1.0);
        win._update_stack_enabled();
        return win;
    }
};

TEST_F(StackSectionTest, StartUp_DefaultProfileAndClosedGroups)
{
    MainWindow& win = make_answering();
    expect_standard_profile(win);
    // Checked here and not in the shared helper, which covers the values a reset is tested
    // against.
    EXPECT_TRUE(win.quality.chk_weight->isChecked());
    EXPECT_FALSE(win.quality.adv->isChecked());
    EXPECT_FALSE(win.quality.zone_box->isChecked());
    EXPECT_FALSE(win.quality.stack_box->isEnabled());
    EXPECT_FALSE(win.quality.btn_stack->isEnabled());
    EXPECT_EQ(win.quality.stack_hint->text(),
              QStringLiteral("Analiza primero la calidad de los fotogramas para poder apilar."));
    EXPECT_EQ(win.quality.zone_scale_cb->currentText(), QStringLiteral("2x"));
    EXPECT_EQ(win.quality.after_stack_cb->currentIndex(), 0);
    EXPECT_EQ(win.quality.zone_info->text(),
              QStringLiteral("Aún no hay ninguna zona: pulsa «Dibujar la zona» y arrastra sobre el fotograma."));
    // Building writes no setting.
    EXPECT_FALSE(window_settings().contains(QStringLiteral("zone_scale")));
    EXPECT_FALSE(window_settings().contains(QStringLiteral("after_stack")));
}

TEST_F(StackSectionTest, Profiles_FillTheAdvancedControls)
{
    MainWindow& win = graded_window();
    win.quality.stack_preset->setCurrentText(QStringLiteral("Rápido (solo alineación global)"));
    EXPECT_EQ(win.quality.ap_cb->currentText(), QStringLiteral("Solo global (sin APs)"));
    win.quality.stack_preset->setCurrentText(QStringLiteral("Alta resolución (×2)"));
    EXPECT_EQ(win.quality.ap_cb->currentText(), QStringLiteral("64"));
    EXPECT_EQ(win.quality.scale_cb->currentText(), QStringLiteral("2x"));
    win.quality.stack_preset->setCurrentText(QStringLiteral("Poco contraste o mucho ruido"));
    EXPECT_EQ(win.quality.ap_cb->currentText(), QStringLiteral("96"));
    // This profile enlarges the alignment points from 64 to 96 but leaves the largest shift at 8.
    EXPECT_EQ(win.quality.shift_sp->value(), 8.0);

    // An unknown name changes nothing; reset restores every parameter.
    win.quality._apply_stack_preset(QStringLiteral("Inventado"));
    EXPECT_EQ(win.quality.ap_cb->currentText(), QStringLiteral("96"));
    // The controls are moved away from their defaults so that the reset has something to undo. The
    // zone scale is moved too, because it must survive.
    win.quality.ref_k_sp->setValue(50);
    win.quality.chk_dblref->setChecked(false);
    win.quality.chk_norm->setChecked(false);
    win.quality.shift_sp->setValue(30);
    win.quality.zone_scale_cb->setCurrentText(QStringLiteral("3x"));
    win.quality.btn_stack_reset->click();
    expect_standard_profile(win);
    // The zone scale is a stored choice of its own and not part of a profile, so the reset leaves
    // it at 3x.
    EXPECT_EQ(win.quality.zone_scale_cb->currentText(), QStringLiteral("3x"));
    EXPECT_EQ(win.frame.status_lbl->text(),
              QStringLiteral("Parámetros de apilado restablecidos a los valores por defecto."));
}

// The stored values are variants so that a case can hold a number out of range or a text where a
// number belongs.
struct StoredCase {
    QVariant zone_scale;
    QVariant after_stack;
    const char* shown_scale;
    int shown_after;
};

TEST_F(StackSectionTest, StoredSettings_ReadBackClamped)
{
    // "5x" is not in the list, so the default 2x is shown. Index 7 is limited to the last entry,
    // 3, and -2 to the first, 0. The text "nada" does not convert to a number and ends as 0.
    const StoredCase cases[] = {
        {QStringLiteral("5x"), 7, "2x", 3},
        {QStringLiteral("4x"), -2, "4x", 0},
        {QStringLiteral("1x"), 2, "1x", 2},
        {QStringLiteral("3x"), QStringLiteral("nada"), "3x", 0},
    };
    for (const auto& c : cases) {
        window_settings().setValue(QStringLiteral("zone_scale"), c.zone_scale);
        window_settings().setValue(QStringLiteral("after_stack"), c.after_stack);
        MainWindow& win = make_answering();
        EXPECT_EQ(win.quality.zone_scale_cb->currentText(), QString::fromLatin1(c.shown_scale));
        EXPECT_EQ(win.quality.after_stack_cb->currentIndex(), c.shown_after);
        // Using the controls must write the settings at once, without closing the window. Both new
        // values are valid, so they are stored as chosen.
        win.quality.zone_scale_cb->setCurrentText(QStringLiteral("3x"));
        win.quality.after_stack_cb->setCurrentIndex(1);
        EXPECT_EQ(window_settings().value(QStringLiteral("zone_scale")).toString(), QStringLiteral("3x"));
        EXPECT_EQ(window_settings().value(QStringLiteral("after_stack")).toInt(), 1);
        w.reset();
    }
}

// The inputs of one stack tag and the file name suffix they must give.
struct TagCase {
    int n, ap;
    const char* scale;
    bool zone;
    const char* zone_scale;
    int ref_k;
    bool dr;
    const char* tag;
};

TEST(StackTag, Table)
{
    mainwindow::ZonePlan z;
    // The region is given by two corners, while the tag holds the first corner and the size: 1112
    // - 812 = 300 and 630 - 430 = 200, hence "zona812-430-300x200".
    z.roi = {812, 430, 1112, 630};
    // Ordinary values stay out of the tag: no "_x" for a 1x scale and no "_ref" for 20 reference
    // frames, but "_ref50" for 50. With a zone, its own scale replaces the general one, so "3x"
    // with a zone scale of "2x" gives "_x2", and the scale is written even when it is 1.
    const TagCase cases[] = {
        {200, 64, "1x", false, "2x", 20, true, "_n200_ap64_dr"},
        {1, 0, "1x", false, "2x", 20, false, "_n1_ap0"},
        {100, 64, "2x", false, "2x", 50, true, "_n100_ap64_x2_ref50_dr"},
        {10, 32, "1.5x", false, "2x", 20, false, "_n10_ap32_x1.5"},
        {50, 64, "3x", true, "2x", 20, true, "_n50_ap64_zona812-430-300x200_x2_dr"},
        {50, 64, "1x", true, "1x", 20, false, "_n50_ap64_zona812-430-300x200_x1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mainwindow::stack_tag(c.n, c.ap, QString::fromLatin1(c.scale), c.zone ? &z : nullptr,
                                        QString::fromLatin1(c.zone_scale), c.ref_k, c.dr),
                  QString::fromLatin1(c.tag));
    // The entry without alignment points is a text and not a number, and must be read as 0.
    EXPECT_EQ(mainwindow::ap_of(QStringLiteral("Solo global (sin APs)")), 0);
    EXPECT_EQ(mainwindow::ap_of(QStringLiteral("128")), 128);
    EXPECT_EQ(mainwindow::scale_of(QStringLiteral("1.5x")), 1.5);
}

TEST(ZonePlanJson, RoundTripKeepsNoneApart)
{
    mainwindow::ZonePlan z;
    z.roi = {10, 20, 110, 220};
    z.box = {0, 0, 160, 268};
    z.scale = 3.0;
    z.R_full = 512.25;
    z.disc_frame = geometry::Disc{400.5, 300.0, 512.0};
    const Json j = mainwindow::to_json(z);
    // The exact text is compared, so the key order and the form of the numbers are fixed too: a
    // whole double is written as 3.0, while region corners stay integers.
    EXPECT_EQ(j.dump(), R"({"roi":[10,20,110,220],"box":[0,0,160,268],"scale":3.0,"R_full":512.25,"disc_frame":[400.5,300.0,512.0]})");
    EXPECT_EQ(mainwindow::zone_plan_from_json(j), z);
    // Without a disc the two optional values are missing. They must come back missing and not as
    // zeros, which would describe a real disc of radius 0.
    mainwindow::ZonePlan bare = z;
    bare.R_full.reset();
    bare.disc_frame.reset();
    EXPECT_EQ(mainwindow::zone_plan_from_json(mainwindow::to_json(bare)), bare);
    // A plan that has a region but lacks the other fields is rejected with an exception and not
    // filled with defaults.
    EXPECT_THROW(mainwindow::zone_plan_from_json(Json::parse(R"({"roi":[1,2,3,4]})")), std::invalid_argument);
}

TEST_F(StackSectionTest, DrawButtons_MirrorEachOtherAndDriveTheTool)
{
    MainWindow& win = make_answering();
    // The two buttons stand for one tool. Switching either must move the other and the view's tool
    // flag along with it.
    win.quality.btn_zone_draw->setChecked(true);
    EXPECT_TRUE(win.quality.btn_roi->isChecked());
    EXPECT_TRUE(win.frame.view->roi_tool);
    EXPECT_EQ(win.frame.status_lbl->text(),
              QStringLiteral("Arrastra sobre el fotograma para marcar la zona de análisis."));
    win.quality.btn_roi->setChecked(false);
    EXPECT_FALSE(win.quality.btn_zone_draw->isChecked());
    EXPECT_FALSE(win.frame.view->roi_tool);
}

TEST_F(StackSectionTest, Region_DragClearAndZoneTexts)
{
    MainWindow& win = graded_window();
    win.quality.zone_box->setChecked(true);  // its controls are usable only while it is ticked
    // The signal carries corners, not a size: 400 - 100 = 300 and 250 - 50 = 200. At the zone
    // scale of 2x the final image is 600×400.
    emit win.frame.view->roiChanged(widgets::RegionRect{100, 50, 400, 250});
    ASSERT_TRUE(win.work.roi.has_value());
    EXPECT_EQ(*win.work.roi, (geometry::RegionRect{100, 50, 400, 250}));
    EXPECT_TRUE(win.quality.btn_roi_clear->isEnabled());
    EXPECT_TRUE(win.quality.btn_zone_clear->isEnabled());
    // The group with the analysis options opens by itself, since the new region takes effect only
    // after another analysis.
    EXPECT_TRUE(win.quality.opt_quality->expanded());
    EXPECT_EQ(win.frame.status_lbl->text(),
              QStringLiteral("Zona de análisis: 300×200 px. Vuelve a analizar la calidad para aplicarla."));
    EXPECT_EQ(win.quality.zone_info->text(), QStringLiteral("Zona: 300×200 px  →  imagen final de 600×400 px."));
    win.quality.zone_scale_cb->setCurrentText(QStringLiteral("3x"));
    EXPECT_EQ(win.quality.zone_info->text(), QStringLiteral("Zona: 300×200 px  →  imagen final de 900×600 px."));

    // Both sides, 50 and 40, are below the minimum of 64. The region is still kept and its final
    // size shown, 100×80 at 2x, with the warning added behind it.
    emit win.frame.view->roiChanged(widgets::RegionRect{0, 0, 50, 40});
    win.quality.zone_scale_cb->setCurrentText(QStringLiteral("2x"));
    EXPECT_EQ(
        win.quality.zone_info->text(),
        QStringLiteral("Zona: 50×40 px  →  imagen final de 100×80 px. Demasiado pequeña: como mínimo 64 px de lado."));

    // Too small to draw: no region, the status stays.
    emit win.frame.view->roiChanged(std::nullopt);
    EXPECT_FALSE(win.work.roi.has_value());
    EXPECT_FALSE(win.quality.btn_roi_clear->isEnabled());

    emit win.frame.view->roiChanged(widgets::RegionRect{10, 10, 90, 90});
    // Emitting the signal by hand does not set the view's own rectangle, so it is set here.
    // Clearing must remove both copies, or the frame would go on showing a region the window no
    // longer has.
    win.frame.view->roi = widgets::RegionRect{10, 10, 90, 90};
    win.quality.btn_roi->setChecked(true);
    win.quality.btn_zone_clear->click();
    EXPECT_FALSE(win.work.roi.has_value());
    EXPECT_FALSE(win.frame.view->roi.has_value());
    EXPECT_FALSE(win.quality.btn_roi_clear->isEnabled());
    EXPECT_FALSE(win.quality.btn_zone_clear->isEnabled());
    EXPECT_TRUE(win.quality.btn_roi->isChecked());  // the tool stays as it was

    // While the crop tool draws, the rectangle is not this region.
    win.proc._crop_draw = true;
    // The view uses the same signal for both rectangles, so the window must look at the crop flag
    // before it takes one as its region.
    emit win.frame.view->roiChanged(widgets::RegionRect{0, 0, 100, 100});
    EXPECT_FALSE(win.work.roi.has_value());
    win.proc._crop_draw = false;
}

TEST_F(StackSectionTest, ZoneBox_StartsTheToolOnlyWithASourceAndNoRegion)
{
    MainWindow& win = make_answering();
    // Without a source there is no frame to draw on, so ticking the box must not switch the tool
    // on.
    win.quality.zone_box->setChecked(true);  // no source
    EXPECT_FALSE(win.quality.btn_roi->isChecked());
    win.quality.zone_box->setChecked(false);

    win.work.ser = std::make_shared<FakeSource>(4);
    // The status names the zone to stack here, while the draw button alone speaks of the analysis
    // zone. The text depends on what started the tool.
    win.quality.zone_box->setChecked(true);
    EXPECT_TRUE(win.quality.btn_roi->isChecked());
    EXPECT_TRUE(win.quality.btn_zone_draw->isChecked());
    EXPECT_EQ(win.frame.status_lbl->text(),
              QStringLiteral("Arrastra sobre el fotograma para marcar la zona que quieres apilar."));
    // Nothing was drawn, so unticking the box must also end the drawing mode it started.
    win.quality.zone_box->setChecked(false);
    EXPECT_FALSE(win.quality.btn_roi->isChecked());

    // With a region already present there is nothing to draw, and starting the tool would invite
    // the user to replace it by accident.
    win.work.roi = geometry::RegionRect{0, 0, 80, 80};
    win.quality.zone_box->setChecked(true);
    EXPECT_FALSE(win.quality.btn_roi->isChecked());
    win.quality.zone_box->setChecked(false);
    EXPECT_TRUE(win.work.roi.has_value());  // unticking keeps the region
}

}  // namespace
