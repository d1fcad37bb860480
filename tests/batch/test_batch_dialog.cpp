/*
 * Drives the batch dialog without a user: it sets fields, starts runs and reads the log, labels,
 * progress bars and files on disk. The fixture gives each test its own temporary folder, settings
 * file and folder chooser. Work happens on a thread owned by the dialog, so a test calls start or
 * only_timelapse, pumps events through wait_idle until the end has been handled, and then looks at
 * the results. Tests that need exact timing replace the dialog's hooks, such as pipeline,
 * list_inputs or adopt_worker, or set its cancel token from the worker.
 */
#include "batch/batch_dialog.h"

#include "core/cv_threads.h"
#include "sources/image_io.h"
#include "tests/mainwindow/ser_fixture.h"
#include "tests/support/disk_full.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <opencv2/videoio.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

using namespace brennic;
using namespace brennic::batch;
namespace fs = std::filesystem;

namespace {

QApplication& app()
{
    static int argc = 1;
    static char name[] = "test_batch_dialog";
    static char* argv[] = {name, nullptr};
    // Runs once, on the first call, and pins OpenCV to one thread before the application and the
    // first dialog exist.
    static QApplication* a = [] {
        pin_cv_single_thread();
        return new QApplication(argc, argv);
    }();
    return *a;
}

BatchConfig small_config()
{
    BatchConfig cfg;
    cfg.pct = 50.0;
    cfg.max_shift = 8;
    cfg.ref_k = 2;
    cfg.params.values = processing::initial_values();
    cfg.template_name = "sol.ser";
    return cfg;
}

// Answers the folder chooser with a fixed folder.
class FolderAnswer : public widgets::Dialogs {
public:
    // An empty answer stands for a cancelled chooser.
    QString answer;
    // Counts the openings, so a test can tell that no chooser appeared.
    int asked = 0;
    QString getExistingDirectory(QWidget*, const QString&, const QString&) override
    {
        ++asked;
        return answer;
    }
};

// A gate the test opens; a pipeline waiting on it ignores the cancel token.
struct Gate {
    // The mutex guards both flags and the one condition variable serves both directions: the
    // pipeline sets entered and waits for open, the test waits for entered and then calls release.
    // Both wait on a flag, so a notification sent before the other side waits is not lost.
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool entered = false;
    void release()
    {
        std::lock_guard l(m);
        open = true;
        cv.notify_all();
    }
};

// Shared set-up of the dialog tests. The dialog gets bare pointers to settings and answers, so a
// dialog has to be destroyed before the fixture; the tests keep theirs in local variables. The
// temporary folder is declared first and so removed last, after QSettings has written its file.
class DialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Qt needs the application object before the first widget is built.
        app();
        root = dir.path().toStdString();
        // A file of its own keeps the tests away from the user's settings and gives each test an
        // empty start.
        settings = std::make_unique<QSettings>(dir.path() + "/settings.ini", QSettings::IniFormat);
    }
    std::unique_ptr<BatchDialog> make(const std::string& in_dir = {}, BatchConfig cfg = small_config())
    {
        auto d = std::make_unique<BatchDialog>(nullptr, std::move(cfg), QString::fromStdString(in_dir),
                                               settings.get(), &answers);
        return d;
    }
    // Writes n recordings named v1.ser, v2.ser and so on, counted from 1, and returns their
    // folder. A second folder name lets one test use fresh inputs twice.
    std::string videos(int n, const std::string& name = "in")
    {
        const std::string d = root + "/" + name;
        fs::create_directories(d);
        for (int i = 0; i < n; ++i)
            brennic::testing::write_ser(d + "/v" + std::to_string(i + 1) + ".ser",
                                        brennic::testing::blur_series(6, 96, 72));
        return d;
    }
    // Events until the dialog has handled its worker's end.
    static bool wait_idle(BatchDialog& d, int ms = 60000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            // The end of the worker reaches the dialog through this thread's event loop, so
            // sleeping instead would wait until the time is up.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            // The worker may have stopped while its last signals are still queued. The stop button
            // is disabled when the dialog has dealt with the end, so both conditions are needed
            // before the log can be read.
            if (!d._running() && !d.btn_stop->isEnabled())
                return true;
        }
        return false;
    }
    static QStringList lines(const BatchDialog& d) { return d.txt->toPlainText().split('\n'); }
    // The names of the inputs the dialog lists, sorted.
    static std::vector<std::string> listed_names(const BatchDialog& d)
    {
        std::vector<std::string> names;
        for (const auto& f : d._files)
            names.push_back(fs::path(f).filename().string());
        // The order of the listing is not what the callers test, so names are sorted to compare
        // them simply.
        std::sort(names.begin(), names.end());
        return names;
    }

    QTemporaryDir dir;
    std::string root;
    std::unique_ptr<QSettings> settings;
    FolderAnswer answers;
};

TEST_F(DialogTest, FreshDefaults)
{
    auto d = make();
    EXPECT_EQ(d->cb_fmt->currentText(), "PNG 16 bits");
    EXPECT_EQ(d->cb_track->currentText(), "Mantener la posición de la primera imagen");
    EXPECT_TRUE(d->chk_stamp->isChecked());
    EXPECT_FALSE(d->chk_raw->isChecked());
    EXPECT_TRUE(d->chk_skip->isChecked());
    EXPECT_TRUE(d->gb_tl->isChecked());
    // Rate and duration are two views of one setting: 10 images a second is 0.1 s for each.
    EXPECT_DOUBLE_EQ(d->sp_fps->value(), 10.0);
    EXPECT_DOUBLE_EQ(d->sp_dur->value(), 0.1);
    EXPECT_EQ(d->cb_size->currentText(), "2048 px (lado largo)");
    EXPECT_EQ(d->ed_name->text(), "timelapse.mp4");
    EXPECT_EQ(d->windowTitle(), "Procesar en lote");
    EXPECT_FALSE(d->btn_stop->isEnabled());
    // No input folder: plain "lote" and the empty-folder sentence.
    EXPECT_EQ(d->ed_out->text(), "lote");
    EXPECT_EQ(d->lbl_n->text(), "No hay vídeos SER/AVI ni subcarpetas de imágenes en esa carpeta.");
    EXPECT_FALSE(d->btn_go->isEnabled());
    EXPECT_TRUE(d->lbl_total->text().isEmpty());
    // The proposal comes from the text alone; the folder need not exist.
    EXPECT_EQ(make("/data/2024-05-01")->ed_out->text(), "/data/2024-05-01/lote");
}

