/*
 * Tests the calibration box of the quality page, from loading or setting a master to the
 * calibration attached to the open source. Masters are held in work._cal by kind; _cal_set and
 * _cal_load change them, and a calibration that fits the video is then put on work.ser, while
 * labels, buttons and the status line report the outcome. The fixture writes a light and a flat
 * video with the same vignetting, so a stack made with the flat must come out even. Dialogs are
 * answered from answers and recorded in log, which is how the tests see what was asked or
 * reported.
 */
#include "stack_fixture.h"

#include "mainwindow/stack_params.h"
#include "sources/calibration.h"
#include "sources/masters.h"
#include "widgets/bridge.h"
#include "widgets/collapsible_box.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>

using namespace brennic;
using namespace brennic::testing;
using mainwindow::MainWindow;

namespace {

// Vignetting: bright centre, dark corners.
cv::Mat vignette(int size, double peak)
{
    cv::Mat v(size, size, CV_32F);
    // For an even size the centre falls between pixels, at 63.5 for 128, so the falloff is
    // symmetric about the middle.
    const double c = (size - 1) / 2.0;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            // r2 runs from about 0 in the centre to exactly 1 in the corners, where a fifth of the
            // peak is left: a peak of 0.8 falls to 0.16.
            const double r2 = ((x - c) * (x - c) + (y - c) * (y - c)) / (2.0 * c * c);
            v.at<float>(y, x) = static_cast<float>(peak * (1.0 - 0.8 * r2));
        }
    return v;
}

// The seed fixes the noise, so each run writes the same frames; different seeds give the light and
// the flat independent noise.
std::vector<cv::Mat> noisy_copies(const cv::Mat& base, int n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.004f);
    std::vector<cv::Mat> out;
    for (int k = 0; k < n; ++k) {
        // Cloned because copying a cv::Mat shares its pixels; without it the noise would pile up
        // in base and all frames would be one image.
        cv::Mat f = base.clone();
        for (int y = 0; y < f.rows; ++y)
            for (int x = 0; x < f.cols; ++x)
                f.at<float>(y, x) += noise(rng);
        out.push_back(f);
    }
    return out;
}

// Relative spread of the centre part of an image.
double spread(const cv::Mat& img)
{
    // The middle three fifths each way, for 128 pixels a 76 by 76 square starting at 25, which
    // leaves out the darkest corners and the borders.
    const cv::Mat c = img(cv::Rect(img.cols / 5, img.rows / 5, img.cols * 3 / 5, img.rows * 3 / 5));
    cv::Scalar mean, sd;
    cv::meanStdDev(c, mean, sd);
    // Divided by the mean, so images of different brightness can be compared: the flat-fielded
    // stack need not have the level of the plain one.
    return sd[0] / mean[0];
}

// Both videos share one vignette shape at peaks 0.8 and 0.7, so dividing by the flat should cancel
// the falloff and leave little but noise.
struct CalibrationTest : StackFixture {
    std::string light, flat;
    void SetUp() override
    {
        StackFixture::SetUp();
        light = file(QStringLiteral("sol.ser"));
        flat = file(QStringLiteral("flat.ser"));
        write_ser_frames(light, noisy_copies(vignette(128, 0.8), 12, 1));
        write_ser_frames(flat, noisy_copies(vignette(128, 0.7), 12, 2));
    }
    cv::Mat stack_now(MainWindow& win)
    {
        // Emptied first, or a stack left from an earlier call would satisfy the wait below before
        // the new one is done.
        win.work.stack = cv::Mat();
        win.quality.btn_stack->click();
        // Stacking finishes through the event loop, so events are pumped until the window is idle
        // and has a result. A timeout fails the test but still returns, with an empty image.
        EXPECT_TRUE(
            pump_until([&] { return !win.frame._ui_busy && !win.work.stack.empty(); }, std::chrono::seconds(60)));
        // A copy of its own, so that a later stack cannot change the image a test kept for
        // comparison.
        return win.work.stack.clone();
    }
};

