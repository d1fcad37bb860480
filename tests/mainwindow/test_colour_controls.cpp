// The Colour tab's palette dialogs, the saved colours and the colour
// neutralisation of the HDR tab.
#include "proc_controls_fixture.h"

#include <functional>
#include "stack_fixture.h"

#include "core/json.h"
#include "processing/colour.h"
#include "processing/sky.h"
#include "widgets/param_slider.h"

#include <opencv2/imgcodecs.hpp>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include <stdexcept>

namespace {

using namespace brennic;
using namespace brennic::testing;
using namespace std::chrono_literals;
using mainwindow::MainWindow;

using ColourTest = ProcControlsTest;

// An orange Sun with limb darkening on a black sky, 8-bit B, G, R.
cv::Mat orange_sun(int size = 320)
{
    cv::Mat img(size, size, CV_8UC3, cv::Scalar(0, 0, 0));
    // The radius is 0.4 of the size, 128 pixels for 320, which leaves black sky on all sides.
    const double c = size / 2.0, r = size * 0.4;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const double d = std::hypot(x - c, y - c) / r;
            if (d >= 1.0)
                continue;
            // l falls from 1 in the centre to 0.35 at the limb. Blue follows its square, so the
            // hue changes with brightness: B, G, R is 40, 160, 255 in the centre and about 5, 56,
            // 89 at the edge.
            const double l = 0.35 + 0.65 * std::sqrt(1.0 - d * d);
            img.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uchar>(40 * l * l),
                                                cv::saturate_cast<uchar>(160 * l), cv::saturate_cast<uchar>(255 * l));
        }
    return img;
}

TEST_F(ColourTest, CustomEntry_DialogEachTimeCancelKeeps)
{
    MainWindow& win = make_window();
    const int custom = palette_index("Color personalizado");
    win.proc.palette_cb->setCurrentIndex(custom);
    // isHidden is asked instead of isVisible, which would be false for a child of a window that is
    // not shown.
    EXPECT_TRUE(!win.proc.btn_color->isHidden());
    // Setting the index by program does not emit activated, which Qt keeps for the user's choice,
    // so it is emitted by hand. The second time the entry is already current and must still open
    // the dialog.
    emit win.proc.palette_cb->activated(custom);
    emit win.proc.palette_cb->activated(custom);
    const auto dialogs = calls("color");
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[0].title, QStringLiteral("Color del Sol"));
    // With no colour prepared the dialog counts as cancelled, and the starting colour and the
    // entry both stay.
    EXPECT_EQ(win.proc.custom_rgb, (std::array<int, 3>{255, 160, 40}));
    EXPECT_EQ(win.proc.palette_cb->currentIndex(), custom);

    // From here the dialog is accepted with this colour.
    answers->colour = QColor(10, 20, 30);
    win.proc.btn_color->click();
    EXPECT_EQ(win.proc.custom_rgb, (std::array<int, 3>{10, 20, 30}));
}

TEST_F(ColourTest, ReferenceEntry_DialogOnlyWithoutPoints)
{
    MainWindow& win = make_window();
    const int ref = palette_index("Desde imagen de referencia");
    win.proc.palette_cb->setCurrentIndex(ref);
    emit win.proc.palette_cb->activated(ref);
    ASSERT_EQ(calls("open").size(), 1u);
    EXPECT_EQ(calls("open")[0].title, QStringLiteral("Imagen de referencia para copiar su color"));
    // Cancelling the file dialog leaves the entry selected even though there are no points yet.
    EXPECT_EQ(win.proc.palette_cb->currentIndex(), ref);
    // With points present, choosing the entry uses them, so the number of file dialogs stays at
    // one. A new image is picked through pick_ref.
    win.proc.ref_pts = processing::PalettePoints{{0.0, {0, 0, 0}}, {1.0, {255, 200, 100}}};
    emit win.proc.palette_cb->activated(ref);
    EXPECT_EQ(calls("open").size(), 1u);
    EXPECT_TRUE(!win.proc.btn_ref->isHidden());
    EXPECT_FALSE(!win.proc.btn_color->isHidden());
}