TEST_F(DialogTest, StoredValuesReadBackTypedAndClamped)
{
    // An INI file hands values back as text, so "false" has to be read as a boolean and not as a
    // text that is merely not empty.
    settings->setValue("batch_stamp", "false");
    settings->setValue("batch_skip", "false");
    settings->setValue("batch_raw", "true");
    // 0.05 is below the smallest rate and is raised to 0.1. The duration follows the raised value:
    // 1 / 0.1 = 10 s, not 20.
    settings->setValue("batch_fps", 0.05);
    settings->setValue("batch_fmt", 7);     // outside the table: the default row
    settings->setValue("batch_track", 2);
    // An index below the table falls back as well, here to row 1, where the format list falls back
    // to row 0.
    settings->setValue("batch_tlsize", -1);
    settings->sync();
    auto d = make();
    EXPECT_FALSE(d->chk_stamp->isChecked());
    EXPECT_FALSE(d->chk_skip->isChecked());
    EXPECT_TRUE(d->chk_raw->isChecked());
    EXPECT_DOUBLE_EQ(d->sp_fps->value(), 0.1);
    EXPECT_DOUBLE_EQ(d->sp_dur->value(), 10.0);
    EXPECT_EQ(d->cb_fmt->currentIndex(), 0);
    EXPECT_EQ(d->cb_track->currentIndex(), 2);
    EXPECT_EQ(d->cb_size->currentIndex(), 1);
}

TEST_F(DialogTest, Summary)
{
    BatchConfig c = small_config();
    c.pct = 25.0;
    c.ap = 64;
    c.double_ref = true;
    EXPECT_EQ(BatchDialog::summary_text(c),
              "Se repetirá en cada vídeo lo que has hecho con «sol.ser»: 25 % de los mejores fotogramas, apilado "
              "(AP 64, doble pasada), procesado y color. Las regiones y medidas del paso Anotación no se aplican.");
    // An alignment point size of 0 reads as global alignment only, and the optional parts are
    // appended in a fixed order.
    c.ap = 0;
    c.zone = true;
    // 12.5 reads as 12 and 13.5, below, as 14: halves go to the even number, where rounding halves
    // up would give 13.
    c.pct = 12.5;
    EXPECT_TRUE(BatchDialog::summary_text(c).contains("»: 12 % de los mejores fotogramas, apilado (AP solo global, "
                                                      "doble pasada · zona), procesado"));
    c.pct = 13.5;
    c.double_ref = false;
    EXPECT_TRUE(BatchDialog::summary_text(c).contains(": 14 % de los mejores fotogramas, apilado (AP solo global · zona)"));
}

TEST_F(DialogTest, RateAndDurationCoupled)
{
    // 12 inputs at the default 0.1 s each make the 1.2 s expected below.
    auto d = make(videos(12));
    EXPECT_EQ(d->lbl_total->text(), "12 fotogramas → el vídeo durará unos 1.2 s.");
    struct Case {
        bool set_fps;
        double v;
        double fps;
        double dur;
    };
    // The other field gets the rounded reciprocal: 1/7 = 0.143, 1/0.3 = 3.33, 1/0.017 = 58.82. The
    // field just set must keep its value: if the change came back, a rate of 60 would give 0.017 s
    // and then return as 58.82.
    for (const Case c : {Case{true, 7, 7, 0.143}, Case{false, 0.3, 3.33, 0.3}, Case{true, 60, 60, 0.017},
                         Case{false, 10, 0.1, 10}, Case{false, 0.017, 58.82, 0.017}}) {
        (c.set_fps ? d->sp_fps : d->sp_dur)->setValue(c.v);
        EXPECT_DOUBLE_EQ(d->sp_fps->value(), c.fps) << c.v;
        EXPECT_DOUBLE_EQ(d->sp_dur->value(), c.dur) << c.v;
    }
}

TEST_F(DialogTest, RateTypedWithAComma_ReadAsDecimals)
{
    auto d = make(videos(12));
    for (const char* typed : {"12,5", "12.5"}) {
        // Starting from 7 each time, the second text has to change the value again and cannot pass
        // on what the first one left.
        d->sp_fps->setValue(7.0);
        d->sp_fps->selectAll();
        // Goes through the line edit so that the box's validator and parser see the comma;
        // setValue would bypass both. Inserting replaces the selected text.
        d->sp_fps->findChild<QLineEdit*>()->insert(QString::fromLatin1(typed));
        // Typed text becomes the value when editing ends, which is forced here; the duration is
        // then 1 / 12.5 = 0.08.
        d->sp_fps->interpretText();
        EXPECT_DOUBLE_EQ(d->sp_fps->value(), 12.5) << typed;
        EXPECT_DOUBLE_EQ(d->sp_dur->value(), 0.08) << typed;
    }
}

TEST_F(DialogTest, SpinBoxes_WholeHeightOnAShortScreen)
{
    auto d = make();
    d->show();  // on a screen too short for the dialog's natural height
    QApplication::processEvents();
    for (QDoubleSpinBox* sp : {d->sp_fps, d->sp_dur}) {
        // A layout short of room squeezes its widgets, so the boxes are held to the height they
        // ask for and the text inside to one full line.
        EXPECT_GE(sp->height(), sp->sizeHint().height()) << sp->text().toStdString();
        const QLineEdit* edit = sp->findChild<QLineEdit*>();
        ASSERT_NE(edit, nullptr);
        EXPECT_GE(edit->height(), edit->fontMetrics().height()) << sp->text().toStdString();
    }
}

TEST_F(DialogTest, Layout_FitsA1280x720ScreenAndTheSizeNoteReadsWhole)
{
    auto d = make();
    // 720 px less a title bar and a panel.
    const int avail = 640;
    // The layout's hint and an explicitly set minimum can each force the window taller than the
    // screen, so both are checked.
    EXPECT_LE(d->minimumSizeHint().height(), avail);
    EXPECT_LE(d->minimumHeight(), avail);
    // Once at the tightest height and once with room to spare, both at the smallest width, where
    // the note wraps into the most lines.
    for (const int h : {avail, 900}) {
        SCOPED_TRACE(h);
        d->resize(d->minimumWidth(), h);
        d->show();
        QApplication::processEvents();
        EXPECT_LE(d->height(), h);
        for (QPushButton* b : {d->btn_go, d->btn_stop, d->btn_close}) {
            // The buttons may sit in nested widgets, so their position is mapped to the dialog
            // before comparing.
            const QRect r(b->mapTo(d.get(), QPoint(0, 0)), b->size());
            EXPECT_TRUE(d->rect().contains(r)) << b->text().toStdString();
        }
        QLabel* note = d->lbl_size_note;
        // The height the note needs when wrapped at its present width; 10000 merely leaves the
        // height open.
        const QRect need = note->fontMetrics().boundingRect(QRect(0, 0, note->contentsRect().width(), 10000),
                                                            Qt::TextWordWrap, note->text());
        EXPECT_LE(need.height(), note->contentsRect().height());
        d->hide();
    }
}