// The tick is on from the start, so the first fitting master takes effect without a further click.
TEST_F(CalibrationTest, Box_StartsEmptyAndCollapsed)
{
    MainWindow& win = make_answering();
    for (const auto& kind : sources::CAL_KINDS)
        EXPECT_EQ(win.quality._cal_lbls.at(kind)->text(), QStringLiteral("—"));
    EXPECT_EQ(win.quality.lbl_cal->text(), QStringLiteral("Sin calibración."));
    EXPECT_FALSE(win.quality.btn_cal_view->isEnabled());
    EXPECT_FALSE(win.quality.btn_cal_save->isEnabled());
    EXPECT_TRUE(win.quality.chk_cal->isChecked());
    EXPECT_FALSE(win.quality.box_cal->expanded());
    EXPECT_EQ(win.quality.box_cal->_title, QStringLiteral("Calibración (darks y flats)"));
}

TEST_F(CalibrationTest, FlatFromVideo_AppliedAndTheStackIsFlat)
{
    MainWindow& win = window_with_ser(light, 8);
    // Nothing is to follow the stack, so the image measured is the stack itself.
    win.quality.after_stack_cb->setCurrentIndex(mainwindow::AFTER_NOTHING);
    win.quality.stack_preset->setCurrentText(QStringLiteral("Rápido (solo alineación global)"));
    const cv::Mat plain = stack_now(win);
    // Guards the later comparison: the uncorrected stack must be clearly uneven, or a small spread
    // with the flat would prove nothing.
    EXPECT_GT(spread(plain), 0.05);

    // Kind "video" combines the frames of the file into one master, which is why the label carries
    // the addition (master).
    win.quality._cal_load("flat", QString::fromStdString(flat), QStringLiteral("video"));
    EXPECT_TRUE(log->empty());
    ASSERT_FALSE(win.work._cal.at("flat").empty());
    EXPECT_EQ(win.work._cal_label.at("flat"), QStringLiteral("flat.ser (master)"));
    EXPECT_EQ(win.quality._cal_lbls.at("flat")->text(), QStringLiteral("flat.ser (master)  (128×128)"));
    EXPECT_TRUE(win.quality.box_cal->expanded());
    // Loading alone attaches the calibration; no separate step to apply it is needed.
    ASSERT_TRUE(win.work.ser->calib());
    EXPECT_EQ(win.frame.status_lbl->text(),
              QStringLiteral("Calibración aplicada (flat). Vuelve a analizar la calidad y a apilar para usarla."));
    EXPECT_EQ(win.quality.lbl_cal->text(), QStringLiteral("✓ Aplicando flat a cada fotograma."));
    EXPECT_EQ(win.quality.box_cal->_title, QStringLiteral("Calibración (darks y flats)  ·  activa"));
    // A successful load remembers the folder of the file for the next dialog.
    EXPECT_EQ(window_settings().value(QStringLiteral("last_dir")).toString(), tmp.path());
    EXPECT_TRUE(win.quality.btn_cal_view->isEnabled());

    const cv::Mat fielded = stack_now(win);
    EXPECT_LT(spread(fielded), 0.02) << spread(plain);

    // Unticking takes it off the source; ticking puts it back.
    win.quality.chk_cal->setChecked(false);
    // Only the source loses its calibration. Ticking again below brings it back without another
    // _cal_load.
    EXPECT_FALSE(win.work.ser->calib());
    EXPECT_EQ(win.quality.lbl_cal->text(), QStringLiteral("Calibración desactivada."));
    EXPECT_EQ(win.quality.box_cal->_title, QStringLiteral("Calibración (darks y flats)"));
    win.quality.chk_cal->setChecked(true);
    EXPECT_TRUE(win.work.ser->calib());
}

