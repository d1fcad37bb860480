// The annotation step in the window: the full-size result as the page's
// background, its diagnostics, the save preview, session annotations and
// the annotated image.
#include "tests/mainwindow/fixture.h"

#include "annotation/annotator_page.h"
#include "annotation/region.h"
#include "annotation/scene.h"
#include "annotation/view.h"
#include "geometry/ephemeris.h"
#include "geometry/orient.h"
#include "mainwindow/session_meta.h"
#include "publishing/observation_log.h"
#include "sources/session_file.h"
#include "mainwindow/processing/pipeline_seam.h"
#include "mainwindow/save_names.h"
#include "widgets/image_view.h"
#include "widgets/save_preview.h"
#include "tests/support/synthetic_sun.h"

#include <opencv2/imgcodecs.hpp>

#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTemporaryDir>

#include <atomic>
#include <functional>

namespace brennic::testing {

namespace {

using mainwindow::MainWindow;

// A colour result of the size asked for, counting its computations.
class SizedPipeline : public mainwindow::Pipeline {
public:
    // The size is read anew in every process_image call, so a test can change it while the window
    // already holds the pipeline. Atomics keep these reads and the counter free of data races if
    // the window computes on another thread.
    std::atomic<int> w{400}, h{300}, calls{0};
    cv::Mat process_image(const cv::Mat&, const processing::ProcParams&, const cv::Mat&) override
    {
        // Counting here lets a test tell a kept result from a second computation.
        ++calls;
        // cv::Mat takes rows before columns, hence h before w. The input image is ignored, so the
        // result's size depends on the pipeline alone. The three channels differ, which would
        // expose a channel swap, and their mean is (0.25 + 0.5 + 0.75) / 3 = 0.5, the figure the
        // diagnostics test looks for.
        return cv::Mat(h, w, CV_32FC3, cv::Scalar(0.25, 0.5, 0.75));
    }
};

// Dialogs that answer from preset fields. Each override first calls the recording base, so the
// call still lands in the log, then drops the base's answer and returns its own.
class AnswerDialogs : public RecordingDialogs {
public:
    using RecordingDialogs::RecordingDialogs;
    // Declining is the default, so a test that needs consent has to set Yes before the step that
    // asks.
    QMessageBox::StandardButton answer = QMessageBox::No;
    // The save dialog's answer: the typed name and the chosen entry.
    QString save_path, save_filter, offered_filters;
    QMessageBox::StandardButton question(QWidget* p, const QString& t, const QString& x, QMessageBox::StandardButtons b,
                                         QMessageBox::StandardButton d) override
    {
        RecordingDialogs::question(p, t, x, b, d);
        return answer;
    }
    QString getSaveFileName(QWidget* p, const QString& c, const QString& dir, const QString& f,
                            QString* selected) override
    {
        RecordingDialogs::getSaveFileName(p, c, dir, f, selected);
        offered_filters = f;
        // The caller may pass no pointer for the chosen entry; it is written only when there is
        // one, as the native dialog would do.
        if (selected)
            *selected = save_filter;
        // Left unset, this is an empty string, which is how Qt's own dialog reports a cancelled
        // choice.
        return save_path;
    }
};

// Opens a window on the sized pipeline and keeps hold of both the pipeline and the dialogs, so a
// test can alter their answers after the window is built.
struct AnnotationStepTest : WindowFixture {
    std::shared_ptr<SizedPipeline> pipe = std::make_shared<SizedPipeline>();
    // Not owned: the window takes the dialogs over in open(). Null before open(), and usable only
    // while that window lives.
    AnswerDialogs* dlg = nullptr;