TEST_F(DialogTest, TimelapseSize_SaysSmallerImagesKeepTheirSize)
{
    auto d = make();
    const QString note =
        "Es el tamaño máximo del lado largo: las imágenes más pequeñas conservan su tamaño (nunca se amplían).";
    ASSERT_NE(d->lbl_size_note, nullptr);
    EXPECT_EQ(d->lbl_size_note->text(), note);
    EXPECT_TRUE(d->gb_tl->isAncestorOf(d->lbl_size_note));
    EXPECT_EQ(d->cb_size->toolTip(), note);
}

TEST_F(DialogTest, TimelapsePath)
{
    auto d = make();
    struct Case {
        const char* name;
        const char* path;
    };
    // Surrounding spaces are cut and a blank name becomes the default. The ending .mp4 is added
    // unless it is there in either case, so clip.avi becomes clip.avi.mp4, while X.MP4 stays. An
    // absolute name wins over the output folder.
    for (const Case c : {Case{"", "/o/timelapse.mp4"}, Case{"   ", "/o/timelapse.mp4"}, Case{"clip", "/o/clip.mp4"},
                         Case{"clip.avi", "/o/clip.avi.mp4"}, Case{"X.MP4", "/o/X.MP4"},
                         Case{" clip ", "/o/clip.mp4"}, Case{"/abs/v.mp4", "/abs/v.mp4"}}) {
        d->ed_name->setText(c.name);
        EXPECT_EQ(d->_tl_path("/o"), c.path) << c.name;
    }
}

TEST_F(DialogTest, ScanCountsAndIgnoresSurroundingSpaces)
{
    const std::string in = videos(2);
    auto d = make();
    // Changing the text is enough to scan the folder. The spaces are dropped for the scan but, as
    // checked further down, stay in the field, so the user's typing is not rewritten.
    d->ed_in->setText(QString::fromStdString("  " + in + " "));
    EXPECT_EQ(d->lbl_n->text(), "2 vídeo(s) (SER/AVI) o carpeta(s) de imágenes encontrados.");
    // At the dialog's narrowest, in a large font, the whole count still reads,
    // wrapped if need be.
    QFont big = d->font();
    big.setPixelSize(18);
    d->setFont(big);
    // The smallest width and the large font together force the longest line breaks.
    d->resize(d->minimumWidth(), d->height());
    d->show();
    QApplication::processEvents();
    const QRect need = d->lbl_n->fontMetrics().boundingRect(QRect(0, 0, d->lbl_n->width(), 10000),
                                                            Qt::TextWordWrap, d->lbl_n->text());
    EXPECT_LE(need.width(), d->lbl_n->contentsRect().width());
    EXPECT_LE(need.height(), d->lbl_n->contentsRect().height());
    d->hide();
    EXPECT_EQ(d->ed_in->text(), QString::fromStdString("  " + in + " "));
    EXPECT_TRUE(d->btn_go->isEnabled());
    // The proposed output follows the typed input folder.
    EXPECT_EQ(d->ed_out->text(), QString::fromStdString(in + "/lote"));
    fs::create_directories(root + "/empty");
    d->ed_in->setText(QString::fromStdString(root + "/empty"));
    EXPECT_EQ(d->lbl_n->text(), "No hay vídeos SER/AVI ni subcarpetas de imágenes en esa carpeta.");
    EXPECT_FALSE(d->btn_go->isEnabled());
}

TEST_F(DialogTest, OutputFolder_FollowsTheTypedInputUntilTheUserChangesIt)
{
    auto d = make("/datos/sol");
    EXPECT_EQ(d->ed_out->text(), "/datos/sol/lote");
    d->ed_in->clear();
    EXPECT_EQ(d->ed_out->text(), "lote");
    d->ed_in->setText("/datos/luna");
    EXPECT_EQ(d->ed_out->text(), "/datos/luna/lote");
    // setText emits textChanged but not textEdited, so a change made by code also counts as the
    // user's choice here and ends the following.
    d->ed_out->setText("/salida/propia");
    d->ed_in->setText("/datos/marte");
    EXPECT_EQ(d->ed_out->text(), "/salida/propia");
}

TEST_F(DialogTest, UnreadableFolderIsReportedNotFatal)
{
    const std::string in = videos(1);
    auto d = make(in);
    // Throws what a folder without read permission would. The hook does this on a system where the
    // test runs as root, too, for whom permissions do not apply.
    d->list_inputs = [](const std::string& p) -> std::vector<std::string> {
        throw fs::filesystem_error("directory iterator", p, std::make_error_code(std::errc::permission_denied));
    };
    // The input text has not changed, so the scan with the new hook is started by hand.
    d->_scan();
    EXPECT_TRUE(d->_files.empty());
    EXPECT_TRUE(d->lbl_n->text().startsWith("No se puede leer la carpeta: ")) << d->lbl_n->text().toStdString();
    EXPECT_FALSE(d->btn_go->isEnabled());
    d->ed_out->setText(QString::fromStdString(in));
    d->list_outputs = [&](const std::string& p) { return d->list_inputs(p); };
    // A line already in the log shows that the message is appended; the log then has two lines.
    d->txt->setPlainText("antes");
    d->only_timelapse();
    EXPECT_EQ(lines(*d).size(), 2);
    EXPECT_TRUE(lines(*d)[1].startsWith("No se puede leer la carpeta de salida: "));
    EXPECT_FALSE(d->btn_stop->isEnabled());
}

TEST_F(DialogTest, FolderChooserAnswerOrCancel)
{
    auto d = make();
    answers.answer = QString::fromStdString(root);
    d->_browse(d->ed_out);
    EXPECT_EQ(d->ed_out->text(), QString::fromStdString(root));
    answers.answer.clear();
    // An empty answer is a cancel and must leave the folder chosen before.
    d->_browse(d->ed_out);
    EXPECT_EQ(d->ed_out->text(), QString::fromStdString(root));
}

TEST_F(DialogTest, EnterInAFolderField_OpensNoChooserAndStartsNothing)
{
    auto d = make(videos(2));
    d->show();  // the dialog picks its default button when shown
    for (QLineEdit* ed : {d->ed_in, d->ed_out}) {
        ed->setFocus();
        // Return in a dialog presses its default button, and a QPushButton in a dialog is a
        // candidate for that by default. Neither a browse button nor the start button may react.
        QTest::keyClick(ed, Qt::Key_Return);
        EXPECT_EQ(answers.asked, 0) << ed->text().toStdString();
        EXPECT_TRUE(d->btn_go->isEnabled()) << ed->text().toStdString();
        EXPECT_FALSE(d->btn_stop->isEnabled()) << ed->text().toStdString();
    }
}