TEST_F(CalibrationTest, MastersOfAnotherSize_NotApplied)
{
    MainWindow& win = window_with_ser(light, 4);
    // The light frames are 128 by 128, so a 64 by 64 dark can be built but not applied to them.
    const std::string small = file(QStringLiteral("dark64.ser"));
    write_ser_frames(small, noisy_copies(cv::Mat(64, 64, CV_32F, cv::Scalar(0.05)), 6, 3));
    win.quality._cal_load("dark", QString::fromStdString(small), QStringLiteral("video"));
    // The refused master is still kept in work._cal; only the source goes without it.
    ASSERT_FALSE(win.work._cal.at("dark").empty());
    EXPECT_FALSE(win.work.ser->calib());
    EXPECT_FALSE(win.quality._cal_err.isEmpty());
    EXPECT_TRUE(win.frame.status_lbl->text().startsWith(QStringLiteral("Calibración NO aplicada: ")));
    EXPECT_TRUE(win.quality._cal_err.endsWith(QStringLiteral(". Debe tener la misma resolución, ROI y binning.")))
        << win.quality._cal_err.toStdString();
    // The same sentence serves the status line and the label, and _cal_err holds it.
    EXPECT_EQ(win.quality.lbl_cal->text(), win.quality._cal_err);
    EXPECT_EQ(win.quality.box_cal->_title, QStringLiteral("Calibración (darks y flats)"));

    // Removing it takes nothing further off and writes no status.
    win._status(QStringLiteral("antes"));
    win.quality._cal_set("dark", cv::Mat(), QStringLiteral("ignorada"));
    // The label passed along with an empty image is dropped, so no name is shown for a master that
    // is gone.
    EXPECT_TRUE(win.work._cal_label.at("dark").isEmpty());
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("antes"));
    EXPECT_EQ(win.quality.lbl_cal->text(), QStringLiteral("Sin calibración."));
}

// A flat-dark only corrects a flat, so on its own it gives the source nothing to apply, although
// it can be saved like the other masters.
TEST_F(CalibrationTest, FlatDarkAlone_MakesNoCalibration)
{
    MainWindow& win = window_with_ser(light, 4);
    win.quality._cal_set("flatdark", cv::Mat(128, 128, CV_32F, cv::Scalar(0.02)), QStringLiteral("fd.tif"));
    EXPECT_FALSE(win.work.ser->calib());
    EXPECT_EQ(win.quality.lbl_cal->text(), QStringLiteral("No se puede aplicar a este vídeo."));
    EXPECT_TRUE(win.quality.btn_cal_save->isEnabled());
    // Viewing needs the flat itself, while saving is open as soon as there is a master of some
    // kind.
    EXPECT_FALSE(win.quality.btn_cal_view->isEnabled());
    win.work.ser.reset();
    // Resetting the pointer tells no widget, so the box is refreshed by hand. Without a video the
    // message promises the calibration for the next one.
    win.quality._cal_sync_ui();
    EXPECT_EQ(win.quality.lbl_cal->text(), QStringLiteral("Se aplicará al abrir un vídeo."));
}

TEST_F(CalibrationTest, FailedBuild_KeepsThePreviousMaster)
{
    MainWindow& win = window_with_ser(light, 4);
    const cv::Mat dark(128, 128, CV_32F, cv::Scalar(0.01));
    win.quality._cal_set("dark", dark, QStringLiteral("dark.tif"));
    // A marker folder; the failed load below must not replace it with the folder of the missing
    // file.
    window_settings().setValue(QStringLiteral("last_dir"), QStringLiteral("/antes"));
    win.quality._cal_load("dark", QString::fromStdString(file(QStringLiteral("no_existe.ser"))),
                          QStringLiteral("video"));
    const auto crit = calls("critical");
    ASSERT_EQ(crit.size(), 1u);
    EXPECT_EQ(crit[0].title, QStringLiteral("Error"));
    EXPECT_TRUE(crit[0].text.startsWith(QStringLiteral("No se ha podido preparar el dark:\n"))) << crit[0].text.toStdString();
    // The pixel pointer is compared, which shows the very same master is still there and not an
    // equal one built again.
    EXPECT_EQ(win.work._cal.at("dark").data, dark.data);
    EXPECT_EQ(window_settings().value(QStringLiteral("last_dir")).toString(), QStringLiteral("/antes"));
}

