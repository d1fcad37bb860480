/*
 * Runs the stacking feature through a real main window: a recording with graded frames is opened,
 * a stack is started by button or start_stack, and the worker's result comes back as an image, a
 * tag, a disc, a status line and perhaps saved files. Tests of whole runs pump events until the
 * window is idle and the new result is in place. The others skip the worker and call
 * _on_stack_done, _set_stack or _zone_plan directly, setting by hand the state a run would have
 * left, such as _pending_tag. Message boxes are answered from the shared answers object and
 * recorded in log, which is cleared before a step whose boxes are counted.
 */
#include "stack_fixture.h"

#include "mainwindow/stack_params.h"
#include "sources/image_io.h"
#include "widgets/bridge.h"
#include "widgets/image_view.h"

#include <opencv2/imgcodecs.hpp>

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>

using namespace brennic;
using namespace brennic::testing;
using mainwindow::MainWindow;

namespace {

// Gives the tests a fresh recording named captura.ser. That base name matters, because the
// autosave tests expect it at the front of the written file names.
struct StackingRunTest : StackFixture {
    std::string ser_path;
    // True when the window has dropped its busy flag and the worker has ended. It is also true
    // before a run begins, so callers either pair it with a sign of the new result or first make
    // sure that the run is under way.
    void SetUp() override
    {
        StackFixture::SetUp();
        ser_path = file(QStringLiteral("captura.ser"));
        write_ser_frames(ser_path, disc_frames());
    }
    static bool finished(MainWindow& win) { return !win.frame._ui_busy && !win.worker.alive(); }
};

// The full path with nothing simulated: 8 frames chosen, button pressed, worker run, result shown,
// 16-bit file written. The values checked before the click make the later ones meaningful, since
// the processing step must be closed until a stack exists.
TEST_F(StackingRunTest, FullRun_ShowsStackOpensLaterStepsAndWritesRaw)
{
    MainWindow& win = window_with_ser(ser_path, 8);
    win.quality.after_stack_cb->setCurrentIndex(mainwindow::AFTER_RAW);
    std::vector<QString> progress_texts;
    // Connected before the click so that the first progress message is not missed. The texts are
    // collected just to prove that some arrived; their wording is left open.
    QObject::connect(win.bridge.get(), &widgets::Bridge::progress, &win,
                     [&](double, const QString& t) { progress_texts.push_back(t); });
    EXPECT_FALSE(win._step_available(mainwindow::STEP_PROCESS));
    EXPECT_EQ(win.quality.btn_stack->text(), QStringLiteral("▶  Apilar los 8 mejores fotogramas"));

    win.quality.btn_stack->click();
    // The click must return with the window already busy and the button off, before events are
    // pumped, or a quick second press could start another run.
    EXPECT_TRUE(win.frame._ui_busy);
    EXPECT_FALSE(win.quality.btn_stack->isEnabled());
    // Waiting for a stack as well as for idleness means that a run which ends without a result
    // fails here after 60 seconds, instead of letting the checks below read an empty image.
    ASSERT_TRUE(pump_until([&] { return finished(win) && !win.work.stack.empty(); }, std::chrono::seconds(60)));

    EXPECT_FALSE(progress_texts.empty());
    EXPECT_EQ(win.frame.pbar->value(), 1000);
    EXPECT_EQ(win.work.stack.rows, 128);
    EXPECT_EQ(win.work.stack.cols, 128);
    EXPECT_EQ(win.work.stack.type(), CV_32F);
    // The count in the tag is the number of frames stacked, here 8. The same tag later sits
    // between the recording's base name and _raw.tif in the saved file name.
    EXPECT_EQ(win.work._stack_tag, QStringLiteral("_n8_ap64_dr"));
    EXPECT_FALSE(win.work._zone.has_value());
    ASSERT_TRUE(win.work._disc.has_value());
    // The disc is measured on the stacked image, so its radius is accepted from 38 to 42 pixels
    // rather than compared exactly.
    EXPECT_NEAR(win.work._disc->R, 40.0, 2.0);
    EXPECT_FALSE(win.work._nodisc);
    // The stack is on view in the processing step.
    EXPECT_EQ(win.frame.pages->currentIndex(), mainwindow::STEP_PROCESS);
    EXPECT_EQ(win.frame._mode, QStringLiteral("after"));
    EXPECT_EQ(win.frame.view->main.size(), QSize(128, 128));
    for (int i : {mainwindow::STEP_PROCESS, mainwindow::STEP_ANNOT, mainwindow::STEP_SAVE})
        EXPECT_TRUE(win.frame.step_btns[static_cast<std::size_t>(i)]->isEnabled()) << i;
    EXPECT_TRUE(win.quality.btn_stack->isEnabled());

    // The path is built from the source name plus the tag: captura + _n8_ap64_dr + _raw.tif. It
    // lies in the recording's own folder. The file is read back to check that the 32-bit float
    // stack was stored with 16 bits per channel and at its full size.
    const std::string raw = file(QStringLiteral("captura_n8_ap64_dr_raw.tif"));
    ASSERT_TRUE(QFileInfo::exists(QString::fromStdString(raw)));
    const auto img = sources::imread_unicode(raw);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->depth(), CV_16U);
    EXPECT_EQ(img->size(), cv::Size(128, 128));
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("Apilado completado. Guardado: captura_n8_ap64_dr_raw.tif"));
}