TEST_F(DialogTest, Bars)
{
    auto d = make();
    // The index counts from 0, so 1 reads as video 2 of 3, with one video already done. The file
    // bar runs to 1000, so 0.5 stands at 500.
    d->_on_progress(1, 3, 0.5, "Apilado · Apilando 2/4");
    EXPECT_EQ(d->pb_all->maximum(), 3);
    EXPECT_EQ(d->pb_all->value(), 1);
    EXPECT_EQ(d->pb_file->value(), 500);
    EXPECT_EQ(d->lbl_file->text(), "Vídeo 2 de 3: Apilado · Apilando 2/4");
    // A fraction above 1 stops at the end of the file bar and counts the video as done, 1 + 1 = 2.
    // An empty text clears the label.
    d->_on_progress(1, 3, 1.5, "");
    EXPECT_EQ(d->pb_all->value(), 2);
    EXPECT_EQ(d->pb_file->value(), 1000);
    EXPECT_TRUE(d->lbl_file->text().isEmpty());
    // A total of 0 must not lead to a division by zero.
    d->_on_tl_progress(0, 0);
    EXPECT_EQ(d->pb_file->value(), 0);
    EXPECT_EQ(d->lbl_file->text(), "Montando el timelapse: 0 / 0");
}

TEST_F(DialogTest, RunWithAFailingInputThenTimelapse)
{
    const std::string in = videos(3);
    // A SER header takes 178 bytes, so the file keeps its header and just 10 bytes of image data.
    fs::resize_file(in + "/v2.ser", 178 + 10);
    // Each round writes to its own folder; in a shared one, the second would skip the images the
    // first had made.
    for (const bool timelapse : {false, true}) {
        auto d = make(in);
        d->ed_out->setText(QString::fromStdString(root + "/out" + (timelapse ? "tl" : "")));
        d->gb_tl->setChecked(timelapse);
        d->start();
        // start returns while the worker runs, and the buttons have already changed over.
        EXPECT_TRUE(d->btn_stop->isEnabled());
        EXPECT_FALSE(d->btn_go->isEnabled());
        ASSERT_TRUE(wait_idle(*d));
        const QStringList l = lines(*d);
        // Three inputs give a line each and the end gives one; the time-lapse adds its
        // announcement.
        ASSERT_EQ(l.size(), timelapse ? 5 : 4) << d->txt->toPlainText().toStdString();
        EXPECT_TRUE(l[0].startsWith("[1/3] v1: hecho en "));
        // The broken input has no time, so the listing puts it last.
        EXPECT_TRUE(l[1].startsWith("[2/3] v3: hecho en "));
        EXPECT_TRUE(l[2].startsWith("[3/3] v2: ERROR, se salta ("));
        // A failed input still counts as dealt with, so the bar reaches the end.
        EXPECT_EQ(d->pb_all->value(), 3);
        EXPECT_EQ(d->pb_all->maximum(), 3);
        if (!timelapse) {
            EXPECT_EQ(l[3], "Terminado. Imágenes: 2.");
            continue;
        }
        EXPECT_EQ(l[3], "Montando el timelapse con 2 imágenes…");
        const std::string mp4 = root + "/outtl/timelapse.mp4";
        EXPECT_EQ(l[4], QString::fromStdString("Terminado. Imágenes: 2. Timelapse: " + mp4));
        cv::VideoCapture cap(mp4);
        ASSERT_TRUE(cap.isOpened());
        // Two frames for three inputs: the failed one leaves no gap or empty frame.
        EXPECT_EQ(static_cast<int>(cap.get(cv::CAP_PROP_FRAME_COUNT)), 2);
    }
    // Settings were written at start.
    EXPECT_EQ(settings->value("batch_tl").toBool(), true);
    EXPECT_EQ(settings->value("batch_tlname").toString(), "timelapse.mp4");
}

TEST_F(DialogTest, RunRepeatedOverOneFolder_ListsNoOutputAndGivesTheSameResult)
{
    // The default "lote" inside the input folder, then the input folder itself.
    for (const bool into_input : {false, true}) {
        SCOPED_TRACE(into_input);
        // Each layout gets fresh recordings, so the outputs of one do not appear in the other's
        // input folder.
        const std::string in = videos(2, into_input ? "same" : "in");
        const std::string out = into_input ? in : in + "/lote";
        // The second round finds the images and the time-lapse of the first and must list, number
        // and assemble the same as before.
        for (int round = 0; round < 2; ++round) {
            auto d = make(in);
            if (into_input)
                d->ed_out->setText(QString::fromStdString(in + "/"));
            EXPECT_EQ(d->lbl_n->text().toStdString(), "2 vídeo(s) (SER/AVI) o carpeta(s) de imágenes encontrados.")
                << round;
            EXPECT_EQ(d->_files, (std::vector<std::string>{in + "/v1.ser", in + "/v2.ser"})) << round;
            d->start();
            ASSERT_TRUE(wait_idle(*d));
            // The images of round 0 are there in round 1, and the end line reports the same count
            // both times.
            EXPECT_EQ(lines(*d).back().toStdString(), "Terminado. Imágenes: 2. Timelapse: " + out + "/timelapse.mp4")
                << round;
            EXPECT_EQ(timelapse_images(out), (std::vector<std::string>{out + "/0001_v1.png", out + "/0002_v2.png"}))
                << round;
            cv::VideoCapture cap(out + "/timelapse.mp4");
            ASSERT_TRUE(cap.isOpened());
            EXPECT_EQ(static_cast<int>(cap.get(cv::CAP_PROP_FRAME_COUNT)), 2) << round;
        }
    }
}