TEST_F(ColourTest, GreyReference_RefusedPointsKept)
{
    MainWindow& win = make_window();
    QTemporaryDir dir;
    const QString grey = dir.filePath(QStringLiteral("gris.png"));
    // One channel only, so there is no colour to take a palette from.
    ASSERT_TRUE(cv::imwrite(grey.toStdString(), cv::Mat(40, 40, CV_8U, cv::Scalar(90))));
    const processing::PalettePoints old{{0.0, {0, 0, 0}}, {1.0, {1, 2, 3}}};
    win.proc.ref_pts = old;
    answers->open_files.push_back(grey);
    win.proc.pick_ref();
    const auto w = calls("warning");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].title, QStringLiteral("No se ha podido extraer la paleta"));
    EXPECT_EQ(w[0].text, QStringLiteral("Hace falta una imagen en color."));
    // The points are replaced only after a successful extraction.
    EXPECT_EQ(win.proc.ref_pts, old);
    // The folder is remembered although the image was refused, unlike a failed calibration load,
    // which leaves it alone.
    EXPECT_EQ(win._last_dir(), dir.path());
}

TEST_F(ColourTest, SixteenBitReference_SamePointsAsEightBit)
{
    MainWindow& win = make_window();
    install(disc_image(64, 48, 32, 24, 16));
    QTemporaryDir dir;
    const cv::Mat sun = orange_sun();
    cv::Mat sun16;
    // 257 takes 255 to exactly 65535 and repeats each byte in both halves, 200 becoming 51400 or
    // 0xC8C8, so the 16-bit file holds the same colours without rounding.
    sun.convertTo(sun16, CV_16U, 257.0);
    const QString p8 = dir.filePath(QStringLiteral("sol8.png"));
    const QString p16 = dir.filePath(QStringLiteral("sol16.png"));
    ASSERT_TRUE(cv::imwrite(p8.toStdString(), sun));
    ASSERT_TRUE(cv::imwrite(p16.toStdString(), sun16));
    // One file for each pick_ref call, in this order.
    answers->open_files = {p8, p16};
    const int v0 = win.work._params_ver;
    win.proc.pick_ref();
    ASSERT_TRUE(calls("warning").empty()) << calls("warning")[0].text.toStdString();
    ASSERT_TRUE(win.proc.ref_pts);
    const processing::PalettePoints from8 = *win.proc.ref_pts;
    EXPECT_GE(from8.size(), 3u);
    // Picking an image also switches the palette to the reference entry, which nothing here
    // selected beforehand.
    EXPECT_EQ(win.proc.palette_cb->currentText(), QStringLiteral("Desde imagen de referencia"));
    EXPECT_EQ(win.frame.status_lbl->text(),
              QStringLiteral("Paleta extraída de sol8.png. Puedes guardarla en «Colores guardados»."));
    EXPECT_GT(win.work._params_ver, v0);
    win.proc.pick_ref();
    ASSERT_TRUE(win.proc.ref_pts);
    // Equality is exact: the bit depth of the file must not shift a single point.
    EXPECT_EQ(*win.proc.ref_pts, from8);
}

TEST_F(ColourTest, ResetColour_OneRequestEverythingBack)
{
    MainWindow& win = make_window();
    install(disc_image(64, 48, 32, 24, 16));
    win.proc.palette_cb->setCurrentIndex(palette_index("Color personalizado"));
    win.proc.custom_rgb = {1, 2, 3};
    win.proc.ref_pts = processing::PalettePoints{{0.0, {0, 0, 0}}};
    win.proc.sliders.get("sat")->set_silent(40);
    win.proc.sliders.get("contrast")->set_silent(20);
    // Read after the preparations, so only the reset itself is counted.
    const int v0 = win.work._params_ver;
    win.proc.reset_color();
    // Several controls change, but they must end in a single request and not in one for each of
    // them.
    EXPECT_EQ(win.work._params_ver, v0 + 1);
    EXPECT_EQ(win.proc.palette_cb->currentIndex(), 0);
    EXPECT_EQ(win.proc.custom_rgb, (std::array<int, 3>{255, 160, 40}));
    EXPECT_FALSE(win.proc.ref_pts);
    EXPECT_EQ(win.proc.sliders.get("sat")->value(), 0.0);
    // Contrast is no part of the colour, so the reset leaves it as it was.
    EXPECT_EQ(win.proc.sliders.get("contrast")->value(), 20.0);
    EXPECT_FALSE(!win.proc.btn_color->isHidden());
}