// Three starts in one window: one refused by the user, one accepted, and one that needs no
// question because the stack being replaced came from the open source itself. The question
// protects work from another image, not a rerun of the same recording.
TEST_F(StackingRunTest, StackOverAnUnsavedImage_AsksFirstAndCancelKeepsIt)
{
    MainWindow& win = window_with_ser(ser_path, 6);
    win.quality.after_stack_cb->setCurrentIndex(mainwindow::AFTER_NOTHING);
    const std::string png = file(QStringLiteral("pila.png"));
    ASSERT_TRUE(cv::imwrite(png, cv::Mat(30, 40, CV_8U, cv::Scalar(128))));
    win.open_image(QString::fromStdString(png));
    ASSERT_FALSE(win.work.stack.empty());
    // A cv::Mat copy shares the pixels and holds a reference to them. While this one lives, its
    // buffer cannot be freed and handed out again, so a different data pointer later proves that a
    // new stack was put in place.
    const cv::Mat image = win.work.stack;
    ++win.work._params_ver;  // processed with settings not yet saved
    ASSERT_FALSE(win._dirty_items().isEmpty());

    log->clear();
    answers->button = QStringLiteral("Cancelar");
    win.start_stack();
    ASSERT_EQ(calls("ask").size(), 1u);
    EXPECT_EQ(calls("ask")[0].title, QStringLiteral("Cambios sin guardar"));
    EXPECT_FALSE(win.frame._ui_busy);
    // The same data pointer shows that cancelling left the very same image in place, not an equal
    // copy. The window title must still name pila.png too.
    EXPECT_EQ(win.work.stack.data, image.data);
    EXPECT_TRUE(win.windowTitle().startsWith(QStringLiteral("pila.png — ")));

    log->clear();
    answers->button = QStringLiteral("Abrir sin guardar");
    win.start_stack();
    ASSERT_EQ(calls("ask").size(), 1u);
    ASSERT_TRUE(
        pump_until([&] { return finished(win) && win.work.stack.data != image.data; }, std::chrono::seconds(60)));
    // Both the origin flag and the title must move from the opened picture to the recording. The
    // flag matters for the next start, where the settings are changed again yet no question may
    // appear.
    EXPECT_TRUE(win.work._stack_origin.from_source);
    EXPECT_TRUE(win.windowTitle().startsWith(QStringLiteral("captura.ser — "))) << win.windowTitle().toStdString();

    // A new stack over the source's own is no other work: nothing is asked.
    ++win.work._params_ver;
    log->clear();
    // Holds the first stack's buffer alive for the same reason as above: the third run is
    // recognised by its new data pointer, which would prove nothing if the old memory could be
    // reused.
    const cv::Mat own = win.work.stack;
    win.start_stack();
    EXPECT_TRUE(calls("ask").empty());
    ASSERT_TRUE(pump_until([&] { return finished(win) && win.work.stack.data != own.data; }, std::chrono::seconds(60)));
}

// The source is assigned directly, without the grading step, so frames exist but their quality
// values do not. start_stack must then explain what is lacking and return before it sets the busy
// flag.
TEST_F(StackingRunTest, NoGrades_FaltaLaCalidadAndNothingStarts)
{
    MainWindow& win = make_answering();
    win.work.ser = std::make_shared<sources::SerFile>(ser_path);
    win.start_stack();
    ASSERT_EQ(calls("information").size(), 1u);
    EXPECT_EQ(calls("information")[0].title, QStringLiteral("Falta la calidad"));
    EXPECT_EQ(calls("information")[0].text,
              QStringLiteral("Abre un vídeo SER o AVI (o una carpeta de imágenes) y analiza primero su calidad."));
    EXPECT_FALSE(win.frame._ui_busy);
}