TEST_F(CalibrationTest, SaveAndLoadBack_ThreeFilesInKindOrder)
{
    MainWindow& win = window_with_ser(light, 4);
    // The flat gets a value of its own, 0.6 against 0.02, so a mix-up of kinds on saving or
    // loading would show.
    for (const auto& kind : sources::CAL_KINDS)
        win.quality._cal_set(kind, cv::Mat(128, 128, CV_32F, cv::Scalar(kind == "flat" ? 0.6 : 0.02)),
                             QString::fromStdString(kind));
    const QString out = QString::fromStdString(file(QStringLiteral("masters")));
    QDir().mkpath(out);
    answers->folder = out;
    win.quality._cal_save();
    // The \1 demands the same date and time in all three names. The captured stamp then gives the
    // name of the flat's file.
    const QRegularExpression re(QStringLiteral(
        "^Masters guardados: master_dark_(\\d{8}_\\d{4})\\.tif, master_flat_\\1\\.tif, master_flatdark_\\1\\.tif$"));
    const auto m = re.match(win.frame.status_lbl->text());
    ASSERT_TRUE(m.hasMatch()) << win.frame.status_lbl->text().toStdString();
    const QString flat_file = QDir(out).filePath(QStringLiteral("master_flat_") + m.captured(1) + QStringLiteral(".tif"));
    ASSERT_TRUE(QFileInfo::exists(flat_file));

    // Removed first, so the value read further down can only have come from the file.
    win.quality._cal_set("flat", cv::Mat(), QString());
    win.quality._cal_load("flat", flat_file, QStringLiteral("master"));
    // A saved master is labelled with its bare file name, without the addition a master built from
    // a video gets.
    EXPECT_EQ(win.work._cal_label.at("flat"), QFileInfo(flat_file).fileName());
    ASSERT_FALSE(win.work._cal.at("flat").empty());
    // Compared as floats, which allows the last bits to differ; the level must survive the file
    // without being rescaled.
    EXPECT_FLOAT_EQ(win.work._cal.at("flat").at<float>(5, 5), 0.6f);
    EXPECT_EQ(window_settings().value(QStringLiteral("last_dir")).toString(), out);

    // A cancelled folder dialog writes nothing.
    answers->folder.clear();
    win._status(QStringLiteral("antes"));
    win.quality._cal_save();
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("antes"));
}

// A folder the masters cannot be written into: the box names the failure,
// nothing is reported as saved and no file is left.
TEST_F(CalibrationTest, SaveIntoUnwritableFolder_BoxAndNoStatus)
{
    MainWindow& win = window_with_ser(light, 4);
    win.quality._cal_set("dark", cv::Mat(128, 128, CV_32F, cv::Scalar(0.02)), QStringLiteral("dark"));
    // The parent no_hay is never created, so the path cannot be written to.
    const QString gone = QString::fromStdString(file(QStringLiteral("no_hay/masters")));
    answers->folder = gone;
    log->clear();
    win._status(QStringLiteral("antes"));
    win.quality._cal_save();
    const auto crit = calls("critical");
    ASSERT_EQ(crit.size(), 1u);
    EXPECT_EQ(crit[0].title, QStringLiteral("Error"));
    EXPECT_TRUE(crit[0].text.startsWith(QStringLiteral("No se han podido guardar los masters:\n") + gone))
        << crit[0].text.toStdString();
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("antes"));
    // The failed save must not have made the missing folder on its way either.
    EXPECT_FALSE(QFileInfo::exists(gone));
}

// Quiet, the calibration is put on the source and its sentence returned for
// the caller, with no status, no frame redrawn and no advice to grade again;
// opening a source appends it to its own message.
TEST_F(CalibrationTest, QuietApply_ReturnsTheSentenceAndWritesNoStatus)
{
    MainWindow& win = window_with_ser(light, 4);
    win.quality._cal_set("dark", cv::Mat(128, 128, CV_32F, cv::Scalar(0.01)), QStringLiteral("dark"));
    // Setting the dark has already attached a calibration. It is taken off so that the quiet call
    // has to put it back itself.
    win.work.ser->set_calib(nullptr);
    win._status(QStringLiteral("antes"));
    const QString applied = win.quality._apply_calibration(true);
    EXPECT_TRUE(applied.startsWith(QStringLiteral("Calibración aplicada ("))) << applied.toStdString();
    EXPECT_FALSE(applied.contains(QStringLiteral("Vuelve a analizar")));
    EXPECT_TRUE(win.work.ser->calib());
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("antes"));

    // Changed behind the window's back: _cal_set is not called, so the source still carries the
    // earlier calibration. The refusal below must remove that one as well as decline the new one.
    win.work._cal.at("dark") = cv::Mat(64, 64, CV_32F, cv::Scalar(0.01));
    const QString refused = win.quality._apply_calibration(true);
    EXPECT_TRUE(refused.startsWith(QStringLiteral("Calibración NO aplicada: "))) << refused.toStdString();
    EXPECT_FALSE(win.work.ser->calib());
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("antes"));

    // A fitting size again, so opening the video can apply it and build the same sentence as the
    // first quiet call.
    win.work._cal.at("dark") = cv::Mat(128, 128, CV_32F, cv::Scalar(0.01));
    win.open_ser(QString::fromStdString(light));
    ASSERT_TRUE(win.work.ser);
    EXPECT_TRUE(win.work.ser->calib());
    // The status ends with the separator and the whole sentence, so the text about the opened
    // video comes before it.
    EXPECT_TRUE(win.frame.status_lbl->text().endsWith(QStringLiteral("  ·  ") + applied))
        << win.frame.status_lbl->text().toStdString();
}