// ---- saved colours ----

QString stored()
{
    // The raw text from the settings, so tests can check exactly what was written and not just
    // what it parses to.
    return window_settings().value("color_presets").toString();
}

TEST_F(ColourTest, Save_TrimmedNameExactStoredText)
{
    MainWindow& win = make_window();
    win.proc.palette_cb->setCurrentIndex(palette_index("Hα rojo"));
    win.proc.sliders.get("vib")->set_silent(-25);
    // Set without notice, as the tests only need the value to be there when the colour is saved.
    win.proc.sliders.get("gain_r")->set_silent(1.35);
    answers->texts.push_back(QStringLiteral("  Hα  "));
    win.proc.color_preset_save();
    EXPECT_EQ(stored(), QStringLiteral("{\"H\\u03b1\": {\"palette\": \"H\\u03b1 rojo\", \"custom_rgb\": [255, 160, 40], "
                                       "\"ref_pts\": null, \"vib\": -25.0, \"sat\": 0.0, \"gain_r\": 1.35, "
                                       "\"gain_g\": 1.0, \"gain_b\": 1.0}}"));
    EXPECT_EQ(win.proc.color_preset_cb->currentText(), QStringLiteral("Hα"));
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("Color «Hα» guardado."));

    // Nothing is left of this name after trimming, so nothing is saved: the box still holds its
    // placeholder and the one colour, and no question is asked.
    answers->texts.push_back(QStringLiteral("   "));
    win.proc.color_preset_save();
    EXPECT_EQ(calls("question").size(), 0u);
    EXPECT_EQ(win.proc.color_preset_cb->count(), 2);
}

TEST_F(ColourTest, SaveOverExisting_NoKeepsTextYesKeepsPlace)
{
    MainWindow& win = make_window();
    // The texts are used up in order, so the first save is called A and the second B.
    answers->texts = {QStringLiteral("A"), QStringLiteral("B")};
    win.proc.color_preset_save();
    win.proc.color_preset_save();
    const QString two = stored();
    win.proc.sliders.get("sat")->set_silent(50);
    answers->texts.push_back(QStringLiteral("A"));
    // No answer is prepared for the question, which counts as a no, and the stored text must not
    // change by a character.
    win.proc.color_preset_save();
    ASSERT_EQ(calls("question").size(), 1u);
    EXPECT_EQ(calls("question")[0].title, QStringLiteral("Sobrescribir"));
    EXPECT_EQ(calls("question")[0].text, QStringLiteral("Ya existe «A». ¿Quieres sustituirlo?"));
    EXPECT_EQ(stored(), two);
    answers->texts.push_back(QStringLiteral("A"));
    answers->questions.push_back(QMessageBox::Yes);
    win.proc.color_preset_save();
    const Json j = parse_json(stored().toStdString());
    ASSERT_EQ(j.size(), 2u);
    // The replaced colour keeps its place ahead of B; it is not removed and added again at the
    // end.
    EXPECT_EQ(j.begin().key(), "A");
    EXPECT_EQ(j["A"]["sat"].get<double>(), 50.0);
}