// Cancels a run at a known point. The gated source holds the worker inside a read, which gives the
// test time to try a second start and press stop. Afterwards the earlier stack, its tag and its
// version must be untouched.
TEST_F(StackingRunTest, StopMidStack_KeepsThePreviousResult)
{
    MainWindow& win = make_answering();
    auto gated = std::make_shared<GatedSource>(ser_path);
    open_graded(win, gated, 6);
    win.quality.after_stack_cb->setCurrentIndex(mainwindow::AFTER_RAW);
    const cv::Mat previous(50, 60, CV_32F, cv::Scalar(0.5));
    win._set_stack(previous);
    win.work._stack_tag = QStringLiteral("_previo");
    // Read after _set_stack and the tag are in place, so a difference at the end can come only
    // from the cancelled run.
    const int ver = win.work._params_ver;

    // The gate is closed before the click, otherwise the short job could finish before the test
    // reaches its checks. A waiting count above zero then proves that the worker has entered a
    // read.
    gated->close();
    win.quality.btn_stack->click();
    ASSERT_TRUE(wait_until([&] { return gated->waiting.load() > 0; }));
    // A second press while the job runs changes nothing of it.
    win.quality.btn_stack->setEnabled(true);
    win.start_stack();
    ASSERT_EQ(calls("information").size(), 1u);
    EXPECT_EQ(calls("information")[0].title, QStringLiteral("Ocupado"));
    // The pending tag belongs to the running job and will name its result. The refused second
    // start must therefore leave it as the first one set it, with 6 frames.
    EXPECT_EQ(win.quality._pending_tag, QStringLiteral("_n6_ap64_dr"));

    // Stop is pressed while the gate is still closed, so the request is already there when the
    // blocked read returns. In the opposite order the run might complete before it saw the
    // request.
    win.frame.btn_stop->click();
    gated->open();
    ASSERT_TRUE(pump_until([&] { return finished(win); }, std::chrono::seconds(60)));
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("Proceso cancelado."));
    EXPECT_EQ(win.frame.pbar->value(), 0);
    EXPECT_FALSE(win.frame.btn_stop->isEnabled());
    EXPECT_TRUE(win.quality.btn_stack->isEnabled());
    EXPECT_EQ(win.work.stack.data, previous.data);
    EXPECT_EQ(win.work._stack_tag, QStringLiteral("_previo"));
    EXPECT_EQ(win.work._params_ver, ver);
    // Saving the raw stack was selected, so a missing file shows that cancellation also skips the
    // automatic save.
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(file(QStringLiteral("captura_n6_ap64_dr_raw.tif")))));
}

// A zone run from press to result. The region holds left, top, right and bottom edges: 100 - 20 =
// 80 wide and 100 - 30 = 70 high, so at 2x the stack must be 160 by 140. The 3x chosen for whole
// frames would give 240 by 210.
TEST_F(StackingRunTest, ZoneRun_StacksTheEnlargedZoneWithItsPlan)
{
    MainWindow& win = window_with_ser(ser_path, 6);
    win.quality.after_stack_cb->setCurrentIndex(mainwindow::AFTER_NOTHING);
    win.work.roi = geometry::RegionRect{20, 30, 100, 100};
    win.quality.zone_box->setChecked(true);
    win.quality.zone_scale_cb->setCurrentText(QStringLiteral("2x"));
    win.quality.scale_cb->setCurrentText(QStringLiteral("3x"));  // a zone run ignores it
    win.quality.btn_stack->click();
    ASSERT_TRUE(win.frame._ui_busy);
    // Changing the zone during the run does not move its result.
    win.work.roi = geometry::RegionRect{0, 0, 70, 70};
    ASSERT_TRUE(pump_until([&] { return finished(win) && !win.work.stack.empty(); }, std::chrono::seconds(60)));

    EXPECT_EQ(win.work.stack.cols, 160);
    EXPECT_EQ(win.work.stack.rows, 140);
    ASSERT_TRUE(win.work._zone.has_value());
    // The result carries the plan fixed at the start. The region set during the run was 0, 0, 70,
    // 70, and reading it here would attach the wrong position to the finished image.
    EXPECT_EQ(win.work._zone->roi, (geometry::RegionRect{20, 30, 100, 100}));
    EXPECT_EQ(win.work._zone->scale, 2.0);
    EXPECT_EQ(win.work._zone->box.width(), 128);  // widened by 48 and held in the frame
    ASSERT_TRUE(win.work._zone->R_full.has_value());
    // This radius is in pixels of the original frame: it stays near 40 although the zone itself
    // was enlarged twice.
    EXPECT_NEAR(*win.work._zone->R_full, 40.0, 2.0);
    ASSERT_TRUE(win.work._zone->disc_frame.has_value());
    EXPECT_FALSE(win.quality._pending_zone.has_value());
    // The zone part of the tag gives left and top edge, then width by height, then the scale:
    // 20-30, 80x70, x2. Stacks of different zones of one recording thus get different file names.
    EXPECT_EQ(win.work._stack_tag, QStringLiteral("_n6_ap64_zona20-30-80x70_x2_dr"));
    EXPECT_FALSE(win.work._nodisc);
    EXPECT_TRUE(win.frame.status_lbl->text().startsWith(QStringLiteral("Apilado completado. No se ha guardado nada")));
}