TEST_F(DialogTest, RunAgainIntoAnotherFolder_TakesNotTheEarlierRunsImages)
{
    const std::string in = videos(2);
    // The first run fills «lote» inside the input folder, which the second run's listing then
    // finds there.
    auto first = make(in);  // into the offered «lote»
    first->start();
    ASSERT_TRUE(wait_idle(*first));
    ASSERT_EQ(timelapse_images(in + "/lote"),
              (std::vector<std::string>{in + "/lote/0001_v1.png", in + "/lote/0002_v2.png"}));
    const std::string other = root + "/otra";
    auto d = make(in);
    d->ed_out->setText(QString::fromStdString(other));
    EXPECT_EQ(d->lbl_n->text(), "2 vídeo(s) (SER/AVI) o carpeta(s) de imágenes encontrados.");
    d->start();
    ASSERT_TRUE(wait_idle(*d));
    const QStringList l = lines(*d);
    // Two inputs, the announcement and the end. Both inputs are processed again, since an image
    // counts as done when it is in the folder now chosen, not in an earlier one.
    ASSERT_EQ(l.size(), 4) << d->txt->toPlainText().toStdString();
    EXPECT_TRUE(l[0].startsWith("[1/2] v1: hecho en "));
    EXPECT_TRUE(l[1].startsWith("[2/2] v2: hecho en "));
    EXPECT_EQ(l[3].toStdString(), "Terminado. Imágenes: 2. Timelapse: " + other + "/timelapse.mp4");
    // Numbering starts at 1 again, so the earlier images have neither been listed nor shifted the
    // numbers.
    EXPECT_EQ(timelapse_images(other), (std::vector<std::string>{other + "/0001_v1.png", other + "/0002_v2.png"}));
}

// A listing opens every input of the folder, seconds on a big one: typing
// in the output folder or the time-lapse name lists nothing, the list
// follows them from the last listing; only the input folder lists again.
TEST_F(DialogTest, TypingTheOutputs_ListsTheFolderNoMoreAndTheListFollowsThem)
{
    const std::string in = videos(2);
    // A first run into the input folder: an image and its time-lapse.
    sources::imwrite_unicode(in + "/0001_v1.png", cv::Mat(6, 8, CV_8U, cv::Scalar(50)));
    std::ofstream(in + "/old.mp4") << "a first run's video";
    fs::create_directories(in + "/lote");
    fs::create_directories(in + "/frames");
    for (const char* name : {"/frames/0001.png", "/frames/0002.png"})
        sources::imwrite_unicode(in + name, cv::Mat(6, 8, CV_8U, cv::Scalar(50)));
    auto d = make(in);
    int scans = 0;
    // The hook is set after the dialog has made its first listing, so the counter starts at 0 for
    // the typing below.
    d->list_inputs = [&scans](const std::string& p) {
        ++scans;
        return list_ser_files(p);
    };
    const auto listed = [&] { return listed_names(*d); };
    struct Step {
        const char* what;
        std::function<void()> type;
        std::vector<std::string> listed;
    };
    // The steps build on one another: each starts from the fields as the one before left them.
    for (const Step& step : {
             Step{"«lote» renamed key by key",
                  [&] {
                      // Four backspaces take «lote» off the path, which leaves the input folder
                      // itself as output for a moment. The list has to recover from such states in
                      // between without reading the folder again.
                      for (int i = 0; i < 4; ++i)
                          QTest::keyClick(d->ed_out, Qt::Key_Backspace);
                      QTest::keyClicks(d->ed_out, "resultados");
                  },
                  {"frames", "old.mp4", "v1.ser", "v2.ser"}},
             Step{"an absolute path typed into the cleared field",
                  [&] {
                      d->ed_out->clear();
                      // While this is typed, the text passes through other folders too. At the end
                      // frames is the output folder and drops out of the inputs.
                      QTest::keyClicks(d->ed_out, QString::fromStdString(in + "/frames"));
                  },
                  {"old.mp4", "v1.ser", "v2.ser"}},
             Step{"the input folder typed, then the time-lapse named after a video in it",
                  [&] {
                      d->ed_out->clear();
                      // With the input folder as output, frames is an input again. old.mp4 now has
                      // the time-lapse's path and lies beside a numbered image of a run, so it
                      // counts as the earlier time-lapse.
                      QTest::keyClicks(d->ed_out, QString::fromStdString(in + "/"));
                      d->ed_name->clear();
                      QTest::keyClicks(d->ed_name, "old");
                  },
                  {"frames", "v1.ser", "v2.ser"}},
         }) {
        SCOPED_TRACE(step.what);
        step.type();
        EXPECT_EQ(scans, 0);
        EXPECT_EQ(listed(), step.listed);
        EXPECT_EQ(d->lbl_n->text(), QString::number(step.listed.size()) +
                                        " vídeo(s) (SER/AVI) o carpeta(s) de imágenes encontrados.");
    }
    // One character in the input field gives exactly one new listing, and its result equals the
    // list that had been kept up without reading.
    QTest::keyClicks(d->ed_in, "/");
    EXPECT_EQ(scans, 1);
    EXPECT_EQ(listed(), (std::vector<std::string>{"frames", "v1.ser", "v2.ser"}));
}

// A recording named like the time-lapse is an input, with the time-lapse
// on or off; a run that would write the time-lapse over it, into the input
// folder, does not start and says which file and what to change.
TEST_F(DialogTest, RecordingNamedLikeTheTimelapse_IsAnInputAndNeverWrittenOver)
{
    const std::string in = videos(2);
    // The text inside is compared at the end, so the smallest write to either file would show.
    for (const char* name : {"/timelapse.mp4", "/clip.mp4"})
        std::ofstream(in + name) << "a recording";
    sources::imwrite_unicode(in + "/sol.png", cv::Mat(40, 50, CV_8UC3, cv::Scalar(30, 90, 200)));  // not a run's
    const std::vector<std::string> all = {"clip.mp4", "timelapse.mp4", "v1.ser", "v2.ser"};
    struct Case {
        bool stored_on;  // as the dialog opens
        bool on;
        const char* name;
    };
    // The dialog opens with one state of the time-lapse and is then switched, so a list built
    // while opening must not depend on the stored state.
    for (const Case& c : {
             Case{false, false, "timelapse.mp4"},
             Case{false, true, "clip"},
             Case{true, true, "timelapse.mp4"},
             Case{true, false, "clip"},
         }) {
        SCOPED_TRACE(std::string(c.name) + (c.stored_on ? " stored on" : " stored off") + (c.on ? ", on" : ", off"));
        settings->clear();
        settings->setValue("batch_tl", c.stored_on);
        settings->setValue("batch_tlname", "timelapse.mp4");
        auto d = make(in);
        // With the input folder as output, the time-lapse's path falls on one of the recordings.
        d->ed_out->setText(QString::fromStdString(in + "/"));
        d->ed_name->setText(c.name);
        d->gb_tl->setChecked(c.on);
        EXPECT_EQ(listed_names(*d), all);
        EXPECT_EQ(d->lbl_n->text(), "4 vídeo(s) (SER/AVI) o carpeta(s) de imágenes encontrados.");
        // With the time-lapse off nothing would be written over the recording, so there is no
        // refusal to check.
        if (!c.on)
            continue;
        const std::string video = in + (c.name == std::string("clip") ? "/clip.mp4" : "/timelapse.mp4");
        const QString why = QString::fromStdString(
            "No se empieza: el timelapse se escribiría sobre el vídeo «" + video +
            "», que es una de las entradas. Cambia el nombre del archivo del timelapse o la carpeta de salida.");
        // Both ways of starting must refuse with the same words, as the log's only text.
        for (const bool only_timelapse : {false, true}) {
            d->txt->clear();
            only_timelapse ? d->only_timelapse() : d->start();
            EXPECT_FALSE(d->_running());
            EXPECT_EQ(d->txt->toPlainText(), why) << only_timelapse;
        }
        EXPECT_FALSE(settings->contains("batch_fmt"));  // nothing started, nothing stored
        EXPECT_FALSE(fs::exists(in + "/0001_v1.png"));
        std::ifstream f(video);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "a recording");
    }
}