TEST_F(ColourTest, SavedColourBox_FollowsTheState)
{
    MainWindow& win = make_window();
    QComboBox* cb = win.proc.color_preset_cb;
    win.proc.palette_cb->setCurrentIndex(palette_index("Hα rojo"));
    win.proc.sliders.get("sat")->set_silent(20);
    answers->texts.push_back(QStringLiteral("Rojo"));
    win.proc.color_preset_save();
    ASSERT_EQ(cb->currentText(), QStringLiteral("Rojo"));
    // Each change by hand takes the box back to its placeholder; choosing
    // the colour again shows it again.
    const std::function<void()> changes[] = {
        [&] { win.proc.palette_cb->setCurrentIndex(palette_index("Ninguna (escala de grises)")); },
        [&] { win.proc.sliders.get("sat")->sl->setValue(win.proc.sliders.get("sat")->sl->value() + 5); },
        [&] { win.proc.sliders.get("gain_b")->sl->setValue(win.proc.sliders.get("gain_b")->sl->value() - 3); },
    };
    // Each round starts by choosing the saved colour again, so the change under test is the only
    // departure from it.
    for (const auto& change : changes) {
        cb->setCurrentIndex(1);
        // Called directly because setCurrentIndex does not emit activated.
        win.proc._color_preset_chosen(1);
        EXPECT_EQ(cb->currentIndex(), 1);
        change();
        EXPECT_EQ(cb->currentIndex(), 0);
        EXPECT_EQ(cb->currentText(), QStringLiteral("Colores guardados…"));
    }
    // A change to the same values is no change.
    cb->setCurrentIndex(1);
    win.proc._color_preset_chosen(1);
    // Qt emits no valueChanged when a slider is set to the value it already has, so the box has no
    // reason to leave the colour.
    win.proc.sliders.get("vib")->sl->setValue(win.proc.sliders.get("vib")->sl->value());
    EXPECT_EQ(cb->currentIndex(), 1);
}

TEST_F(ColourTest, Names_InCodePointOrder)
{
    // Written before the window is made, since the box is filled while the window is built. The
    // stored order differs from the one expected.
    window_settings().setValue("color_presets", QStringLiteral("{\"beta\": {}, \"Ñu\": {}, \"Alfa\": {}}"));
    MainWindow& win = make_window();
    QComboBox* cb = win.proc.color_preset_cb;
    // The placeholder and three names.
    ASSERT_EQ(cb->count(), 4);
    EXPECT_EQ(cb->itemText(0), QStringLiteral("Colores guardados…"));
    EXPECT_EQ(cb->itemText(1), QStringLiteral("Alfa"));
    EXPECT_EQ(cb->itemText(2), QStringLiteral("beta"));
    EXPECT_EQ(cb->itemText(3), QStringLiteral("Ñu"));
    // A name that is not among the colours falls back to the placeholder.
    win.proc._color_presets_refresh(QStringLiteral("gamma"));
    EXPECT_EQ(cb->currentIndex(), 0);
}

TEST_F(ColourTest, BrokenOrNonObjectText_NoSavedColours)
{
    // Unfinished JSON, an array, a number and an empty object: each gives a box with only its
    // placeholder.
    for (const char* text : {"{roto", "[1, 2]", "7", "{}"}) {
        window_settings().setValue("color_presets", QString::fromLatin1(text));
        MainWindow& win = make_window();
        EXPECT_EQ(win.proc.color_preset_cb->count(), 1) << text;
        EXPECT_TRUE(win.proc._color_presets().empty()) << text;
        // Reading must not write: text that cannot be used stays in the settings as it was.
        EXPECT_EQ(stored(), QString::fromLatin1(text));
    }
}