// One region and scale with the expected answer. The title is both the switch between refusal and
// acceptance and the text the message box must show.
struct ZoneLimitCase {
    geometry::RegionRect roi;
    const char* scale;
    const char* title;  // empty: accepted
};

// Tries both sides of two limits. A width of 163 - 100 = 63 is refused and 64 is accepted. The
// large region is 2400 by 1600: at 4x it would become 9600 by 6400 and is refused, while 7200 by
// 4800 at 3x passes.
TEST_F(StackingRunTest, ZoneLimits_AnsweredByTheirBoxes)
{
    // A large frame of black frames: the limits are checked before any read
    // that matters, and the accepted plans are only planned.
    const ZoneLimitCase cases[] = {
        {{100, 100, 163, 300}, "2x", "Zona demasiado pequeña"},
        {{100, 100, 164, 164}, "2x", ""},
        {{800, 700, 3200, 2300}, "4x", "Demasiado grande"},
        {{800, 700, 3200, 2300}, "3x", ""},
    };
    MainWindow& win = make_answering();
    auto big = std::make_shared<FakeSource>(4);
    big->width = 4096;
    big->height = 3000;
    open_graded(win, big, 2);
    win.quality.zone_box->setChecked(true);
    for (const auto& c : cases) {
        log->clear();
        win.work.roi = c.roi;
        win.quality.zone_scale_cb->setCurrentText(QString::fromLatin1(c.scale));
        // Asking for the plan directly gives the decision without starting a worker. A refusal has
        // already shown its message box by the time the call returns, so callers need not report
        // it again.
        const mainwindow::QualityPage::ZoneDecision d = win.quality._zone_plan();
        if (*c.title) {
            EXPECT_TRUE(d.refused) << c.title;
            ASSERT_EQ(calls("information").size(), 1u) << c.title;
            EXPECT_EQ(calls("information")[0].title, QString::fromUtf8(c.title));
        } else {
            EXPECT_FALSE(d.refused);
            ASSERT_TRUE(d.run.has_value());
            EXPECT_TRUE(log->empty());
            EXPECT_EQ(d.run->plan.roi, c.roi);
        }
    }
    // Repeats the 63 pixel case through start_stack. The refusal must end the start before the
    // window turns busy or a pending tag is stored. The plans accepted above leave no tag either,
    // since they were never run.
    log->clear();
    win.work.roi = geometry::RegionRect{100, 100, 163, 300};
    win.start_stack();
    ASSERT_EQ(calls("information").size(), 1u);
    EXPECT_EQ(calls("information")[0].text,
              QStringLiteral("La zona debe medir como mínimo 64 px de lado para poder alinear en ella los fotogramas."));
    EXPECT_FALSE(win.frame._ui_busy);
    EXPECT_TRUE(win.quality._pending_tag.isEmpty());
}