// One flat to load: most of it at bulk, its upper left quarter at spots, and the title of the
// warning expected for it.
struct FlatCase {
    float bulk;
    float spots;  // a quarter of the pixels
    const char* warning;
};

TEST_F(CalibrationTest, FlatExposure_WarnsOnce)
{
    // A quarter at 0.995 counts as saturated, and 0.04 throughout is too dark while 0.05 is not.
    // The last flat is mostly at 0.01, yet has a quarter at full level: only the saturation is
    // reported, not both.
    const FlatCase cases[] = {
        {0.5f, 0.5f, ""},
        {0.5f, 0.995f, "Flat saturado"},
        {0.04f, 0.04f, "Flat muy oscuro"},
        {0.05f, 0.05f, ""},
        {0.01f, 1.0f, "Flat saturado"},
    };
    MainWindow& win = make_answering();
    int k = 0;
    for (const auto& c : cases) {
        log->clear();
        cv::Mat f(64, 64, CV_32F, cv::Scalar(c.bulk));
        // 32 by 32 of 64 by 64 pixels, which is the quarter that FlatCase speaks of.
        f(cv::Rect(0, 0, 32, 32)).setTo(c.spots);
        const std::string path = file(QStringLiteral("flat%1.tif").arg(k++));
        sources::save_master_file(path, f);
        win.quality._cal_load("flat", QString::fromStdString(path), QStringLiteral("master"));
        const auto warn = calls("warning");
        if (*c.warning) {
            ASSERT_EQ(warn.size(), 1u) << c.bulk << " " << c.spots;
            EXPECT_EQ(warn[0].title, QString::fromUtf8(c.warning));
        } else {
            EXPECT_TRUE(warn.empty()) << c.bulk << " " << c.spots;
        }
        // The warning is advice only; the flat is kept in each case.
        EXPECT_FALSE(win.work._cal.at("flat").empty());
    }
    // A dark is never judged by its exposure.
    log->clear();
    const std::string dark = file(QStringLiteral("dark.tif"));
    sources::save_master_file(dark, cv::Mat(64, 64, CV_32F, cv::Scalar(1.0)));
    win.quality._cal_load("dark", QString::fromStdString(dark), QStringLiteral("master"));
    EXPECT_TRUE(calls("warning").empty());
}

TEST_F(CalibrationTest, RunningJob_CalibrationControlsDisabled)
{
    MainWindow& win = window_with_ser(light, 4);
    // The job gets its own copies of the bridge and the cancel token, so it does not reach into
    // the window from its thread.
    std::shared_ptr<widgets::Bridge> br = win.bridge;
    CancelToken tok = win.cancel;
    // A job that does nothing but wait for the cancel, which keeps the window busy for as long as
    // the checks need. Its cancelled signal then ends the busy state.
    win._start([br, tok] {
        wait_until([&] { return tok.is_set(); });
        emit br->cancelled();
    });
    EXPECT_FALSE(win.quality.chk_cal->isEnabled());
    for (QWidget* c : win.quality._cal_controls)
        EXPECT_FALSE(c->isEnabled());
    // Called directly, since a disabled button could not be clicked. The pick must stop at the
    // busy message before a file dialog opens.
    win.quality._cal_pick("flat", QStringLiteral("video"));
    ASSERT_EQ(calls("information").size(), 1u);
    EXPECT_EQ(calls("information")[0].title, QStringLiteral("Ocupado"));
    EXPECT_TRUE(calls("open").empty());
    win.frame.btn_stop->click();
    // The end of the job arrives through the event loop, so the controls come back only once
    // events are pumped.
    ASSERT_TRUE(pump_until([&] { return !win.frame._ui_busy; }));
    EXPECT_TRUE(win.quality.chk_cal->isEnabled());
    for (QWidget* c : win.quality._cal_controls)
        EXPECT_TRUE(c->isEnabled());
}