    MainWindow& open()
    {
        auto d = std::make_unique<AnswerDialogs>(log);
        // The raw pointer has to be taken before the move below, which leaves d empty.
        dlg = d.get();
        w = std::make_unique<MainWindow>(std::move(d), pipe);
        w->work.ser = std::make_shared<FakeSource>();
        // The stack is 40 x 30 while the pipeline answers 400 x 300, so a size check shows whether
        // the page got the processed result or the bare stack.
        w->work.stack = cv::Mat(30, 40, CV_32F, cv::Scalar(0.5));
        // Source and stack were put in place directly, without the loading path, so the steps have
        // to be brought up to date by hand before a test moves between them.
        w->_update_steps();
        return *w;
    }
    // A new result for the same stack, as after a parameter change.
    void reprocess(MainWindow& win, int width, int height)
    {
        pipe->w = width;
        pipe->h = height;
        // The pipeline's new size alone is invisible to the window. Raising the parameter version
        // is what makes the kept result out of date, so the next step that needs it computes
        // again.
        ++win.work._params_ver;
    }
};

TEST_F(AnnotationStepTest, StepFour_OpensOnTheFullSizeResultAndPrintsItsDiagnostics)
{
    MainWindow& win = open();
    ::testing::internal::CaptureStdout();
    win.go_step(mainwindow::STEP_ANNOT);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(win.frame.pages->currentIndex(), mainwindow::STEP_ANNOT);
    EXPECT_EQ(win.frame.view_stack->currentWidget(), static_cast<QWidget*>(win.annotation.annot_view));
    ASSERT_TRUE(win.annotation.annot->scene->bg);
    EXPECT_EQ(win.annotation.annot->scene->bg->size(), QSize(400, 300));
    EXPECT_EQ(win.annotation.annot->base_name, win._report_stem());
    // The array is reported as rows, columns, channels, whereas the QImage line below gives width
    // x height, so the same picture reads 300, 400 here and 400 x 300 there.
    EXPECT_NE(out.find("Dimensiones: (300, 400, 3)"), std::string::npos) << out;
    EXPECT_NE(out.find("Media: 0.5"), std::string::npos) << out;
    EXPECT_NE(out.find("QImage dimensiones: 400 x 300"), std::string::npos) << out;
    EXPECT_NE(out.find("Número de vistas: 1"), std::string::npos) << out;
    // Emitting the page's own signal checks the connection to the window's status label without
    // depending on what message an action would produce.
    emit win.annotation.annot->status(QStringLiteral("hola"));
    EXPECT_EQ(win.frame.status_lbl->text(), "hola");
}

TEST_F(AnnotationStepTest, AnnotatedPng_Is16BitWithTheItemsOverTheResult)
{
    MainWindow& win = open();
    win.go_step(mainwindow::STEP_ANNOT);
    win.annotation.annot->add_region();
    EXPECT_TRUE(win.annotation.annot->is_dirty());
    QTemporaryDir dir;
    const QString path = dir.filePath("a.png");
    EXPECT_EQ(win.save_annotated(path), path);
    const cv::Mat png = cv::imread(path.toStdString(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(png.empty());
    EXPECT_EQ(png.depth(), CV_16U);
    EXPECT_EQ(png.size(), cv::Size(400, 300));
    // Untouched corner: the result itself; the region box is drawn at the centre.
    EXPECT_EQ(png.at<cv::Vec3w>(5, 5), cv::Vec3w(16384, 32768, 49151));
    // The centre of a 400 x 300 image is (200, 150); this window spans x 150 to 249 and y 100 to
    // 199 around it, where the region is drawn.
    const cv::Mat box = png(cv::Rect(150, 100, 100, 100));
    cv::Mat diff;
    // The result in 16 bits: 0.25 x 65535 = 16383.75 gives 16384, 0.5 gives 32767.5 and so 32768,
    // and 0.75 gives 49151.25 and so 49151. Whatever differs from this is drawing.
    cv::absdiff(box, cv::Scalar(16384, 32768, 49151), diff);
    // countNonZero takes a single channel, so the three are laid out as one first. The threshold
    // of 1000 out of 65535 keeps rounding differences from passing as a drawn item.
    EXPECT_GT(cv::countNonZero(diff.reshape(1) > 1000), 0);
    EXPECT_FALSE(win.annotation.annot->is_dirty());
    // Saving the annotated image also counts as saving the current result, not only the
    // annotations.
    EXPECT_EQ(win.work._saved_ver, win.work._params_ver);
    // The composed image never changed the result.
    EXPECT_EQ(win.work.processed.at<cv::Vec3f>(150, 200), cv::Vec3f(0.25f, 0.5f, 0.75f));
}

TEST_F(AnnotationStepTest, AnnotatedSaveDialog_BareNameTakesTheChosenEntrysFormat)
{
    MainWindow& win = open();
    win.go_step(mainwindow::STEP_ANNOT);
    QTemporaryDir dir;
    // The signatures are built with an explicit length because the TIFF one ends in a zero byte;
    // from the bare literal the string would stop after three characters.
    struct Case {
        const char* filter;
        const char* ext;
        std::string magic;
        int depth;
    } cases[] = {
        {"PNG 16 bits (*.png)", ".png", std::string("\x89PNG", 4), CV_16U},
        {"TIFF 16 bits (*.tif *.tiff)", ".tif", std::string("II*\0", 4), CV_16U},
        {"JPEG 8 bits (*.jpg *.jpeg)", ".jpg", std::string("\xFF\xD8\xFF", 3), CV_8U},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        // The previous round's save cleared the dirty flag. A new region sets it again, so the
        // check at the end of the round proves that this save cleared it.
        win.annotation.annot->add_region();
        dlg->save_path = dir.filePath(QStringLiteral("sol"));
        dlg->save_filter = QString::fromLatin1(c.filter);
        const QString expect = dir.filePath(QStringLiteral("sol") + QLatin1String(c.ext));
        EXPECT_EQ(win.save_annotated(), expect);
        EXPECT_EQ(dlg->offered_filters, mainwindow::SAVE_FILTERS);
        // The extension must be added before writing; a file under the bare name would mean the
        // image was written to the typed path as well.
        EXPECT_FALSE(QFileInfo::exists(dlg->save_path));
        QFile f(expect);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        // The leading bytes show the real encoding, which a correct extension alone would not.
        EXPECT_EQ(f.read(static_cast<qint64>(c.magic.size())).toStdString(), c.magic);
        const cv::Mat img = cv::imread(expect.toStdString(), cv::IMREAD_UNCHANGED);
        EXPECT_EQ(img.depth(), c.depth);
        EXPECT_FALSE(win.annotation.annot->is_dirty());
    }
    // Folder and entry are remembered from save to save, so after the loop the entry is that of
    // the last case, JPEG.
    EXPECT_EQ(win._last_dir(), dir.path());
    EXPECT_EQ(win._last_save_filter, QStringLiteral("JPEG 8 bits (*.jpg *.jpeg)"));
}

TEST_F(AnnotationStepTest, ReducedSize_LimitsTheWidthTiesToEven)
{
    MainWindow& win = open();
    // Scaling 3000 x 2001 to a width of 1500 gives a height of 1000.5. Ties to even make that
    // 1000; rounding halves up would give 1001.
    reprocess(win, 3000, 2001);
    QComboBox sizes;
    sizes.addItems({"Original (resolución completa)", "Reducida (1500 px de ancho)"});
    sizes.setCurrentIndex(1);
    win.annotation.ann_size_cb = &sizes;
    ASSERT_TRUE(win.annotation._sync_annot_base());
    EXPECT_EQ(win.annotation._compose_annotated().size(), cv::Size(1500, 1000));
    // Passing true asks for the full size whatever the combo says.
    EXPECT_EQ(win.annotation._compose_annotated(true).size(), cv::Size(3000, 2001));
    // At 1200 the width is already below the limit, and the image must not be enlarged to 1500.
    reprocess(win, 1200, 900);
    ASSERT_TRUE(win.annotation._sync_annot_base());
    EXPECT_EQ(win.annotation._compose_annotated().size(), cv::Size(1200, 900));
    // The combo is local to this test while the window lives on in the fixture, so the pointer is
    // cleared before the combo is destroyed.
    win.annotation.ann_size_cb = nullptr;
}

TEST_F(AnnotationStepTest, SavePreviewTwice_PrintsTwiceComputesOnceFullSizeRightPane)
{
    MainWindow& win = open();
    win.annotation.annot->reset();
    ::testing::internal::CaptureStdout();
    win.go_step(mainwindow::STEP_SAVE);
    // Shows the page a second time without changing any parameter: the diagnostics print again,
    // but the result comes from the one computation already made.
    win._show_page(mainwindow::STEP_SAVE);
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::size_t n = 0;
    for (auto p = out.find("DIAGNÓSTICO QIMAGE / ESCENA"); p != std::string::npos;
         p = out.find("DIAGNÓSTICO QIMAGE / ESCENA", p + 1))
        ++n;
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(pipe->calls.load(), 1);
    EXPECT_EQ(win.frame.save_preview->right->main.size(), QSize(400, 300));

    // Without a stack there is nothing to process, so the sync has to report failure and print the
    // reason.
    win.work.stack.release();
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(win.annotation._sync_annot_base());
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("ERROR: no hay imagen procesada"), std::string::npos);
}

TEST_F(AnnotationStepTest, WorkSessionAnnotations_AppliedOnceAndMarkedSaved)
{
    MainWindow& win = open();
    {
        // A separate page with a background of the same size produces the session data. It is gone
        // by the end of the block, so the pending data has to stand on its own.
        annotation::AnnotatorPage other(&win.settings);
        other.set_base(QImage(400, 300, QImage::Format_RGB888), cv::Mat(300, 400, CV_32FC3, cv::Scalar(0)));
        other.add_region();
        other.add_region();
        win.annotation._pending_annot = other.session_dict();
    }
    win.go_step(mainwindow::STEP_ANNOT);
    EXPECT_EQ(win.annotation.annot->scene->annotations.size(), 2u);
    EXPECT_FALSE(win.annotation.annot->is_dirty());
    EXPECT_FALSE(win.annotation._pending_annot);
    // A third region makes a repeated application visible: if the two session ones were applied
    // again on return, the count would no longer be 3.
    win.annotation.annot->add_region();
    win.go_step(mainwindow::STEP_PROCESS);
    win.go_step(mainwindow::STEP_ANNOT);
    EXPECT_EQ(win.annotation.annot->scene->annotations.size(), 3u);  // not applied again

    Json bad = win.annotation.annot->session_dict();
    // A region without its box cannot be restored. The pending data must still be dropped, so it
    // is not tried again at each visit, and the three regions on the page must survive the failed
    // attempt.
    bad["estat"]["regions"][0].erase("box");
    win.annotation._pending_annot = bad;
    win.go_step(mainwindow::STEP_ANNOT);
    EXPECT_FALSE(win.annotation._pending_annot);
    EXPECT_TRUE(win.frame.status_lbl->text().startsWith("No se han podido recuperar las anotaciones de la sesión ("));
    EXPECT_EQ(win.annotation.annot->scene->annotations.size(), 3u);
}

TEST_F(AnnotationStepTest, QuarterTurnAfterAnnotating_AsksBeforeDropping)
{
    MainWindow& win = open();
    win.go_step(mainwindow::STEP_ANNOT);
    win.annotation.annot->add_region();
    win.go_step(mainwindow::STEP_PROCESS);
    // Width and height swap, as after a quarter turn, so the annotations no longer fit the
    // background they were placed on.
    reprocess(win, 300, 400);
    dlg->answer = QMessageBox::No;
    win.go_step(mainwindow::STEP_ANNOT);
    EXPECT_EQ(calls("question").size(), 1u);
    // A refusal cancels the whole step: the window stays on processing, and the page keeps both
    // its region and its old background.
    EXPECT_EQ(win.frame.pages->currentIndex(), mainwindow::STEP_PROCESS);
    EXPECT_EQ(win.annotation.annot->scene->annotations.size(), 1u);
    EXPECT_EQ(win.annotation.annot->scene->bg->size(), QSize(400, 300));
    // Saving needs the same sync, so it asks again; the refusal comes back as an empty path.
    EXPECT_EQ(win.save_annotated(QStringLiteral("/tmp/never.png")), QString());
    EXPECT_EQ(calls("question").size(), 2u);
    EXPECT_TRUE(calls("information").empty());  // the user said no: no further box

    dlg->answer = QMessageBox::Yes;
    win.go_step(mainwindow::STEP_ANNOT);
    EXPECT_EQ(win.frame.pages->currentIndex(), mainwindow::STEP_ANNOT);
    EXPECT_TRUE(win.annotation.annot->scene->annotations.empty());
    EXPECT_EQ(win.annotation.annot->scene->bg->size(), QSize(300, 400));

    // Clean annotations go without a question.
    win.go_step(mainwindow::STEP_PROCESS);
    reprocess(win, 400, 300);
    win.go_step(mainwindow::STEP_ANNOT);
    // Still three: two refusals and one consent. Dropping the region left nothing unsaved, so this
    // turn passes in silence.
    EXPECT_EQ(calls("question").size(), 3u);
    EXPECT_EQ(win.frame.pages->currentIndex(), mainwindow::STEP_ANNOT);
}

TEST_F(AnnotationStepTest, NewSource_ResetsThePageAndTakesTheRecordingData)
{
    MainWindow& win = open();
    win.go_step(mainwindow::STEP_ANNOT);
    win.annotation.annot->add_region();
    // Annotations still waiting from the earlier session must be discarded too, or they would land
    // on the new recording.
    win.annotation._pending_annot = Json::object();
    auto src = std::make_shared<FakeSource>();
    src->observer = "Observadora";
    src->date_utc = "2024-05-09 10:11:12 UTC";
    win._load_source(src, QStringLiteral("/tmp/fake.ser"), QStringLiteral("abierto"));
    EXPECT_FALSE(win.annotation.annot->scene->bg);
    EXPECT_FALSE(win.annotation.annot->is_dirty());
    EXPECT_FALSE(win.annotation._pending_annot);
    EXPECT_EQ(win.annotation.annot->ed_obs->text(), "Observadora");
}

TEST_F(AnnotationStepTest, OpenedWithoutATime_NothingOfThePreviousRecordingsTimeStays)
{
    MainWindow& win = open();
    QTemporaryDir dir;
    const QString png = dir.filePath(QStringLiteral("apilado.png"));
    ASSERT_TRUE(cv::imwrite(png.toStdString(), cv::Mat(20, 30, CV_16U, cv::Scalar(30000))));
    const QString session = dir.filePath(QStringLiteral("trabajo.qelvor"));
    mainwindow::SessionSnapshot snap;
    snap.palette = "Gris";
    sources::write_session_file(session.toStdString(), mainwindow::session_meta_json(snap),
                                {{"stack", cv::Mat(20, 30, CV_32F, cv::Scalar(0.5))}});
    // Each way of opening replaces a recording that had a time with something that carries none.
    const std::pair<const char*, std::function<void()>> openers[] = {
        {"recording without time", [&] { win._load_source(std::make_shared<FakeSource>(), "/tmp/sin_hora.ser", {}); }},
        {"stacked image", [&] { win.open_image(png); }},
        {"work session", [&] { win.open_work_session(session); }},
    };
    for (const auto& [what, opener] : openers) {
        SCOPED_TRACE(what);
        // Every round starts from a timed recording, so there is an old time that could wrongly
        // remain.
        auto timed = std::make_shared<FakeSource>();
        timed->date_utc = "2023-08-15 08:30:00 UTC";
        win._load_source(timed, QStringLiteral("/tmp/fake.ser"), QStringLiteral("abierto"));
        ASSERT_EQ(win.annotation.annot->ed_date->text(), "2023-08-15 08:30 UT");
        ASSERT_TRUE(win.annotation.annot->pbl);
        // The page falls back to the current time, shown to the minute. The clock is read on both
        // sides of the opening because the minute may turn in between: from 10:14:59 to 10:15:00,
        // either text is right.
        const geometry::Instant before = geometry::utc_now();
        opener();
        const geometry::Instant after = geometry::utc_now();
        const std::string shown = win.annotation.annot->ed_date->text().toStdString();
        EXPECT_TRUE(shown == geometry::format_instant(before, "%Y-%m-%d %H:%M UT") ||
                    shown == geometry::format_instant(after, "%Y-%m-%d %H:%M UT"))
            << shown;
        // The log row is checked apart from the visible field, since it keeps date and hour
        // separately and could hold on to the old time by itself.
        const publishing::ObservationLogRow row = win.annotation.annot->log_row("x", "x.png");
        EXPECT_TRUE(row.data + " " + row.hora_ut + " UT" == geometry::format_instant(before, "%Y-%m-%d %H:%M UT") ||
                    row.data + " " + row.hora_ut + " UT" == geometry::format_instant(after, "%Y-%m-%d %H:%M UT"))
            << row.data << " " << row.hora_ut;
        EXPECT_FALSE(win.annotation.annot->pbl);
        EXPECT_TRUE(row.p.empty());
        EXPECT_TRUE(win.annotation.annot->ed_pos->text().isEmpty());
        EXPECT_TRUE(calls("critical").empty());
    }
}

TEST_F(AnnotationStepTest, ViewBarAndZone_ReachTheAnnotationPage)
{
    MainWindow& win = open();
    win.go_step(mainwindow::STEP_ANNOT);
    QPushButton* one = nullptr;
    QPushButton* fit = nullptr;
    for (QPushButton* b : win.findChildren<QPushButton*>()) {
        if (b->text() == "1:1")
            one = b;
        // The tooltip is compared as well, so another button with the same text is not taken for
        // the view bar's.
        if (b->text() == "Ajustar" && b->toolTip() == "Ajustar a la ventana")
            fit = b;
    }
    ASSERT_TRUE(one && fit);
    one->click();
    EXPECT_DOUBLE_EQ(win.annotation.annot_view->zoom(), 1.0);
    EXPECT_EQ(win.frame.zoom_lbl->text(), "100 %");
    fit->click();
    EXPECT_TRUE(win.annotation.annot_view->_fit);

    mainwindow::ZonePlan z;
    z.scale = 2.0;
    z.R_full = 900.0;
    win.work._zone = z;
    // Setting the zone in the work does not reach the page; this call carries it over, and the
    // same holds for the reset further down. The new zone also marks the page's disc as stale.
    win.quality._apply_zone_state();
    ASSERT_TRUE(win.annotation.annot->zone);
    EXPECT_EQ(win.annotation.annot->zone->R_full, 900.0);
    EXPECT_EQ(win.annotation.annot->zone->scale, 2.0);
    EXPECT_TRUE(win.annotation.annot->_stale_disc);
    win.work._zone.reset();
    win.quality._apply_zone_state();
    EXPECT_FALSE(win.annotation.annot->zone);
}

// The page measures on the disc the work uses, carried through the turn and
// the crop: a mosaic's, found along its covered limb, and none where the
// work has none (the edge of the covered ground is no limb).
TEST_F(AnnotationStepTest, MosaicBackground_TakesTheWorksDiscThroughTurnAndCrop)
{
    using namespace geometry::testing;
    struct Case {
        const char* what;
        bool limb;
    };
    for (const Case& c : {Case{"arc of a large disc", true}, Case{"no limb in view", false}}) {
        SCOPED_TRACE(c.what);
        cv::Mat img, cover;
        if (c.limb) {
            // A band along the limb of a disc centred past the lower right corner.
            img = make_sun(recorded(500, 650, 600.0, 560.0, 680.0));
            cover = cv::Mat(img.size(), CV_8U, cv::Scalar(0));
            // The two circles leave a ring of radius 520 to 770, so the limb at 680 lies inside
            // the covered ground with margin on both sides. The order matters: drawn last, the
            // larger circle would fill the hole.
            cv::circle(cover, {600, 560}, 680 + 90, cv::Scalar(1), cv::FILLED);
            cv::circle(cover, {600, 560}, 680 - 160, cv::Scalar(0), cv::FILLED);
        } else {
            // The farthest image corner is about 410 pixels from the centre, well within the
            // radius of 900, so no limb is visible. The only round edge is that of the covered
            // circle of radius 200, which must not be taken for one.
            img = make_sun(recorded(500, 650, 325.0, 250.0, 900.0));
            cover = cv::Mat(img.size(), CV_8U, cv::Scalar(0));
            cv::circle(cover, {325, 250}, 200, cv::Scalar(1), cv::FILLED);
        }
        img.setTo(0, cover == 0);
        MainWindow& win = make();
        win._set_stack(img, std::nullopt, cover);
        ASSERT_EQ(win.work._disc.has_value(), c.limb);
        win.work._orient.k = 1;
        win.work._crop.mode = "manual";
        win.work._crop.rect = std::array<double, 4>{0.1, 0.1, 0.9, 0.9};
        // Turn and crop were written straight into the work, so the version has to be raised for
        // the result to be computed with them.
        ++win.work._params_ver;
        ASSERT_TRUE(win.annotation._sync_annot_base());
        annotation::AnnotatorPage& page = *win.annotation.annot;
        ASSERT_EQ(page.scene->bg->size(), QSize(400, 520));  // turned to 500 x 650, a tenth off each side
        const std::optional<geometry::Disc> got = page._base_disc();
        ASSERT_EQ(got.has_value(), c.limb);
        if (!c.limb) {
            // With no disc there is no scale, so measuring in kilometres is unavailable and the
            // line tool is disabled.
            EXPECT_FALSE(page._scale_info());
            EXPECT_FALSE(page.scene->km_per_unit());
            EXPECT_FALSE(page.btn_line->isEnabled());
            continue;
        }
        // The work's disc is in stack coordinates. Its centre is turned first and then shifted by
        // the crop's corner, a tenth of the turned 500 x 650: 50 across and 65 down.
        const cv::Point2d at = geometry::orient_point(win.work._disc->cx, win.work._disc->cy, {500, 650},
                                                      win.work._orient);
        EXPECT_NEAR(got->cx, at.x - 50.0, 1e-9);
        EXPECT_NEAR(got->cy, at.y - 65.0, 1e-9);
        // Neither turn nor crop rescales, so the radius must match exactly; the looser check below
        // compares the measured radius with the 680 that was drawn.
        EXPECT_EQ(got->R, win.work._disc->R);
        EXPECT_NEAR(got->R, 680.0, 7.0);
        const auto scale = page._scale_info();
        ASSERT_TRUE(scale);
        const auto at_time = page._calc_instant();
        // Without an instant the expected value uses a fixed semidiameter in arcseconds. For a
        // radius of 680 scene units that gives 959.63 / 680, about 1.411 arcseconds per unit.
        const double semi = at_time ? geometry::solar_semidiameter(*at_time) : 959.63;
        EXPECT_NEAR(scale->arcsec_per_unit, semi / (got->R / page.scene->k), 1e-9);
    }
}

}  // namespace

}  // namespace brennic::testing