// An earlier run into the input folder left its time-lapse there: a later
// run takes it for no recording, with the time-lapse off, and a run into
// «lote» does not stack it either.
TEST_F(DialogTest, EarlierTimelapseInTheInputFolder_IsNoRecordingOnOrOff)
{
    const std::string in = videos(2);
    {
        // The first dialog ends with this block, so what follows knows of its run just through the
        // files it left.
        auto first = make(in);
        first->ed_out->setText(QString::fromStdString(in));
        first->start();
        ASSERT_TRUE(wait_idle(*first));
        ASSERT_TRUE(fs::exists(in + "/timelapse.mp4"));
    }
    const std::vector<std::string> inputs = {in + "/v1.ser", in + "/v2.ser"};
    {
        auto d = make(in);
        d->ed_out->setText(QString::fromStdString(in));
        d->gb_tl->setChecked(false);
        ASSERT_TRUE(d->chk_skip->isChecked());
        EXPECT_EQ(d->_files, inputs);
        d->start();
        ASSERT_TRUE(wait_idle(*d));
        // Both images are found under the names this run would write, so the inputs are skipped
        // but still counted as images.
        EXPECT_EQ(lines(*d), (QStringList{"[1/2] v1: ya hecho, se salta.", "[2/2] v2: ya hecho, se salta.",
                                          "Terminado. Imágenes: 2."}));
    }
    {
        auto d = make(in);  // into the offered «lote»
        d->gb_tl->setChecked(true);
        EXPECT_EQ(d->_files, inputs);
        d->start();
        ASSERT_TRUE(wait_idle(*d));
        const std::string lote = in + "/lote";
        // Had the earlier time-lapse been taken for a recording, a third numbered image would lie
        // here and the video below would have three frames.
        EXPECT_EQ(timelapse_images(lote), (std::vector<std::string>{lote + "/0001_v1.png", lote + "/0002_v2.png"}));
        cv::VideoCapture cap(lote + "/timelapse.mp4");
        ASSERT_TRUE(cap.isOpened());
        EXPECT_EQ(static_cast<int>(cap.get(cv::CAP_PROP_FRAME_COUNT)), 2);
    }
    // The run into «lote» has added nothing to the images in the input folder.
    EXPECT_EQ(timelapse_images(in), (std::vector<std::string>{in + "/0001_v1.png", in + "/0002_v2.png"}));
}

TEST_F(DialogTest, AllFailingMakesNoTimelapse)
{
    const std::string in = videos(2);
    // 100 bytes is less than the 178-byte header, so these recordings fail before their first
    // frame.
    for (const auto& f : {"/v1.ser", "/v2.ser"})
        fs::resize_file(in + f, 100);
    auto d = make(in);
    d->ed_out->setText(QString::fromStdString(root + "/out"));
    d->start();
    ASSERT_TRUE(wait_idle(*d));
    const QStringList l = lines(*d);
    // With no image made, the time-lapse is not even announced.
    EXPECT_FALSE(d->txt->toPlainText().contains("Montando"));
    EXPECT_EQ(l.back(), "Terminado. Imágenes: 0.");
    EXPECT_FALSE(fs::exists(root + "/out/timelapse.mp4"));
}

TEST_F(DialogTest, AllSkippedStillGiveTheTimelapse)
{
    const std::string in = videos(2);
    // Images under the names the run would give: the input's number, then its name. They are flat
    // colour and do not come from these recordings, so the name being there is enough to skip.
    fs::create_directories(root + "/out");
    for (const auto& n : {"0001_v1.png", "0002_v2.png"})
        sources::imwrite_unicode(root + "/out/" + n, cv::Mat(40, 50, CV_8UC3, cv::Scalar(30, 90, 200)));
    auto d = make(in);
    d->ed_out->setText(QString::fromStdString(root + "/out"));
    d->start();
    ASSERT_TRUE(wait_idle(*d));
    const QStringList l = lines(*d);
    EXPECT_EQ(l[0], "[1/2] v1: ya hecho, se salta.");
    EXPECT_EQ(l[1], "[2/2] v2: ya hecho, se salta.");
    // Skipped images go into the time-lapse as well, so a repeated run can still produce the
    // video.
    EXPECT_EQ(l.back(), QString::fromStdString("Terminado. Imágenes: 2. Timelapse: " + root + "/out/timelapse.mp4"));
}

TEST_F(DialogTest, StopInVideoTwoOfFive)
{
    const std::string in = videos(5);
    auto d = make(in);
    d->ed_out->setText(QString::fromStdString(root + "/out"));
    // "Parar" pressed while the second video is being graded.
    CancelToken stop = d->cancel;
    // Wraps the real pipeline and steps in at the first progress report of the second video. The
    // token in stop is a copy that shares its state with the dialog's, so setting it on the
    // worker's thread acts like the button.
    d->pipeline = [stop](const std::string& p, const BatchConfig& c, const ProgressFn& pr, const CancelToken& cc) {
        return batch_process_ser(p, c,
                                 [&](double f, const std::string& t) {
                                     if (p.ends_with("v2.ser"))
                                         stop.set();
                                     // Passes the report on after setting the token, so the
                                     // pipeline continues as usual up to its next stop check.
                                     pr(f, t);
                                 },
                                 cc);
    };
    d->start();
    ASSERT_TRUE(wait_idle(*d));
    EXPECT_EQ(lines(*d).back(), "Parado. Imágenes hechas: 1.");
    // The video that was broken off gets no line of its own: one line for the first and one for
    // the stop.
    EXPECT_EQ(lines(*d).size(), 2);
    EXPECT_FALSE(fs::exists(root + "/out/timelapse.mp4"));
    EXPECT_FALSE(fs::exists(root + "/out/0002_v2.png"));
}