// With the zone box ticked but no region drawn, the press must ask for a region. Falling back to
// the whole frame would silently give a result the user did not choose.
TEST_F(StackingRunTest, ZoneWithoutRegion_FaltaLaZona)
{
    MainWindow& win = window_with_ser(ser_path, 4);
    win.quality.zone_box->setChecked(true);
    win.quality.btn_stack->click();
    const auto info = calls("information");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].title, QStringLiteral("Falta la zona"));
    EXPECT_FALSE(win.frame._ui_busy);
}

// A region near the top left corner: its surrounding box cannot reach below 0, so it starts
// exactly at the frame edge and the region is no longer centred in it.
TEST_F(StackingRunTest, ZonePlan_BoxCutAtTheFrameEdge)
{
    MainWindow& win = make_answering();
    auto src = std::make_shared<FakeSource>(3);
    src->width = 1920;
    src->height = 1080;
    open_graded(win, src, 1);
    win.quality.zone_box->setChecked(true);
    win.work.roi = geometry::RegionRect{10, 10, 80, 80};
    const auto d = win.quality._zone_plan();
    ASSERT_TRUE(d.run.has_value());
    EXPECT_EQ(d.run->plan.box, (geometry::RegionRect{0, 0, 160, 160}));
    // The crop is given as offset and size inside the box, not as edges: 10 - 0 = 10 from the left
    // and top, and 80 - 10 = 70 for both sides.
    EXPECT_EQ(d.run->crop, (stacking::StackCrop{10, 10, 70, 70}));
    // Black frames show no disc.
    EXPECT_FALSE(d.run->plan.R_full.has_value());
    EXPECT_FALSE(d.run->plan.disc_frame.has_value());
    // A decision has three outcomes: refused, a zone run, or neither. The last means that the zone
    // option is off and the whole frame is to be stacked, so an empty run must not be read as a
    // refusal.
    win.quality.zone_box->setChecked(false);
    const auto off = win.quality._zone_plan();
    EXPECT_FALSE(off.refused);
    EXPECT_FALSE(off.run.has_value());
}

struct AutosaveCase {
    int choice;
    const char* button;  // answer of the question box
    bool raw;
    const char* status;
};

// Hands a finished stack to _on_stack_done once per setting and compares files, status and
// questions. The question box appears just for AFTER_ASK, and an answer that picks no save option
// leaves the disk untouched.
TEST_F(StackingRunTest, Autosave_FollowsTheChoice)
{
    const AutosaveCase cases[] = {
        {mainwindow::AFTER_NOTHING, "", false,
         "Apilado completado. No se ha guardado nada (puedes hacerlo desde «Guardado»)."},
        {mainwindow::AFTER_ASK, "", false,
         "Apilado completado. No se ha guardado nada (puedes hacerlo desde «Guardado»)."},
        {mainwindow::AFTER_ASK, "No guardar", false,
         "Apilado completado. No se ha guardado nada (puedes hacerlo desde «Guardado»)."},
        {mainwindow::AFTER_ASK, "Solo el RAW", true, "Apilado completado. Guardado: captura_n50_ap64_dr_raw.tif"},
        {mainwindow::AFTER_RAW, "", true, "Apilado completado. Guardado: captura_n50_ap64_dr_raw.tif"},
        {mainwindow::AFTER_RAW_AND_SHARP, "", true,
         "Apilado completado. Guardados: captura_n50_ap64_dr_raw.tif y _afilat.png"},
    };
    MainWindow& win = window_with_ser(ser_path, 4);
    const QString raw = QString::fromStdString(file(QStringLiteral("captura_n50_ap64_dr_raw.tif")));
    const QString sharp = QString::fromStdString(file(QStringLiteral("captura_n50_ap64_dr_afilat.png")));
    cv::Mat st(40, 30, CV_32F, cv::Scalar(0.25));
    st.at<float>(3, 4) = 3.0f;  // above 1: saturates
    for (const auto& c : cases) {
        // The cases share their file names, so leftovers of an earlier one would make a missing
        // save look like a success.
        QFile::remove(raw);
        QFile::remove(sharp);
        log->clear();
        answers->button = QString::fromUtf8(c.button);
        win.quality.after_stack_cb->setCurrentIndex(c.choice);
        // Stands in for the start of a run, which stores the tag. The name follows this value and
        // not the window's own selection: 4 frames are selected here, yet the files say n50.
        win.quality._pending_tag = QStringLiteral("_n50_ap64_dr");
        win._on_stack_done(st);
        EXPECT_EQ(win.work._stack_tag, QStringLiteral("_n50_ap64_dr"));
        EXPECT_EQ(QFileInfo::exists(raw), c.raw) << c.choice << c.button;
        EXPECT_EQ(win.frame.status_lbl->text(), QString::fromUtf8(c.status)) << c.choice << c.button;
        EXPECT_EQ(calls("ask").size(), c.choice == mainwindow::AFTER_ASK ? 1u : 0u);
        if (c.choice == mainwindow::AFTER_ASK) {
            EXPECT_EQ(calls("ask")[0].title, QStringLiteral("Guardar el apilado"));
        }
        // Written with the processed image, the work counts as saved.
        EXPECT_EQ(win.work._saved_ver == win.work._params_ver, c.choice == mainwindow::AFTER_RAW_AND_SHARP);
        EXPECT_EQ(QFileInfo::exists(sharp), c.choice == mainwindow::AFTER_RAW_AND_SHARP);
        if (c.raw) {
            const auto img = sources::imread_unicode(raw.toStdString());
            ASSERT_TRUE(img.has_value());
            // Row 3, column 4 held 3.0, three times full scale, and must be stored as the 16-bit
            // maximum.
            EXPECT_EQ(img->at<std::uint16_t>(3, 4), 65535);
            EXPECT_EQ(img->at<std::uint16_t>(0, 0), 16384);  // 0.25 x 65535 + 0.5, truncated
        }
    }
}