TEST_F(CalibrationTest, PickDialogs_TitledByKindAndCancelChangesNothing)
{
    MainWindow& win = make_answering();
    win.quality._cal_pick("flat", QStringLiteral("video"));
    // Neither "video" nor "folder", so it is treated as a saved master.
    win.quality._cal_pick("flatdark", QStringLiteral("otro"));
    win.quality._cal_pick("dark", QStringLiteral("folder"));
    ASSERT_EQ(log->size(), 3u);
    EXPECT_EQ((*log)[0].title, QStringLiteral("Flat: elegir el vídeo"));
    EXPECT_EQ((*log)[1].title, QStringLiteral("Flat-dark: master guardado"));
    EXPECT_EQ((*log)[2].title, QStringLiteral("Dark: carpeta de imágenes"));
    for (const auto& kind : sources::CAL_KINDS)
        EXPECT_TRUE(win.work._cal.at(kind).empty());
}

TEST_F(CalibrationTest, ViewFlat_ShowsTheStretchedDialog)
{
    MainWindow& win = make_answering();
    // Without a flat the call returns with no dialog at all.
    win.quality._cal_view_flat();
    EXPECT_TRUE(log->empty());
    win.quality._cal_set("flat", vignette(64, 0.6), QStringLiteral("f"));
    win.quality._cal_view_flat();
    ASSERT_EQ(calls("exec").size(), 1u);
    EXPECT_EQ(calls("exec")[0].title, QStringLiteral("Flat (contraste exagerado)"));
    ASSERT_EQ(answers->shown.size(), QSize(64, 64));
    // Stretched to the full range: dark corners, bright centre.
    EXPECT_LT(qGray(answers->shown.pixel(0, 0)), 5);
    EXPECT_GT(qGray(answers->shown.pixel(32, 32)), 250);

    // A constant flat is shown all black.
    win.quality._cal_set("flat", cv::Mat(16, 16, CV_32F, cv::Scalar(0.5)), QStringLiteral("f"));
    win.quality._cal_view_flat();
    EXPECT_EQ(qGray(answers->shown.pixel(8, 8)), 0);
}

// Differs from FakeSource only in reporting a colour-filter mosaic.
struct BayerSource : FakeSource {
    bool is_bayer() const override { return true; }
};

TEST_F(CalibrationTest, ViewFlat_BayerCellsSummedAndTheMasterUntouched)
{
    MainWindow& win = make_answering();
    win.work.ser = std::make_shared<BayerSource>();
    // A colour-filter checkerboard over a slope from left to right.
    cv::Mat flat(32, 32, CV_32F);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            flat.at<float>(y, x) = static_cast<float>(0.2 + 0.01 * x + ((x + y) % 2 ? 0.3 : 0.0));
    // The expected pixels are kept apart, because the master handed over may share its memory with
    // flat.
    const cv::Mat copy = flat.clone();
    win.quality._cal_set("flat", flat, QStringLiteral("f"));
    win.quality._cal_view_flat();
    // The largest difference of a single pixel is zero, so summing the cells worked on an image of
    // its own.
    EXPECT_EQ(cv::norm(win.work._cal.at("flat"), copy, cv::NORM_INF), 0.0);
    ASSERT_EQ(answers->shown.size(), QSize(32, 32));
    // No checkerboard: neighbours in a row differ only by the slope.
    const int a = qGray(answers->shown.pixel(15, 16));
    const int b = qGray(answers->shown.pixel(16, 16));
    // Stretched with the pattern, these two would lie about 120 grey levels apart. The slope alone
    // gives about 8, or about 17 between neighbouring two-pixel cells, so 20 separates the cases.
    EXPECT_LE(std::abs(a - b), 20);
}

}  // namespace