TEST_F(DialogTest, Refusals)
{
    const std::string in = videos(1);
    auto d = make(in);
    d->txt->setPlainText("antes");
    // An output folder of spaces counts as none: start returns without a log line, a thread or
    // stored settings.
    d->ed_out->setText("   ");
    // A value other than the default, so it would show if the refused start had stored it.
    d->chk_raw->setChecked(true);
    d->start();
    EXPECT_FALSE(d->_running());
    EXPECT_EQ(d->txt->toPlainText(), "antes");
    EXPECT_FALSE(settings->contains("batch_raw"));

    // A run held in its pipeline: a second start changes nothing.
    auto gate = std::make_shared<Gate>();
    // Holds the worker inside its first input until the gate opens. The gate is captured as a
    // shared pointer, so it lives as long as the hook does.
    d->pipeline = [gate](const std::string&, const BatchConfig&, const ProgressFn&,
                         const CancelToken&) -> std::optional<BatchItem> {
        std::unique_lock l(gate->m);
        gate->entered = true;
        gate->cv.notify_all();
        gate->cv.wait(l, [&] { return gate->open; });
        return std::nullopt;
    };
    d->ed_out->setText(QString::fromStdString(root + "/out"));
    d->start();
    ASSERT_TRUE(d->_running());
    {
        // Waits until the worker is really inside the pipeline, so the second start meets a run in
        // progress.
        std::unique_lock l(gate->m);
        gate->cv.wait(l, [&] { return gate->entered; });
    }
    d->chk_raw->setChecked(false);  // disabled while busy, but set by code
    d->start();
    // The first start stored true; a second one that got past the check would have stored false.
    EXPECT_TRUE(settings->value("batch_raw").toBool());
    gate->release();
    ASSERT_TRUE(wait_idle(*d));
    // Closing writes nothing.
    settings->remove("batch_raw");
    // With no run in progress, closing has nothing to wait for and leaves the settings alone.
    d->close();
    EXPECT_FALSE(settings->contains("batch_raw"));
}

TEST_F(DialogTest, OnlyTimelapseTakesTheOutputImagesInNaturalOrder)
{
    const std::string out = root + "/out";
    fs::create_directories(out + "/sub");
    // The grey level marks the origin: images that belong in the video get 40, 120 and 200, most
    // of the others 250, so a wrong choice or order shows in the frames.
    auto img = [&](const std::string& n, int level) {
        sources::imwrite_unicode(out + "/" + n, cv::Mat(40, 50, CV_8UC3, cv::Scalar(level, level, level)));
    };
    img("0010_c.tif", 200);
    img("0001_a.png", 40);
    img("0001_a_raw.tif", 250);
    img("0002_b.JPG", 120);
    img("img.jpeg", 250);
    img("img.tiff", 250);
    img("sub/0003_x.png", 250);
    std::ofstream(out + "/notes.txt") << "x";
    std::ofstream(out + "/timelapse.mp4") << "earlier";
    const auto got = timelapse_images(out);
    // By number, 10 comes after 2. The endings may differ, in upper case too; the _raw copy, the
    // img files, the subfolder and other files stay out.
    EXPECT_EQ(got, (std::vector<std::string>{out + "/0001_a.png", out + "/0002_b.JPG", out + "/0010_c.tif"}));

    auto d = make();
    d->ed_out->setText(QString::fromStdString(out));
    d->gb_tl->setChecked(false);  // the group's settings are used all the same
    d->ed_name->setText("clip");
    d->cb_size->setCurrentIndex(0);
    d->only_timelapse();
    ASSERT_TRUE(wait_idle(*d));
    const QStringList l = lines(*d);
    ASSERT_EQ(l.size(), 2) << d->txt->toPlainText().toStdString();
    EXPECT_EQ(l[0], "Montando el timelapse con 3 imágenes…");
    EXPECT_EQ(l[1], QString::fromStdString("Terminado. Imágenes: 3. Timelapse: " + out + "/clip.mp4"));
    cv::VideoCapture cap(out + "/clip.mp4");
    ASSERT_TRUE(cap.isOpened());
    std::vector<double> levels;
    // Means of one channel are compared by order and not by value, because video compression
    // changes the levels a little.
    for (cv::Mat f; cap.read(f);)
        levels.push_back(cv::mean(f)[0]);
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_LT(levels[0], levels[1]);
    EXPECT_LT(levels[1], levels[2]);
    // This way of starting stores the settings too.
    EXPECT_EQ(settings->value("batch_tlname").toString(), "clip");
}

TEST_F(DialogTest, OnlyTimelapseAppliesTheChosenTracking)
{
    const std::string out = root + "/out";
    fs::create_directories(out);
    for (int i = 0; i < 2; ++i) {
        cv::Mat f(120, 160, CV_8UC3, cv::Scalar(0, 0, 0));
        // The disc moves 40 pixels to the right between the images, from x = 50 to 90, so without
        // tracking it could not be central in both.
        cv::circle(f, {50 + 40 * i, 60}, 30, cv::Scalar(220, 220, 220), cv::FILLED, cv::LINE_AA);
        sources::imwrite_unicode(out + "/000" + std::to_string(i + 1) + ".png", f);
    }
    auto d = make();
    d->ed_out->setText(QString::fromStdString(out));
    d->cb_track->setCurrentIndex(2);  // centre the disc
    d->cb_size->setCurrentIndex(0);
    d->only_timelapse();
    ASSERT_TRUE(wait_idle(*d));
    cv::VideoCapture cap(out + "/timelapse.mp4");
    for (cv::Mat f; cap.read(f);) {
        cv::Mat g;
        cv::extractChannel(f, g, 0);
        const cv::Moments m = cv::moments(g);
        // The centre of mass is m10 / m00, and the middle of a frame 160 pixels wide is (160 − 1)
        // / 2 = 79.5. Two pixels of play allow for compression.
        EXPECT_NEAR(m.m10 / m.m00, 79.5, 2.0);
    }
}