TEST_F(ColourTest, HandEditedEntries_BadMembersSkippedRestApplied)
{
    // malo is no object at all. In raro the palette is a number, the colour has two parts, vib is
    // text, gain_r lies outside its range and the point's colour is too short; only sat and gain_b
    // can be used. bueno is sound but has no slider values.
    window_settings().setValue(
        "color_presets",
        QStringLiteral("{\"malo\": 3, \"raro\": {\"palette\": 5, \"custom_rgb\": [1, 2], \"vib\": \"x\", "
                       "\"sat\": 30.0, \"gain_r\": 99.0, \"gain_b\": 1.5, \"ref_pts\": [[0.5, [1, 2]]]}, "
                       "\"bueno\": {\"palette\": \"Inferno\", \"custom_rgb\": [9, 8, 7], "
                       "\"ref_pts\": [[0.0, [0, 0, 0]], [1.0, [250, 200, 100]]]}}"));
    MainWindow& win = make_window();
    install(disc_image(64, 48, 32, 24, 16));
    win.proc.sliders.get("vib")->set_silent(10);
    win.proc.ref_pts = processing::PalettePoints{{0.0, {0, 0, 0}}};
    QComboBox* cb = win.proc.color_preset_cb;
    int v0 = win.work._params_ver;
    emit cb->activated(cb->findText(QStringLiteral("malo")));
    // An entry that is not an object changes nothing and asks for no new image.
    EXPECT_EQ(win.work._params_ver, v0);
    EXPECT_EQ(win.proc.sliders.get("vib")->value(), 10.0);

    emit cb->activated(cb->findText(QStringLiteral("raro")));
    EXPECT_EQ(win.work._params_ver, v0 + 1);
    EXPECT_EQ(win.proc.sliders.get("vib")->value(), 10.0);
    EXPECT_EQ(win.proc.sliders.get("sat")->value(), 30.0);
    // The 99 is skipped, not clamped, so the gain stays at 1 and does not jump to the end of the
    // slider.
    EXPECT_EQ(win.proc.sliders.get("gain_r")->value(), 1.0);
    EXPECT_EQ(win.proc.sliders.get("gain_b")->value(), 1.5);
    EXPECT_EQ(win.proc.custom_rgb, (std::array<int, 3>{255, 160, 40}));
    EXPECT_EQ(win.proc.palette_cb->currentIndex(), 0);
    // Points are the exception to keeping what was there: unusable ones clear those from before.
    EXPECT_FALSE(win.proc.ref_pts);

    // Taken again, so the one request of this choice is counted apart from the one before.
    v0 = win.work._params_ver;
    emit cb->activated(cb->findText(QStringLiteral("bueno")));
    EXPECT_EQ(win.work._params_ver, v0 + 1);
    EXPECT_EQ(win.proc.palette_cb->currentText(), QStringLiteral("Inferno"));
    EXPECT_EQ(win.proc.custom_rgb, (std::array<int, 3>{9, 8, 7}));
    ASSERT_TRUE(win.proc.ref_pts);
    EXPECT_EQ(win.proc.ref_pts->size(), 2u);
}

TEST_F(ColourTest, PresetWithoutPoints_ClearsThem)
{
    MainWindow& win = make_window();
    answers->texts.push_back(QStringLiteral("liso"));
    win.proc.color_preset_save();
    // Points set after saving, so they are not in the colour, which was stored with null for them.
    win.proc.ref_pts = processing::PalettePoints{{0.0, {0, 0, 0}}, {1.0, {9, 9, 9}}};
    emit win.proc.color_preset_cb->activated(1);
    EXPECT_FALSE(win.proc.ref_pts);
}

TEST_F(ColourTest, Delete_AsksThenRemoves)
{
    MainWindow& win = make_window();
    answers->texts = {QStringLiteral("uno"), QStringLiteral("dos")};
    win.proc.color_preset_save();
    win.proc.color_preset_save();
    win.proc.color_preset_cb->setCurrentIndex(0);
    win.proc.color_preset_delete();
    // The placeholder is selected, so there is nothing to delete and no question comes up.
    EXPECT_TRUE(calls("question").empty());
    win.proc.color_preset_cb->setCurrentIndex(win.proc.color_preset_cb->findText(QStringLiteral("uno")));
    answers->questions.push_back(QMessageBox::Yes);
    win.proc.color_preset_delete();
    ASSERT_EQ(calls("question").size(), 1u);
    EXPECT_EQ(calls("question")[0].text, QStringLiteral("¿Quieres eliminar el color «uno»?"));
    // The first eight characters are enough to show that uno, saved first, is gone and dos now
    // leads.
    EXPECT_EQ(stored().left(8), QStringLiteral("{\"dos\": "));
    EXPECT_EQ(win.proc.color_preset_cb->currentIndex(), 0);
    EXPECT_EQ(win.proc.color_preset_cb->count(), 2);
}