// The clone is needed because a plain cv::Mat copy would share its pixels with st and change along
// with it. The infinity norm is the largest single difference, so 0.0 means that not one pixel
// moved.
TEST_F(StackingRunTest, SetStack_LeavesTheImageUnchanged)
{
    MainWindow& win = window_with_ser(ser_path, 4);
    const cv::Mat st = disc_image(120, 100, 60, 50, 30);
    const cv::Mat before = st.clone();
    win._set_stack(st);
    EXPECT_EQ(cv::norm(win.work.stack, before, cv::NORM_INF), 0.0);
}

// For a folder of images the source path ends in a slash and its name may contain a dot. The name
// must be kept whole: treating .v2 as an extension would give frames_n50_ap64_dr_raw.tif. The file
// goes next to the folder, not into it.
TEST_F(StackingRunTest, Autosave_ImageFolderSavesBesideItUnderItsWholeName)
{
    MainWindow& win = make_answering();
    const QString folder = QString::fromStdString(file(QStringLiteral("frames.v2")));
    QDir().mkpath(folder);
    auto src = std::make_shared<FakeSource>(3);
    src->path = (folder + QStringLiteral("/")).toStdString();
    open_graded(win, src, 1);
    win.quality.after_stack_cb->setCurrentIndex(mainwindow::AFTER_RAW);
    win.quality._pending_tag = QStringLiteral("_n50_ap64_dr");
    win._on_stack_done(cv::Mat(20, 20, CV_32F, cv::Scalar(0.5)));
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(file(QStringLiteral("frames.v2_n50_ap64_dr_raw.tif")))));
    EXPECT_EQ(win.frame.status_lbl->text(),
              QStringLiteral("Apilado completado. Guardado: frames.v2_n50_ap64_dr_raw.tif"));
}

// The stack itself is done when the save fails, so the status must say both. The comparison stops
// at the colon because the text after it depends on the error.
TEST_F(StackingRunTest, Autosave_UnwritableFolderReported)
{
    MainWindow& win = make_answering();
    auto src = std::make_shared<FakeSource>(3);
    src->path = "/nonexistent-folder/sub/captura.ser";
    open_graded(win, src, 1);
    win.quality.after_stack_cb->setCurrentIndex(mainwindow::AFTER_RAW);
    win.quality._pending_tag = QStringLiteral("_n1_ap0");
    win._on_stack_done(cv::Mat(20, 20, CV_32F, cv::Scalar(0.5)));
    EXPECT_TRUE(win.frame.status_lbl->text().startsWith(
        QStringLiteral("Apilado completado, pero no se ha podido guardar automáticamente: ")))
        << win.frame.status_lbl->text().toStdString();
}