TEST_F(DialogTest, OnlyTimelapseWithNothingOrAnUndecodableImage)
{
    auto d = make();
    d->txt->setPlainText("antes");
    d->ed_out->setText("");
    d->only_timelapse();
    EXPECT_EQ(d->txt->toPlainText(), "antes\nNo hay imágenes en la carpeta de salida.");
    // With nothing to assemble no run starts, and so nothing is stored.
    EXPECT_FALSE(settings->contains("batch_fmt"));

    const std::string out = root + "/bad";
    fs::create_directories(out);
    sources::imwrite_unicode(out + "/0001_a.png", cv::Mat(40, 50, CV_8UC3, cv::Scalar(9, 9, 9)));
    // The listing takes this file by its name; it fails when it is decoded, which happens in the
    // worker after the run has started.
    std::ofstream(out + "/0002_b.png") << "no image";
    d->ed_out->setText(QString::fromStdString(out));
    d->only_timelapse();
    ASSERT_TRUE(wait_idle(*d));
    const QString all = d->txt->toPlainText();
    EXPECT_TRUE(all.contains("\nERROR:\nTraceback: fallo del montaje del timelapse\n")) << all.toStdString();
    // The last line names the file, so the user knows which image to remove.
    EXPECT_TRUE(all.endsWith(QString::fromStdString("No se puede leer " + out + "/0002_b.png"))) << all.toStdString();
    // The first image was readable, but no video made of part of the images may be left behind.
    EXPECT_FALSE(fs::exists(out + "/timelapse.mp4"));
}

TEST_F(DialogTest, StopInTheTimelapseKeepsTheEarlierVideo)
{
    const std::string out = root + "/out";
    fs::create_directories(out);
    for (int i = 0; i < 30; ++i)
        sources::imwrite_unicode(out + "/" + std::to_string(1000 + i) + ".png",
                                 cv::Mat(40, 50, CV_8UC3, cv::Scalar(i * 8, 9, 9)));
    std::ofstream(out + "/timelapse.mp4") << "earlier";
    auto d = make();
    d->ed_out->setText(QString::fromStdString(out));
    // "Parar" as the second frame is written, seen on the worker's thread.
    CancelToken stop = d->cancel;
    // The direct connection runs the lambda in the thread that emits, so the token is set before
    // the next frame. A queued one would wait for this thread's event loop while the worker went
    // on, perhaps to the end.
    QObject::connect(d->br.get(), &BatchBridge::tl_progress, d->br.get(),
                     [stop](int i, int) { if (i == 2) stop.set(); }, Qt::DirectConnection);
    d->only_timelapse();
    ASSERT_TRUE(wait_idle(*d));
    // The number is that of the images available, not of the frames written before the stop.
    EXPECT_EQ(lines(*d).back(), "Parado. Imágenes hechas: 30.");
    std::ifstream f(out + "/timelapse.mp4");
    std::string content;
    std::getline(f, content);
    // The earlier file is whole, so a new video must not touch it until it is finished.
    EXPECT_EQ(content, "earlier");
}

TEST_F(DialogTest, TimelapseOnFullDisk_IsAnErrorAndTheEarlierVideoStays)
{
    const std::string out = root + "/full";
    fs::create_directories(out);
    for (int i = 0; i < 12; ++i) {
        cv::Mat noise(96, 128, CV_8UC3);
        // Noise hardly compresses, so twelve such frames outgrow the 16 KiB limit set below.
        cv::randu(noise, 0, 256);
        sources::imwrite_unicode(out + "/" + std::to_string(1000 + i) + ".png", noise);
    }
    std::ofstream(out + "/timelapse.mp4") << "earlier";
    auto d = make();
    d->ed_out->setText(QString::fromStdString(out));
    {
        // The limit is confined to this block, so the checks afterwards run without it.
        testsupport::FileSizeLimit limit(16 * 1024);
        ASSERT_TRUE(limit.ok());
        d->only_timelapse();
        ASSERT_TRUE(wait_idle(*d));
    }
    const QString all = d->txt->toPlainText();
    EXPECT_FALSE(all.contains("Terminado")) << all.toStdString();
    // The message gives the system's reason, here the file size, in the user's language.
    EXPECT_TRUE(all.endsWith("No se ha podido guardar el timelapse: "
                             "El archivo supera el tamaño que admite el sistema de archivos."))
        << all.toStdString();
    std::ifstream f(out + "/timelapse.mp4");
    std::string content;
    std::getline(f, content);
    EXPECT_EQ(content, "earlier");
}

TEST_F(DialogTest, CloseDuringARunWaitsBoundedAndTheWorkerOutlivesTheDialog)
{
    const std::string in = videos(2);
    auto gate = std::make_shared<Gate>();
    // Both are declared outside the block so that they outlive the dialog. The thread has to be
    // joined before it goes out of scope, or std::thread would end the process.
    std::thread adopted;
    std::shared_ptr<std::atomic<bool>> adopted_running;
    {
        auto d = make(in);
        d->show();
        d->ed_out->setText(QString::fromStdString(root + "/out"));
        // A short wait, since the worker is held and is not going to finish within it.
        d->close_wait = std::chrono::milliseconds(100);
        // Takes the place of whoever keeps workers that are still running when the dialog gives up
        // waiting: it receives the thread and the flag that tells whether it is still running.
        d->adopt_worker = [&](std::thread t, std::shared_ptr<std::atomic<bool>> r) {
            adopted = std::move(t);
            adopted_running = std::move(r);
        };
        // The first input does not reach a stop check until the gate opens.
        d->pipeline = [gate](const std::string& p, const BatchConfig& c, const ProgressFn& pr, const CancelToken& cc) {
            {
                std::unique_lock l(gate->m);
                gate->entered = true;
                gate->cv.notify_all();
                gate->cv.wait(l, [&] { return gate->open; });
            }
            (void)cc;  // the step in hand reaches no stop check
            // An empty token instead of the run's own lets the real pipeline finish its image
            // after the close has cancelled the run.
            return batch_process_ser(p, c, pr, CancelToken{});
        };
        d->start();
        {
            // The close has to meet a worker in mid-step; before that point the cancel could stop
            // the run ahead of its first image.
            std::unique_lock l(gate->m);
            gate->cv.wait(l, [&] { return gate->entered; });
        }
        const auto t0 = std::chrono::steady_clock::now();
        d->close();
        // Well above the 100 ms set, to allow for a slow machine, but far from waiting until the
        // worker ends.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
        // The close asked for a stop first; the worker sees it once the step in hand is done.
        EXPECT_TRUE(d->cancel.is_set());
        EXPECT_FALSE(d->isVisible());
    }
    ASSERT_TRUE(adopted.joinable());
    // The dialog is gone, yet its worker still waits at the gate. The flag is shared, so it can be
    // read without the dialog.
    EXPECT_TRUE(adopted_running->load());
    // The gate has to open before the join, or both threads would wait for each other for good.
    gate->release();
    adopted.join();
    EXPECT_FALSE(adopted_running->load());
    // The image in hand was finished; the cancel stopped the run before the next.
    EXPECT_TRUE(fs::exists(root + "/out/0001_v1.png"));
    EXPECT_FALSE(fs::exists(root + "/out/0002_v2.png"));
    QCoreApplication::processEvents();  // queued signals find no receiver
}

}  // namespace