// ---- neutralisation ----

TEST_F(ColourTest, Neutralise_NoStackOrGrey_StatusOnly)
{
    MainWindow& win = make_window();
    win.proc.palette_cb->setCurrentIndex(palette_index("Hα naranja"));
    // Both refusals happen before a control is touched, which is why the palette and hdr_bg are
    // checked at the end.
    win.proc._hdr_neutralize();
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("Primero hace falta un apilado o una imagen."));
    install(disc_image(64, 48, 32, 24, 16));
    win.proc._hdr_neutralize();
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("La imagen es monocroma: no hay color que neutralizar."));
    EXPECT_EQ(win.proc.sliders.get("hdr_bg")->value(), 0.0);
    EXPECT_EQ(win.proc.palette_cb->currentIndex(), palette_index("Hα naranja"));
}

TEST_F(ColourTest, Neutralise_GainsOnSlidersAndStatus)
{
    MainWindow& win = make_window();
    // Channels in the ratio B 0.40 : G 0.50 : R 0.60 over a ramp of levels.
    cv::Mat t(60, 80, CV_32F);
    // A ramp from 0.3 up to nearly 1. The ratio of the channels is the same at each level, so the
    // gains do not depend on which pixels are measured.
    for (int y = 0; y < t.rows; ++y)
        for (int x = 0; x < t.cols; ++x)
            t.at<float>(y, x) = 0.3f + 0.7f * float(y * t.cols + x) / float(t.total());
    cv::Mat st;
    cv::merge(std::vector<cv::Mat>{t * 0.4, t * 0.5, t * 0.6}, st);
    install(st);
    std::vector<double> amounts;
    // Replaces the analysis with one that skips the sky, and records the amount it is given.
    // amounts is held by reference and must outlive the calls.
    win.proc.neutral_job = [&amounts](const cv::Mat& img, double amount) {
        amounts.push_back(amount);
        return processing::neutral_gains(img);
    };
    win.proc.palette_cb->setCurrentIndex(palette_index("Hα naranja"));
    const int v0 = win.work._params_ver;
    win.proc._hdr_neutralize();
    EXPECT_EQ(win.work._params_ver, v0 + 1);
    // Green is the measure: 0.50/0.40 is 1.25 for blue and 0.50/0.60 is 0.833 for red, which the
    // slider holds as 0.83.
    EXPECT_EQ(win.proc.sliders.get("gain_b")->value(), 1.25);
    EXPECT_EQ(win.proc.sliders.get("gain_g")->value(), 1.0);
    EXPECT_EQ(win.proc.sliders.get("gain_r")->value(), 0.83);
    EXPECT_EQ(win.frame.status_lbl->text(),
              QStringLiteral("Color neutralizado: balances R 0.83 · V 1.00 · A 1.25, fondo del cielo quitado."));
    // The palette goes back to its first entry, so the neutral result is not coloured over again.
    EXPECT_EQ(win.proc.palette_cb->currentIndex(), 0);
    // It stood at 0, so the sky removal is switched fully on.
    EXPECT_EQ(win.proc.sliders.get("hdr_bg")->value(), 100.0);
    // A setting above 0 is respected: it stays at 35 and reaches the job as 0.35, whereas the
    // first call passed 1.0.
    win.proc.sliders.get("hdr_bg")->set_silent(35);
    win.proc._hdr_neutralize();
    EXPECT_EQ(win.proc.sliders.get("hdr_bg")->value(), 35.0);
    EXPECT_EQ(amounts, (std::vector<double>{1.0, 0.35}));
}

