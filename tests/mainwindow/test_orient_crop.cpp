// Orientation and crop of the output: the controls, the settings they
// write, the output size, the "before" image and the drawing of a crop.
#include "proc_controls_fixture.h"
#include "stack_fixture.h"

#include "geometry/crop.h"
#include "widgets/collapsible_box.h"
#include "widgets/helpers.h"
#include "widgets/image_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <map>
#include <vector>

namespace {

using namespace brennic;
using namespace brennic::testing;
using namespace std::chrono_literals;
using mainwindow::MainWindow;

using OrientCropTest = ProcControlsTest;

// The ↺ button adds one to _orient.k and the ↻ button takes one away, both wrapping within 0 to 3.
// Four ↺ clicks therefore end at 0, and one ↻ click from 0 gives 3 instead of -1. A mirror button
// toggles its own flag, so a second click undoes the first.
TEST_F(OrientCropTest, Buttons_TurnAndMirrorOncePerClick)
{
    MainWindow& win = make_window();
    for (int i = 0; i < 4; ++i)
        button(QStringLiteral("↺ 90°"))->click();
    EXPECT_EQ(win.work._orient.k, 0);
    button(QStringLiteral("↻ 90°"))->click();
    EXPECT_EQ(win.work._orient.k, 3);
    // Read back through the settings, not the window, because a click must also store the new
    // value straight away.
    EXPECT_EQ(window_settings().value("orient/k").toInt(), 3);
    button(QStringLiteral("↺ 90°"))->click();
    EXPECT_EQ(win.work._orient.k, 0);
    button(QStringLiteral("⇋ Espejo H"))->click();
    EXPECT_TRUE(win.work._orient.fx);
    button(QStringLiteral("⇋ Espejo H"))->click();
    EXPECT_FALSE(win.work._orient.fx);
    EXPECT_FALSE(window_settings().value("orient/fx").toBool());
    button(QStringLiteral("⇅ Espejo V"))->click();
    EXPECT_TRUE(win.work._orient.fy);
}

// A reset changes up to four values but must count as one change. If putting the spin box back to
// zero also ran its own handler, _params_ver would rise more than once and the preview would be
// asked for again.
TEST_F(OrientCropTest, Reset_OneRequestSpinAtZeroFourKeys)
{
    MainWindow& win = make_window();
    install(disc_image(64, 48, 32, 24, 16));
    win.proc.sp_orient_angle->setValue(12.5);
    win.proc._orient_rot(1);
    win.proc._orient_flip("fy");
    // Taken after the three changes above, since those may raise the version themselves; only the
    // step made by the reset is measured.
    const int before = win.work._params_ver;
    win.proc._orient_reset();
    EXPECT_EQ(win.work._params_ver, before + 1);
    EXPECT_EQ(win.proc.sp_orient_angle->value(), 0.0);
    QSettings s = window_settings();
    EXPECT_EQ(s.value("orient/k").toInt(), 0);
    EXPECT_FALSE(s.value("orient/fx").toBool());
    EXPECT_FALSE(s.value("orient/fy").toBool());
    EXPECT_EQ(s.value("orient/angle").toDouble(), 0.0);
}

// The angle range is closed into a circle: one step up from 180 lands on -180, and the next gives
// -179.5. The window keeps -180 as it is and does not fold it back to 180, so control and state
// agree.
TEST_F(OrientCropTest, AngleSpin_StepsOfHalfWrapAt180)
{
    MainWindow& win = make_window();
    QDoubleSpinBox* sp = win.proc.sp_orient_angle;
    sp->setValue(180.0);
    sp->stepBy(1);
    EXPECT_EQ(sp->value(), -180.0);
    EXPECT_EQ(win.work._orient.angle, -180.0);
    sp->stepBy(1);
    EXPECT_EQ(sp->value(), -179.5);
    // The half-degree step limits only stepping. A value set directly is rounded to one decimal,
    // so 1.26 becomes 1.3 and not 1.5.
    sp->setValue(1.26);
    EXPECT_DOUBLE_EQ(sp->value(), 1.3);
}

// Filling the controls from stored settings must not look like a user edit. A handler that ran
// during the build would raise _params_ver or write keys that were never stored.
TEST_F(OrientCropTest, PageBuild_RestoresStateRunsNoHandler)
{
    {
        // The inner block destroys this QSettings before the window is built, which writes pending
        // changes out for the window to read.
        QSettings s = window_settings();
        s.setValue("orient/k", 1);
        s.setValue("crop/mode", "disc");
        s.setValue("crop/margin", 25.0);
    }
    MainWindow& win = make_window();
    EXPECT_EQ(win.work._params_ver, 0);
    // Neither key was stored above, so finding one here would mean that a handler had saved its
    // defaults while the page was being built.
    EXPECT_FALSE(window_settings().contains("orient/angle"));
    EXPECT_FALSE(window_settings().contains("crop/rect"));
    EXPECT_EQ(win.proc.cb_crop->currentIndex(), 1);
    EXPECT_EQ(win.proc.sp_crop_margin->value(), 25.0);
    EXPECT_TRUE(win.proc.sp_crop_margin->isEnabled());
    EXPECT_FALSE(win.proc.btn_crop_draw->isEnabled());
    // isHidden reports the widget's own hidden flag, so the check does not depend on whether the
    // window is on screen.
    EXPECT_TRUE(win.proc.lbl_crop->isHidden());
    EXPECT_EQ(win.proc.sp_orient_angle->suffix(), QStringLiteral(" °"));
}

// A box starts open only when its stored values differ from the neutral ones. Keys that are
// present but hold 0, false or none leave both boxes closed. Several rows store text such as
// "true" or "-2.5", since settings read from a text file come back as strings and must convert the
// same way.
TEST_F(OrientCropTest, StoredSettings_DecideWhichBoxesStartOpen)
{
    struct Case {
        std::vector<std::pair<const char*, QVariant>> stored;
        bool orient_open, crop_open;
        double angle;
        int crop_index;
        double margin;
    } const cases[] = {
        {{}, false, false, 0.0, 0, 15.0},
        {{{"orient/k", 3}}, true, false, 0.0, 0, 15.0},
        {{{"orient/fx", "true"}}, true, false, 0.0, 0, 15.0},
        {{{"orient/fy", "true"}}, true, false, 0.0, 0, 15.0},
        {{{"orient/angle", "-2.5"}}, true, false, -2.5, 0, 15.0},
        {{{"orient/k", 0}, {"orient/fx", "false"}, {"orient/fy", "false"}, {"orient/angle", "0"}, {"crop/mode", "none"}},
         false, false, 0.0, 0, 15.0},
        {{{"crop/mode", "disc"}, {"crop/margin", "40"}}, false, true, 0.0, 1, 40.0},
        {{{"crop/mode", "manual"}, {"crop/rect", "0.1,0.2,0.6,0.7"}}, false, true, 0.0, 2, 15.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.empty() ? std::string("nothing stored") : std::string(c.stored[0].first));
        // Without this, keys from the previous row would remain and could open a box that the
        // current row expects closed.
        window_settings().clear();
        {
            QSettings s = window_settings();
            for (const auto& [key, v] : c.stored)
                s.setValue(QLatin1String(key), v);
        }
        MainWindow& win = make_window();
        // The boxes are looked up by their visible title, so a changed title shows up in the
        // assertion below.
        std::map<QString, widgets::CollapsibleBox*> boxes;
        for (auto* b : win.findChildren<widgets::CollapsibleBox*>())
            boxes[b->_title] = b;
        // This has to stop the test on a missing title: operator[] on the map would otherwise
        // insert a null pointer, and the calls to expanded() below would go through it.
        for (const char* t : {"Orientación de la imagen", "Recorte", "Dos apilados: disco + protuberancias",
                              "Alineación de la capa (ajuste fino)"})
            ASSERT_TRUE(boxes.count(QString::fromUtf8(t))) << t;
        EXPECT_EQ(boxes[QStringLiteral("Orientación de la imagen")]->expanded(), c.orient_open);
        EXPECT_EQ(boxes[QStringLiteral("Recorte")]->expanded(), c.crop_open);
        EXPECT_EQ(win.proc.sp_orient_angle->value(), c.angle);
        EXPECT_EQ(win.proc.cb_crop->currentIndex(), c.crop_index);
        EXPECT_EQ(win.proc.sp_crop_margin->value(), c.margin);
        // Index 1 is the disc crop, which uses the margin; index 2 is the manual crop, which uses
        // the draw button. Index 0 enables neither.
        EXPECT_EQ(win.proc.sp_crop_margin->isEnabled(), c.crop_index == 1);
        EXPECT_EQ(win.proc.btn_crop_draw->isEnabled(), c.crop_index == 2);
        // The prominence boxes start closed and empty whatever is stored.
        EXPECT_FALSE(win.proc.prom_layer_box->expanded());
        EXPECT_FALSE(boxes[QStringLiteral("Alineación de la capa (ajuste fino)")]->expanded());
        EXPECT_FALSE(win.proc.chk_prom->isEnabled());
        EXPECT_FALSE(win.proc.chk_prom->isChecked());
        EXPECT_FALSE(win.proc.chk_prom_only->isChecked());
        EXPECT_EQ(win.proc.lbl_prom->text(), QStringLiteral("Sin capa de protuberancias."));
        EXPECT_EQ(win.proc.sp_pdx->value(), 0.0);
        EXPECT_EQ(win.proc.sp_pdy->value(), 0.0);
        EXPECT_EQ(win.proc.sp_psc->value(), 100.0);
        EXPECT_EQ(win.work._params_ver, 0);
        w.reset();
    }
}

TEST_F(OrientCropTest, CropControls_OnlyTheModesControlsEnabled)
{
    MainWindow& win = make_window();
    // The last row returns to index 1 after index 2, so the change from manual back to disc is
    // covered as well as the steps upward.
    const struct {
        int index;
        bool margin, draw;
    } rows[] = {{0, false, false}, {1, true, false}, {2, false, true}, {1, true, false}};
    for (const auto& r : rows) {
        win.proc.cb_crop->setCurrentIndex(r.index);
        EXPECT_EQ(win.proc.sp_crop_margin->isEnabled(), r.margin) << r.index;
        EXPECT_EQ(win.proc.btn_crop_draw->isEnabled(), r.draw) << r.index;
    }
}

// In "before" mode a turn must reach the view and the label at once, with no wait for a preview.
// Half of 64 × 48 is 32 × 24; after a quarter turn the whole picture is 48 × 64 and its half 24 ×
// 32.
TEST_F(OrientCropTest, TurnInBefore_RefreshesViewAndLabel)
{
    MainWindow& win = make_window();
    install(disc_image(64, 48, 32, 24, 16));
    win.proc.cb_crop->setCurrentIndex(2);
    win.work._crop.rect = std::array<double, 4>{0.0, 0.0, 0.5, 0.5};
    // The rectangle was written straight into the state, which tells nobody, so the handler is
    // called by hand to make the window take it up.
    win.proc._crop_changed();
    win.set_mode(QStringLiteral("before"));
    EXPECT_EQ(win.frame.view->main.size(), QSize(32, 24));
    EXPECT_EQ(win.proc.lbl_crop->text(), QStringLiteral("Recorte: 32 × 24 px (de 64 × 48)."));
    win.proc._orient_rot(1);
    EXPECT_EQ(win.frame.view->main.size(), QSize(24, 32));
    EXPECT_EQ(win.proc.lbl_crop->text(), QStringLiteral("Recorte: 24 × 32 px (de 48 × 64)."));
}

// Turning the picture outdates the processed result, but "after" and "compare" keep showing it
// until a new one arrives. Only "before" switches at once, since its image is made without the
// pipeline.
TEST_F(OrientCropTest, TurnInAfter_LastResultStaysUntilTheNextPreview)
{
    MainWindow& win = make_window();
    install(cv::Mat(48, 64, CV_32F, cv::Scalar(0.3)));
    ASSERT_EQ(win.frame._proc_qimg.size(), QSize(64, 48));
    const QImage result = win.frame._proc_qimg;
    // The checks below tell the two images apart by content, so they would prove nothing if both
    // were equal.
    ASSERT_NE(result, win.frame._raw_qimg);
    for (const char* mode : {"after", "compare", "before"}) {
        SCOPED_TRACE(mode);
        win.set_mode(QString::fromLatin1(mode));
        // Holding the pipeline keeps the new preview from arriving, which fixes the moment between
        // request and result so it can be inspected.
        pipe->hold();
        win.proc._orient_rot(1);
        const bool before = std::string(mode) == "before";
        EXPECT_EQ(win.frame.view->main, before ? win.frame._raw_qimg : result);
        EXPECT_EQ(win.frame._raw_qimg.size(), QSize(48, 64));
        pipe->release();
        // Both conditions are needed: an idle job alone could be seen before the new one has
        // started, while the size alone could be right with a job still running.
        ASSERT_TRUE(pump_until([&] { return !win.proc._job_running && win.frame._proc_qimg.size() == QSize(48, 64); }));
        if (!before) {
            EXPECT_EQ(win.frame.view->main, win.frame._proc_qimg);
            EXPECT_EQ(win.frame.view->compare, std::string(mode) == "compare");
        }
        // Turns back and waits for the 64 × 48 preview, so the next mode starts from the same
        // picture that the saved result shows.
        win.proc._orient_rot(-1);
        ASSERT_TRUE(pump_until([&] { return !win.proc._job_running && win.frame._proc_qimg.size() == QSize(64, 48); }));
    }
}

// _raw_view must match, byte for byte, the plain route of output_view over the whole stack
// followed by to_qimage. Any shortcut inside it may save work but must not change a pixel.
TEST_F(OrientCropTest, RawView_SameBytesAsTheWholeConversion)
{
    MainWindow& win = make_window();
    cv::Mat st(301, 437, CV_32FC3);
    // The fixed seed makes each run use the same noise. Values from -0.1 to 1.2 pass both ends of
    // the 0 to 1 range, so the handling of out-of-range pixels is compared too.
    cv::RNG(3).fill(st, cv::RNG::UNIFORM, -0.1, 1.2);
    win.work.stack = st;
    win.work._disc = geometry::Disc{200, 150, 90};
    // A mirror, a quarter turn and a free angle are set together, so a step done in the wrong
    // order would show in the comparison.
    win.work._orient = {true, false, 1, 7.5};
    for (const char* mode : {"none", "disc"}) {
        win.work._crop.mode = mode;
        const QImage want = widgets::to_qimage(
            geometry::output_view(st, geometry::shape_of(st), win.work._orient, win._crop_params(), win.work._disc));
        EXPECT_EQ(win._raw_view(), want) << mode;
    }
}

// The output size is worked out from the settings alone. ImageShape holds height first: 1000 × 800
// becomes 800 × 1000 for odd k, and the small free angle does not enlarge it.
TEST_F(OrientCropTest, OutputShape_TurnsAndDiscSquare)
{
    MainWindow& win = make_window();
    win.work.stack = cv::Mat::zeros(1000, 800, CV_32F);
    for (int k = 0; k < 4; ++k) {
        win.work._orient.k = k;
        win.work._orient.angle = 0.5;
        const auto s = win._out_shape();
        EXPECT_EQ(s, (k % 2 ? geometry::ImageShape{800, 1000} : geometry::ImageShape{1000, 800})) << k;
    }
    win.work._orient = {};
    win.work._crop.mode = "disc";
    // The disc crop needs a disc to centre on; until one is known the whole picture is kept.
    EXPECT_EQ(win._out_shape(), (geometry::ImageShape{1000, 800})) << "no disc";
    win.work._disc = geometry::Disc{400, 500, 400};
    win.work._crop.margin = 15;
    // The side is the diameter plus the margin in percent: 2 × 400 × 1.15 = 920. That is more than
    // the picture's width of 800, so the square is not cut down to fit the picture.
    EXPECT_EQ(win._out_shape(), (geometry::ImageShape{920, 920}));
    win.work._disc = geometry::Disc{400, 500, 3};
    win.work._crop.margin = 0;
    // A radius of 3 without margin would give a side of 6; the size is held at a minimum of 16.
    EXPECT_EQ(win._out_shape(), (geometry::ImageShape{16, 16}));
    // While a rectangle is being drawn the crop is suspended, because the user has to see the
    // whole picture. _crop_params is then empty and the full size returns.
    win.proc._crop_draw = true;
    EXPECT_EQ(win._out_shape(), (geometry::ImageShape{1000, 800})) << "drawing";
    EXPECT_FALSE(win._crop_params());
}

// The rectangle is stored as four fractions with five decimals, and these values come back equal
// after parsing. Text with too few numbers, a word, nan or inf gives no rectangle at all, not a
// partly filled one.
TEST_F(OrientCropTest, CropRect_RoundTripAndBadText)
{
    MainWindow& win = make_window();
    win.work._crop.rect = std::array<double, 4>{0.25, 0.1, 0.75, 0.9};
    win.proc._crop_changed();
    EXPECT_EQ(window_settings().value("crop/rect").toString(), QStringLiteral("0.25000,0.10000,0.75000,0.90000"));
    QSettings s = window_settings();
    EXPECT_EQ(mainwindow::read_crop(s).rect, win.work._crop.rect);
    for (const char* bad : {"0.25,0.1,0.75", "nan,0.1,0.75,0.9", "0.25,0.1,inf,0.9", "0.25,x,0.75,0.9", ""})
        EXPECT_FALSE(mainwindow::parse_crop_rect(QString::fromLatin1(bad))) << bad;
}

// Stored values outside what the controls can hold fall back to the
// default (or fold into range), and the controls show what the window uses.
TEST_F(OrientCropTest, StoredValues_AreCheckedBeforeUse)
{
    struct Case {
        const char* key;
        const char* stored;
        int k;
        double angle, margin;
    };
    // Angles fold by full turns, so 370 becomes 10. Whole numbers for k fold modulo 4 without
    // going negative: -1 gives 3, and so does 9223372036854775807, which does not fit in 32 bits.
    // "1e30" is not read as a whole number and falls back to 0. A margin of 200 is still accepted,
    // while 1e300 and -1 fall back to 15.
    const Case cases[] = {
        {"crop/margin", "inf", 0, 0.0, 15.0},      {"crop/margin", "1e300", 0, 0.0, 15.0},
        {"crop/margin", "nan", 0, 0.0, 15.0},      {"crop/margin", "-inf", 0, 0.0, 15.0},
        {"crop/margin", "-1", 0, 0.0, 15.0},       {"crop/margin", "200", 0, 0.0, 200.0},
        {"orient/angle", "nan", 0, 0.0, 15.0},     {"orient/angle", "inf", 0, 0.0, 15.0},
        {"orient/angle", "370", 0, 10.0, 15.0},    {"orient/angle", "-12.5", 0, -12.5, 15.0},
        {"orient/k", "2147483647", 3, 0.0, 15.0},  {"orient/k", "-1", 3, 0.0, 15.0},
        {"orient/k", "9223372036854775807", 3, 0.0, 15.0}, {"orient/k", "1e30", 0, 0.0, 15.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.stored);
        window_settings().clear();
        {
            QSettings s = window_settings();
            s.setValue(QString::fromLatin1(c.key), QString::fromLatin1(c.stored));
            // Disc mode puts the margin to use, so a bad value would reach the crop of the image
            // installed below and not just sit in the state.
            s.setValue(QStringLiteral("crop/mode"), QStringLiteral("disc"));
        }
        // Cleared before the window is built, so messages from its start are checked together with
        // those from processing.
        log->clear();
        MainWindow& win = make_window();
        EXPECT_EQ(win.work._orient.k, c.k);
        EXPECT_DOUBLE_EQ(win.work._orient.angle, c.angle);
        EXPECT_DOUBLE_EQ(win.work._crop.margin, c.margin);
        EXPECT_DOUBLE_EQ(win.proc.sp_orient_angle->value(), c.angle);
        EXPECT_DOUBLE_EQ(win.proc.sp_crop_margin->value(), c.margin);
        install(disc_image(64, 48, 32, 24, 16));
        // The streamed part is evaluated only when the check fails, that is when the log has an
        // entry, so front() is not called on an empty log.
        EXPECT_TRUE(log->empty()) << log->front().text.toStdString();
        // One more turn shows that the restored value is fit for further arithmetic: a stored 3
        // goes on to 0.
        win.proc._orient_rot(1);
        EXPECT_EQ(win.work._orient.k, (c.k + 1) % 4);
    }
    QSettings s = window_settings();
    // A rectangle reaching past 1 is dropped as a whole; its 1.5 is not clamped to the edge.
    s.setValue(QStringLiteral("crop/rect"), QStringLiteral("0.25,0.1,1.5,0.9"));
    EXPECT_FALSE(mainwindow::read_crop(s).rect);
}

// Starts the drawing tests with an image loaded and the manual crop chosen, the state in which the
// draw button is enabled.
struct CropDrawTest : OrientCropTest {
    MainWindow& ready()
    {
        MainWindow& win = make_window();
        // cv::Mat takes rows first, so the picture is 2000 wide and 1000 high. The pixel
        // rectangles in these tests are divided by those sizes to get fractions.
        install(cv::Mat(1000, 2000, CV_32F, cv::Scalar(0.3)));
        win.proc.cb_crop->setCurrentIndex(2);
        return win;
    }
};

// Checking the button starts the drawing and unchecking it applies the rectangle. Pixels 500 to
// 1500 of 2000 give 0.25 and 0.75, and 100 to 900 of 1000 give 0.1 and 0.9, which leaves an output
// of 1000 × 800.
TEST_F(CropDrawTest, Drag_GivesRectAndLabel)
{
    MainWindow& win = ready();
    win.proc.btn_crop_draw->setChecked(true);
    EXPECT_TRUE(win.proc._crop_draw);
    EXPECT_TRUE(win.frame.view->roi_tool);
    EXPECT_EQ(win.proc.btn_crop_draw->text(), QStringLiteral("✓ Aplicar el recorte"));
    // Stands in for a mouse drag: the view's roi is what the window reads when the drawing ends.
    win.frame.view->roi = widgets::RegionRect{500, 100, 1500, 900};
    win.proc.btn_crop_draw->setChecked(false);
    ASSERT_TRUE(win.work._crop.rect);
    const std::array<double, 4> want{0.25, 0.1, 0.75, 0.9};
    for (int i = 0; i < 4; ++i)
        EXPECT_DOUBLE_EQ((*win.work._crop.rect)[i], want[i]);
    EXPECT_EQ(win.proc.lbl_crop->text(), QStringLiteral("Recorte: 1000 × 800 px (de 2000 × 1000)."));
    EXPECT_EQ(win.proc.btn_crop_draw->text(), QStringLiteral("Dibujar el recorte"));
    EXPECT_EQ(window_settings().value("crop/rect").toString(), QStringLiteral("0.25000,0.10000,0.75000,0.90000"));
    EXPECT_EQ(win.frame._raw_qimg.size(), QSize(1000, 800));
}

// Opening a source ends both tools of the old stack as their own buttons
// would: the crop drawing takes the dragged rectangle, the limb tool leaves
// without changing the disc, and the view's mouse draws regions again.
TEST_F(CropDrawTest, NewSource_EndsTheCropDrawingAndTheLimbTool)
{
    MainWindow& win = ready();
    QTemporaryDir dir;
    const std::string rec = dir.filePath(QStringLiteral("nuevo.ser")).toStdString();
    write_ser_frames(rec, std::vector<cv::Mat>(4, disc_image(80, 60, 40, 30, 20)));

    win.proc.btn_crop_draw->setChecked(true);
    win.frame.view->roi = widgets::RegionRect{500, 100, 1500, 900};
    win.work._saved_ver = win.work._params_ver;  // nothing unsaved: no question before the opening
    win.open_ser(QString::fromStdString(rec));
    ASSERT_TRUE(win.work.ser);
    EXPECT_FALSE(win.proc._crop_draw);
    EXPECT_FALSE(win.frame.view->roi_tool);
    EXPECT_FALSE(win.proc.btn_crop_draw->isChecked());
    EXPECT_EQ(win.proc.btn_crop_draw->text(), QStringLiteral("Dibujar el recorte"));
    ASSERT_TRUE(win.work._crop.rect);
    // The fraction comes from the old picture, 500 / 2000. The drawing must therefore end before
    // the new stack replaces the old one; measured against the new width of 80 it would be 6.25.
    EXPECT_DOUBLE_EQ((*win.work._crop.rect)[0], 0.25);
    EXPECT_FALSE(win.frame.view->roi);
    // A rectangle dragged now is the analysis region.
    win.quality._on_roi(widgets::RegionRect{10, 10, 50, 40});
    ASSERT_TRUE(win.work.roi);
    EXPECT_EQ(win.work.roi->width(), 40);

    install(disc_image(200, 200, 100, 100, 60));
    win.proc.btn_limb->setChecked(true);
    ASSERT_TRUE(win.quality._limb_mode);
    // The point lies on the top edge of the disc, 60 above its centre at (100, 100). It leaves an
    // unfinished limb fit behind, which the opening below has to clear away.
    win.quality._limb_click(100, 40);
    win.work._saved_ver = win.work._params_ver;
    win.open_ser(QString::fromStdString(rec));
    EXPECT_FALSE(win.quality._limb_mode);
    EXPECT_FALSE(win.proc.btn_limb->isChecked());
    EXPECT_FALSE(win.frame.view->limb_tool);
    EXPECT_TRUE(win.frame.view->limb_pts.empty());
    EXPECT_FALSE(win.frame.view->limb_circle);
    EXPECT_FALSE(win.work._disc_manual);
}

TEST_F(CropDrawTest, DrawInAfter_OnTheUncroppedPictureBeforeItsPreview)
{
    MainWindow& win = ready();
    win.work._crop.rect = std::array<double, 4>{0.0, 0.0, 0.5, 0.5};
    win.proc._crop_changed();
    ASSERT_TRUE(pump_until([&] { return !win.proc._job_running && win.frame._proc_qimg.size() == QSize(1000, 500); }));
    // Held from here on so that no uncropped preview can arrive; the view has to find a whole
    // picture to draw on without it.
    pipe->hold();
    win.set_mode(QStringLiteral("compare"));
    win.proc.btn_crop_draw->setChecked(true);
    // Starting to draw leaves "compare" for "after", so the rectangle is drawn on a single
    // picture.
    EXPECT_EQ(win.frame._mode, QStringLiteral("after"));
    // The cropped preview is still the last result; the view draws on the whole picture.
    EXPECT_EQ(win.frame.view->main.size(), QSize(2000, 1000));
    ASSERT_TRUE(win.frame.view->roi);
    // The drawing starts from the stored crop, turned back into pixels of the whole picture: 0.5 ×
    // 2000 = 1000 and 0.5 × 1000 = 500.
    EXPECT_EQ(*win.frame.view->roi, (widgets::RegionRect{0, 0, 1000, 500}));
    win.frame.view->roi = widgets::RegionRect{500, 100, 1500, 900};
    win.proc.btn_crop_draw->setChecked(false);
    // These fractions refer to the 2000 × 1000 picture. Divided by the 1000 × 500 of the last
    // preview, the left edge would have come out as 0.5.
    const std::array<double, 4> want{0.25, 0.1, 0.75, 0.9};
    EXPECT_EQ(*win.work._crop.rect, want);
    pipe->release();
}

// Ending the drawing with no rectangle in the view means no change, not "remove the crop", so the
// earlier rectangle stays.
TEST_F(CropDrawTest, ShortDragOrNone_KeepsRect)
{
    MainWindow& win = ready();
    const std::array<double, 4> old{0.1, 0.1, 0.6, 0.6};
    win.work._crop.rect = old;
    win.proc.btn_crop_draw->setChecked(true);
    win.frame.view->roi.reset();  // what the view leaves after a drag under 16 px
    win.proc.btn_crop_draw->setChecked(false);
    EXPECT_EQ(win.work._crop.rect, old);
}

// The two ways out treat the dragged rectangle differently. A mode change applies it first and
// then switches, so it is there when the manual mode is chosen again; a reset leaves no rectangle
// behind.
TEST_F(CropDrawTest, ModeChangeOrResetWhileDrawing_EndsIt)
{
    MainWindow& win = ready();
    win.proc.btn_crop_draw->setChecked(true);
    win.frame.view->roi = widgets::RegionRect{500, 100, 1500, 900};
    win.proc.cb_crop->setCurrentIndex(1);
    EXPECT_FALSE(win.proc._crop_draw);
    EXPECT_FALSE(win.proc.btn_crop_draw->isChecked());
    EXPECT_EQ(win.work._crop.mode, "disc");
    ASSERT_TRUE(win.work._crop.rect);
    EXPECT_DOUBLE_EQ((*win.work._crop.rect)[0], 0.25);

    win.proc.cb_crop->setCurrentIndex(2);
    win.proc.btn_crop_draw->setChecked(true);
    // Ending the drawing can itself store the rectangle shown in the view, so the reset has to
    // leave it empty after that step too.
    win.proc._crop_reset();
    EXPECT_FALSE(win.proc._crop_draw);
    EXPECT_FALSE(win.proc.btn_crop_draw->isChecked());
    EXPECT_EQ(win.work._crop.mode, "none");
    EXPECT_FALSE(win.work._crop.rect);
    EXPECT_EQ(win.proc.cb_crop->currentIndex(), 0);
    EXPECT_EQ(window_settings().value("crop/rect").toString(), QString());
    EXPECT_EQ(window_settings().value("crop/mode").toString(), QStringLiteral("none"));
}

// The crop drawing borrows the view's one roi, which otherwise shows the analysis region. That
// region is put aside at the start, and must return to the view afterwards while work.roi stays
// untouched throughout.
TEST_F(CropDrawTest, QualityRegion_ComesBackUnchanged)
{
    MainWindow& win = ready();
    const widgets::RegionRect q{10, 20, 300, 400};
    win.frame.view->roi = q;
    win.work.roi = geometry::RegionRect{10, 20, 300, 400};
    win.proc.btn_crop_draw->setChecked(true);
    // No crop rectangle exists yet, so the drawing starts empty and does not take the analysis
    // region for the crop.
    EXPECT_FALSE(win.frame.view->roi);
    win.frame.view->roi = widgets::RegionRect{500, 100, 1500, 900};
    // The signal is sent by hand because setting the roi directly may not send it. While drawing,
    // it must not pass the crop rectangle on as the new analysis region.
    emit win.frame.view->roiChanged(win.frame.view->roi);
    win.proc.btn_crop_draw->setChecked(false);
    ASSERT_TRUE(win.frame.view->roi);
    EXPECT_EQ(*win.frame.view->roi, q);
    EXPECT_EQ(win.work.roi, (geometry::RegionRect{10, 20, 300, 400}));
    EXPECT_FALSE(win.frame.view->roi_tool);
}

// Without an image there is no size to turn pixels into fractions, so the drawing is refused and
// the button unchecks itself, keeping its look in step with _crop_draw.
TEST_F(CropDrawTest, NoStack_DrawButtonSpringsBack)
{
    MainWindow& win = make_window();
    win.proc.cb_crop->setCurrentIndex(2);
    win.proc.btn_crop_draw->setChecked(true);
    EXPECT_FALSE(win.proc.btn_crop_draw->isChecked());
    EXPECT_FALSE(win.proc._crop_draw);
}

}  // namespace