// Outcomes of the disc search in one window: found, then not found on an even grey image, which
// must also clear the disc left by the first call. The last part checks that without a source the
// status line is left alone.
TEST_F(StackingRunTest, SetStack_DiscOrNoDiscStatus)
{
    MainWindow& win = window_with_ser(ser_path, 4);
    win._set_stack(disc_image(200, 200, 100, 100, 60));
    ASSERT_TRUE(win.work._disc.has_value());
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("Apilado completado. Ahora puedes procesar la imagen."));
    win._set_stack(cv::Mat(100, 100, CV_32F, cv::Scalar(0.5)));
    EXPECT_FALSE(win.work._disc.has_value());
    EXPECT_TRUE(win.work._nodisc);
    EXPECT_TRUE(win.frame.status_lbl->text().startsWith(
        QStringLiteral("Apilado completado. No se ha encontrado el borde del disco")));
    // With no source open the callers report for themselves.
    win.work.ser.reset();
    win._status(QStringLiteral("antes"));
    win._set_stack(disc_image(200, 200, 100, 100, 60));
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("antes"));
}

// A zone stack's status adds a sentence when a stretch of the limb is in
// the zone, and another when the disc was not whole on the frame.
TEST_F(StackingRunTest, SetStack_ZoneStatusNamesLimbAndScaleBar)
{
    MainWindow& win = window_with_ser(ser_path, 4);
    const QString done = QStringLiteral("Apilado de la zona completado. Ahora puedes procesar la imagen.");
    const QString limb =
        QStringLiteral(" En la zona se ve un tramo del limbo: las herramientas de protuberancias están activas.");
    const QString no_bar = QStringLiteral(" (Sin barra de escala: el disco no se veía entero en el fotograma.)");
    struct Case {
        bool disc_in_zone;
        bool whole_disc;
        QString want;
    };
    for (const Case& c : {Case{true, true, done + limb}, Case{true, false, done + limb + no_bar},
                          Case{false, true, done}, Case{false, false, done + no_bar}}) {
        // The image is even grey and has no edge to find, so a disc in the result can come only
        // from the plan's disc_frame. R_full is set independently of it, which lets the four
        // combinations separate the two sentences.
        mainwindow::ZonePlan z;
        z.roi = geometry::RegionRect{0, 0, 100, 100};
        z.box = z.roi;
        if (c.disc_in_zone)
            z.disc_frame = geometry::Disc{50.0, 50.0, 30.0};
        if (c.whole_disc)
            z.R_full = 30.0;
        win._set_stack(cv::Mat(100, 100, CV_32F, cv::Scalar(0.5)), z);
        EXPECT_EQ(win.work._disc.has_value(), c.disc_in_zone);
        EXPECT_EQ(win.frame.status_lbl->text(), c.want) << c.disc_in_zone << c.whole_disc;
    }
}

// 10 frames are selected, but 5 of the 12 are marked bad, which leaves 7 to stack. The label must
// show the smaller number. The flags are assigned directly, so the button has to be refreshed by
// hand.
TEST_F(StackingRunTest, StackButton_CountsOnlyFramesThatWillBeStacked)
{
    MainWindow& win = window_with_ser(ser_path, 10);
    std::vector<bool> bad(12, false);
    for (int i : {0, 1, 2, 3, 4})
        bad[static_cast<std::size_t>(i)] = true;
    win.work.bad = bad;
    win._update_stack_enabled();
    EXPECT_EQ(win.quality.btn_stack->text(), QStringLiteral("▶  Apilar los 7 mejores fotogramas"));
}

}  // namespace

// cv::Mat takes rows first, so the stack is 20 wide and 10 high. After a quarter turn the
// unprocessed view must be 10 by 20, like the processed one, or switching between them would show
// differently turned pictures.
TEST_F(StackingRunTest, UnprocessedView_OrientedLikeTheResult)
{
    auto& win = make();
    win.work._orient.k = 1;  // a quarter turn
    cv::Mat st(10, 20, CV_32F, cv::Scalar(0.5));
    st.at<float>(0, 0) = 3.0f;  // above 1: clipped on display
    win._set_stack(st);
    ASSERT_FALSE(win.frame._raw_qimg.isNull());
    EXPECT_EQ(win.frame._raw_qimg.width(), 10);
    EXPECT_EQ(win.frame._raw_qimg.height(), 20);
    // The orientation is reset before the bright pixel is checked, because the turn would have
    // moved it from position 0, 0 to another corner.
    win.work._orient = {};
    win._set_stack(st);
    EXPECT_EQ(win.frame._raw_qimg.width(), 20);
    EXPECT_EQ(win.frame._raw_qimg.pixelColor(0, 0), QColor(255, 255, 255));
}