TEST_F(ColourTest, NeutraliseButton_RealAnalysisRemovesTheSkyFirst)
{
    MainWindow& win = make_window();
    // A limb-darkened disc in the ratio B 0.40 : G 0.50 : R 0.60 over a sky
    // that is bluer than the disc: only with the sky gone is the ratio plain.
    const int size = 200;
    cv::Mat t(size, size, CV_32F, cv::Scalar(0));
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const double d = std::hypot(x - 100.0, y - 100.0) / 70.0;
            if (d < 1.0)
                t.at<float>(y, x) = static_cast<float>(0.4 + 0.6 * std::sqrt(1.0 - d * d));
        }
    // The offsets 0.08, 0.05 and 0.02 are the sky. It also lies over the disc and shifts the ratio
    // there.
    cv::Mat st;
    cv::merge(std::vector<cv::Mat>{t * 0.4 + 0.08, t * 0.5 + 0.05, t * 0.6 + 0.02}, st);
    install(st);
    // With no replacement set, the click below runs the real analysis.
    ASSERT_FALSE(win.proc.neutral_job);
    const std::array<double, 3> want = processing::neutral_gains(processing::subtract_sky(st, 1.0));
    // The gains with the sky left in, kept to show further down that removing it makes a
    // difference.
    const std::array<double, 3> raw = processing::neutral_gains(st);
    const int v0 = win.work._params_ver;
    button(QStringLiteral("Neutralizar el color"))->click();
    EXPECT_TRUE(calls("critical").empty());
    EXPECT_EQ(win.work._params_ver, v0 + 1);
    EXPECT_EQ(win.proc.sliders.get("hdr_bg")->value(), 100.0);
    // In the order B, G, R, matching the indices of the gains in want.
    const char* keys[] = {"gain_b", "gain_g", "gain_r"};
    for (int c = 0; c < 3; ++c) {
        widgets::ParamSlider* s = win.proc.sliders.get(keys[c]);
        // The slider holds only whole steps, so the wanted gain is taken to its nearest position
        // and back before the exact comparison.
        EXPECT_EQ(s->value(), s->position(want[c]) / s->scale) << keys[c];
    }
    EXPECT_NEAR(win.proc.sliders.get("gain_b")->value(), 1.25, 0.03);
    EXPECT_NEAR(win.proc.sliders.get("gain_g")->value(), 1.0, 0.03);
    EXPECT_NEAR(win.proc.sliders.get("gain_r")->value(), 0.83, 0.03);
    // Without this the test could pass even if the sky were never removed.
    EXPECT_GT(std::abs(raw[0] - want[0]), 0.05) << "the sky must matter here";
    EXPECT_TRUE(win.frame.status_lbl->text().startsWith(QStringLiteral("Color neutralizado: balances R ")));
}

TEST_F(ColourTest, Neutralise_JobFailure_BoxAndOneRequest)
{
    MainWindow& win = make_window();
    cv::Mat st(40, 40, CV_32FC3, cv::Scalar(0.2, 0.3, 0.4));
    install(st);
    // Throws in place of the analysis, to follow the failure through to the message box.
    win.proc.neutral_job = [](const cv::Mat&, double) -> std::array<double, 3> {
        throw std::runtime_error("sin cielo");
    };
    win.proc.sliders.get("gain_r")->set_silent(1.4);
    const int v0 = win.work._params_ver;
    button(QStringLiteral("Neutralizar el color"))->click();
    const auto boxes = calls("critical");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("Error"));
    // The sky removal is switched on before the analysis runs and stays on after the failure, so
    // one request is still due.
    EXPECT_EQ(win.work._params_ver, v0 + 1);
    EXPECT_EQ(win.proc.sliders.get("hdr_bg")->value(), 100.0);
    // No gains came back, so the slider keeps the user's value.
    EXPECT_EQ(win.proc.sliders.get("gain_r")->value(), 1.4);
    // The window must be usable again after a failure and not stay locked.
    EXPECT_TRUE(win.isEnabled());
}

}  // namespace
