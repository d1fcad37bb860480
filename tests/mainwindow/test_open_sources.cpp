/*
 * Opens recordings, folders, image lists, single images and saved sessions through the window, by
 * path, by dialog, by page button and by drop, and checks what each one installs. Several images
 * or a recording become the source of frames, a single image becomes the finished stack, and a new
 * source clears the work done on the previous one. File dialogs are answered from a queue shared
 * with the fixture, and an empty queue acts as a cancel. Failed opens must leave the work and the
 * remembered folder as they were. Real files in a temporary folder are used, so the readers run
 * too.
 */
#include "fixture.h"
#include "ser_fixture.h"

#include "core/identity.h"
#include "sources/image_sequence.h"
#include "sources/session_file.h"
#include "widgets/elided_label.h"
#include "widgets/bridge.h"
#include "widgets/collapsible_box.h"
#include "widgets/quality_plot.h"
#include "widgets/image_view.h"

#include <QDir>
#include <QCheckBox>
#include <QComboBox>
#include <QDropEvent>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QStackedWidget>
#include <QUrl>

#include <deque>
#include <functional>

#include <opencv2/videoio.hpp>

using namespace brennic;
using namespace brennic::testing;
using mainwindow::MainWindow;

namespace {

// Records like the base and answers the file dialogs from a queue.
class AnsweringDialogs : public RecordingDialogs {
public:
    AnsweringDialogs(std::shared_ptr<std::vector<DialogCall>> log, std::shared_ptr<std::deque<QString>> answers)
        : RecordingDialogs(std::move(log)), answers_(std::move(answers))
    {
    }
    // The base class is called for its record of the request; its return value is dropped and the
    // queued answer is used.
    QString getOpenFileName(QWidget* p, const QString& caption, const QString& dir, const QString& f) override
    {
        RecordingDialogs::getOpenFileName(p, caption, dir, f);
        return next();
    }
    QString getExistingDirectory(QWidget* p, const QString& caption, const QString& dir) override
    {
        RecordingDialogs::getExistingDirectory(p, caption, dir);
        return next();
    }

private:
    // Hands out the answers in the order they were pushed, one for each dialog. With none left it
    // returns a null string, as Qt's own dialogs do on cancel.
    QString next()
    {
        if (answers_->empty())
            return {};
        QString a = answers_->front();
        answers_->pop_front();
        return a;
    }
    // Shared with the fixture, so a test can still push answers after the window has taken
    // ownership of the dialogs.
    std::shared_ptr<std::deque<QString>> answers_;
};

struct OpenTest : WindowFixture {
    QTemporaryDir dir;
    std::shared_ptr<std::deque<QString>> answers = std::make_shared<std::deque<QString>>();

    MainWindow& make_answering()
    {
        // Calling this a second time replaces the window and destroys the earlier one, so
        // references to that one must no longer be used.
        w = std::make_unique<MainWindow>(std::make_unique<AnsweringDialogs>(log, answers));
        return *w;
    }
    QString path(const QString& name) const { return dir.filePath(name); }
    // A file of the folder holding `bytes`, for openers fed what they cannot read.
    QString junk_file(const QString& name, const QByteArray& bytes) const
    {
        // The file is closed when this local goes out of scope, so the bytes are on disk before
        // the caller opens the path.
        QFile f(path(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path(name);
    }
    // Writes n frames of 64 x 48 pixels, a size the view checks rely on, and returns the full
    // path. The observer text goes into the header.
    QString ser_file(const QString& name, int n = 10, const std::string& observer = {})
    {
        write_ser(path(name).toStdString(), blur_series(n), observer);
        return path(name);
    }
    // Empty until an opener has stored a folder, which is how the tests see that a failed open
    // remembered nothing.
    QString last_dir() { return window_settings().value(QStringLiteral("last_dir")).toString(); }
    // Lets a job that still waits for the token finish before the window is destroyed.
    void TearDown() override
    {
        if (w)
            w->cancel.set();
    }
};

TEST_F(OpenTest, OpenSer_InstallsSourceAndResetsThePreviousWork)
{
    MainWindow& win = make_answering();
    // Left from earlier work: all of it goes with the new source.
    win.work._session_stem = QStringLiteral("sesion");
    win.work._stack_origin = {false, QStringLiteral("/otro.ser"), QStringLiteral("otro"), QStringLiteral("otro")};
    win.work.quality = std::vector<double>(3, 1.0);
    win.work.quality_raw = win.work.quality;
    win.work.bad_manual = {1};
    win.work.roi = geometry::RegionRect{0, 0, 8, 8};
    win.frame.view->roi = widgets::RegionRect{0, 0, 8, 8};

    const QString p = ser_file(QStringLiteral("clip.ser"), 10, "<b>Ana</b>");
    win.open_ser(p);

    ASSERT_TRUE(win.work.ser);
    EXPECT_EQ(win.work.ser->n_frames, 10);
    EXPECT_EQ(win.video.frame_slider->minimum(), 0);
    // The slider counts from 0 and the label from 1, so ten frames give the range 0 to 9 and the
    // text "Fotograma 1/10".
    EXPECT_EQ(win.video.frame_slider->maximum(), 9);
    EXPECT_EQ(win.video.frame_slider->value(), 0);
    EXPECT_EQ(win.quality.sel_cnt->minimum(), 1);
    EXPECT_EQ(win.quality.sel_cnt->maximum(), 10);
    // The count follows from the percentage: 20 % of 10 frames is 2.
    EXPECT_EQ(win.quality.sel_cnt->value(), 2);
    EXPECT_EQ(win.quality.sel_pct->value(), 20);
    EXPECT_EQ(win.video.lbl_frame->text(), QStringLiteral("Fotograma 1/10"));
    EXPECT_EQ(win.quality.sel_lbl->text(), QStringLiteral("10 fotogramas. Analiza la calidad para poder seleccionar."));
    EXPECT_TRUE(win.video.info_lbl->text().startsWith(QStringLiteral("clip.ser\n")));
    // Header fields are shown as written, never as markup.
    EXPECT_TRUE(win.video.info_lbl->text().contains(QStringLiteral("<b>Ana</b>")));
    EXPECT_EQ(win.video.info_lbl->textFormat(), Qt::PlainText);
    EXPECT_EQ(win.windowTitle(), QStringLiteral("clip.ser — ") + QString::fromStdString(APP_NAME) +
                                     QStringLiteral(" · ") + QString::fromStdString(APP_ORG));
    EXPECT_EQ(win.frame.pages->currentIndex(), 1);
    // A source alone opens the step at index 1; the later ones checked here stay closed because
    // there is no stack yet.
    EXPECT_TRUE(win.frame.step_btns[1]->isEnabled());
    EXPECT_FALSE(win.frame.step_btns[2]->isEnabled());
    EXPECT_FALSE(win.frame.step_btns[4]->isEnabled());
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("Vídeo cargado. Analiza la calidad de los fotogramas."));
    EXPECT_EQ(last_dir(), dir.path());
    EXPECT_EQ(win.video._frame_qimg.size(), QSize(64, 48));
    EXPECT_EQ(win.frame.view->main.size(), QSize(64, 48));
    EXPECT_FALSE(win.video.frame_bar->isHidden());

    EXPECT_FALSE(win.work.quality);
    EXPECT_FALSE(win.work.quality_raw);
    EXPECT_TRUE(win.work.bad_manual.empty());
    EXPECT_FALSE(win.work.roi);
    // The zone is held twice, in the work state and in the view that draws it, and both copies
    // must go.
    EXPECT_FALSE(win.frame.view->roi);
    EXPECT_TRUE(win.work._session_stem.isEmpty());
    // Names and reports are tied to the source again, not to the image file recorded above.
    EXPECT_TRUE(win.work._stack_origin.from_source);
    EXPECT_TRUE(win.work.stack.empty());
    EXPECT_TRUE(log->empty());
}

TEST_F(OpenTest, OpenSer_InvalidFile_ShowsReaderMessageAndKeepsTheWork)
{
    MainWindow& win = make_answering();
    win.open_ser(ser_file(QStringLiteral("good.ser"), 4));
    // Keeps the object itself, so the later comparison shows that the same source is still
    // installed and not one opened anew.
    const auto before = win.work.ser;
    const QString dir_before = last_dir();

    // The bad file lies in another folder; in the same one, a wrongly stored last_dir would go
    // unnoticed.
    QDir(dir.path()).mkdir(QStringLiteral("other"));
    // At 400 bytes the file is longer than a SER header, so it is refused for what the header
    // holds and not for being short.
    const QString bad = junk_file(QStringLiteral("other/clip.dat"), QByteArray(400, 'x'));
    win.open_ser(bad);

    const auto boxes = calls("critical");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("Error"));
    EXPECT_EQ(boxes[0].text, QStringLiteral("El archivo no es un SER válido (cabecera incorrecta)."));
    EXPECT_EQ(win.work.ser, before);
    EXPECT_EQ(last_dir(), dir_before);
}

TEST_F(OpenTest, OpenSer_AStillImage_OpensItAsAStackedImage)
{
    MainWindow& win = make_answering();
    // The capital extension checks that the image type is recognised whatever the case.
    const QString png = path(QStringLiteral("disco.PNG"));
    ASSERT_TRUE(cv::imwrite(png.toStdString(), cv::Mat(6, 7, CV_8UC1, cv::Scalar(128))));
    // Chosen in the video dialog under its all-files filter.
    answers->push_back(png);
    win.open_ser();
    EXPECT_TRUE(calls("critical").empty());
    // cv::Size is width by height while cv::Mat takes rows first, so the 6-row, 7-column image
    // reads as (7, 6).
    EXPECT_EQ(win.work.stack.size(), cv::Size(7, 6));
    EXPECT_FALSE(win.work.ser);
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("Imagen cargada: disco.PNG"));
}

TEST_F(OpenTest, OpenSer_StillImagesKnownByTheirContent_OpenAsStackedImages)
{
    MainWindow& win = make_answering();
    const cv::Mat grey(6, 7, CV_8UC1, cv::Scalar(128));
    cv::Mat colour(6, 7, CV_32FC3, cv::Scalar(0.25f, 0.5f, 0.75f));
    struct Case {
        const char* name;
        const cv::Mat* img;
    } const cases[] = {{"disco.pgm", &grey}, {"disco.pfm", &colour}, {"disco.webp", &grey}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = path(QString::fromLatin1(c.name));
        if (!cv::haveImageWriter(file.toStdString()))
            continue;  // a build of the image library without that coder
        ASSERT_TRUE(cv::imwrite(file.toStdString(), *c.img));
        // Emptied in each round, or the size check could pass on the stack left by the round
        // before.
        win.work.stack.release();
        log->clear();
        answers->push_back(file);
        win.open_ser();
        EXPECT_TRUE(calls("critical").empty()) << (calls("critical").empty() ? "" : calls("critical")[0].text.toStdString());
        EXPECT_EQ(win.work.stack.size(), cv::Size(7, 6));
        EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("Imagen cargada: ") + QString::fromLatin1(c.name));
    }
}

TEST_F(OpenTest, Openers_WithoutPath_AskAndCancelChangesNothing)
{
    MainWindow& win = make_answering();
    // No answer is queued, so all four dialogs are cancelled.
    win.open_ser();
    win.open_folder();
    win.open_image();
    win.open_work_session();
    // Exactly four entries, in the order of the calls: each opener asked once, and none followed
    // the cancel with an error box.
    ASSERT_EQ(log->size(), 4u);
    EXPECT_EQ((*log)[0].title, QStringLiteral("Abrir vídeo"));
    EXPECT_EQ((*log)[1].title, QStringLiteral("Carpeta con las imágenes"));
    EXPECT_EQ((*log)[2].title, QStringLiteral("Abrir imagen apilada"));
    EXPECT_EQ((*log)[3].title, QStringLiteral("Abrir una sesión de trabajo"));
    EXPECT_FALSE(win.work.ser);
    EXPECT_TRUE(win.work.stack.empty());

    // An answered dialog opens what was chosen.
    answers->push_back(ser_file(QStringLiteral("chosen.ser"), 5));
    win.open_ser();
    ASSERT_TRUE(win.work.ser);
    EXPECT_EQ(win.work.ser->n_frames, 5);
}

TEST_F(OpenTest, Openers_WhileLongJobRuns_RefuseWithBusyNotice)
{
    MainWindow& win = make_answering();
    const QString ser = ser_file(QStringLiteral("a.ser"), 4);
    const QString png = QString::fromStdString(write_png(path(QStringLiteral("img.png")).toStdString()));
    std::shared_ptr<widgets::Bridge> br = win.bridge;
    CancelToken tok = win.cancel;
    // Keeps the window busy until Stop is clicked. As the body holds the bridge and token by
    // value, it does not depend on the window's lifetime.
    win._start([br, tok] {
        wait_until([&] { return tok.is_set(); });
        emit br->cancelled();
    });

    win.open_ser(ser);
    win.open_folder(dir.path());
    win.open_image_files({png, png});
    // A finishing stack would replace the image, so this one refuses too.
    win.open_image(png);
    // One notice for each of the four openers above; nothing has been read, so both the source and
    // the stack are still empty.
    EXPECT_EQ(calls("information").size(), 4u);
    for (const auto& c : calls("information"))
        EXPECT_EQ(c.title, QStringLiteral("Ocupado"));
    EXPECT_FALSE(win.work.ser);
    EXPECT_TRUE(win.work.stack.empty());

    win.frame.btn_stop->click();
    ASSERT_TRUE(pump_until([&] { return !win.frame._ui_busy; }));
    // The same file opens once the job has ended, so it was the running job that held it back and
    // not the file.
    win.open_image(png);
    EXPECT_FALSE(win.work.stack.empty());
}

TEST_F(OpenTest, OpenFolder_NormalisesTheFolderAndCountsImages)
{
    MainWindow& win = make_answering();
    QDir(dir.path()).mkdir(QStringLiteral("sol"));
    for (const char* n : {"f1.png", "f2.png", "f10.png"})
        write_png(path(QStringLiteral("sol/") + QString::fromLatin1(n)).toStdString());
    win.open_folder(dir.path() + QStringLiteral("/./sol/"));
    ASSERT_TRUE(win.work.ser);
    EXPECT_EQ(win.work.ser->n_frames, 3);
    // The "." part and the trailing slash are removed before the path is stored. It is the opened
    // folder that is remembered, not its parent, and its name also starts the window title.
    EXPECT_EQ(last_dir(), path(QStringLiteral("sol")));
    EXPECT_EQ(win.frame.status_lbl->text(),
              QStringLiteral("Imágenes cargadas. Analiza la calidad para elegir las mejores."));
    // 20 % of 3 frames is 0.6, but the selection does not go below one frame.
    EXPECT_EQ(win.quality.sel_cnt->value(), 1);
    EXPECT_TRUE(win.windowTitle().startsWith(QStringLiteral("sol — ")));
}

TEST_F(OpenTest, OpenFolder_OneImage_PointsToTheStackedImageOpener)
{
    MainWindow& win = make_answering();
    QDir(dir.path()).mkdir(QStringLiteral("uno"));
    write_png(path(QStringLiteral("uno/a.png")).toStdString());
    win.open_folder(path(QStringLiteral("uno")));
    // The folder is still installed as a source, with its ranges shrunk to a single value: the
    // slider ends at 0 and the count at 1. The status text is what sends the user to the other
    // opener.
    ASSERT_TRUE(win.work.ser);
    EXPECT_EQ(win.work.ser->n_frames, 1);
    EXPECT_EQ(win.video.frame_slider->maximum(), 0);
    EXPECT_EQ(win.quality.sel_cnt->maximum(), 1);
    EXPECT_EQ(win.frame.status_lbl->text(),
              QStringLiteral("Solo hay una imagen: no hay nada que apilar. Ábrela con «Ya tengo una imagen apilada»."));
}

TEST_F(OpenTest, OpenFolder_WithoutImages_ShowsTheReaderMessage)
{
    MainWindow& win = make_answering();
    QDir(dir.path()).mkdir(QStringLiteral("vacia"));
    win.open_folder(path(QStringLiteral("vacia")));
    ASSERT_EQ(calls("critical").size(), 1u);
    EXPECT_EQ(calls("critical")[0].text, QStringLiteral("No hay imágenes (PNG, TIFF, JPEG, BMP o FITS) en esa carpeta."));
    EXPECT_FALSE(win.work.ser);
    // The folder is remembered only after a successful open.
    EXPECT_TRUE(last_dir().isEmpty());
}

// A folder that cannot be listed is no empty folder: the file system's
// failure is shown.
TEST_F(OpenTest, OpenFolder_Unlistable_ShowsTheFileSystemsFailure)
{
    MainWindow& win = make_answering();
    write_png(path(QStringLiteral("a.png")).toStdString());
    // Two ways for listing to fail: a path that does not exist, and one that is a file and not a
    // folder.
    for (const QString& name : {QStringLiteral("falta"), QStringLiteral("a.png")}) {
        log->clear();
        win.open_folder(path(name));
        ASSERT_EQ(calls("critical").size(), 1u) << name.toStdString();
        const QString text = calls("critical")[0].text;
        // The message has to start with the path that failed, followed by the reason; only this
        // prefix is compared, since the reason's wording belongs to the system.
        EXPECT_TRUE(text.startsWith(path(name) + QStringLiteral(": "))) << text.toStdString();
        EXPECT_FALSE(text.contains(QStringLiteral("No hay imágenes"))) << text.toStdString();
        EXPECT_FALSE(win.work.ser);
    }
}

TEST_F(OpenTest, OpenImageFiles_NaturalOrderAndFolderOfTheFirst)
{
    MainWindow& win = make_answering();
    QDir(dir.path()).mkdir(QStringLiteral("picks"));
    QStringList picked;
    // Plain text order would put "B1" first for its capital and "b10" before "b2"; natural order
    // compares 1, 2 and 10 as numbers and ignores case.
    for (const char* n : {"b10.png", "b2.png", "B1.png"})
        picked << QString::fromStdString(write_png(path(QStringLiteral("picks/") + QString::fromLatin1(n)).toStdString()));
    // This file is not created: it is filtered out by its extension before anything tries to read
    // it.
    picked << path(QStringLiteral("picks/notes.txt"));
    win.open_image_files(picked);
    ASSERT_TRUE(win.work.ser);
    // The order is visible only in the sequence's own file list, so the source is cast to its
    // concrete type.
    const auto* seq = dynamic_cast<const sources::ImageSequence*>(win.work.ser.get());
    ASSERT_NE(seq, nullptr);
    ASSERT_EQ(seq->files.size(), 3u);
    EXPECT_TRUE(QString::fromStdString(seq->files[0]).endsWith(QStringLiteral("B1.png")));
    EXPECT_TRUE(QString::fromStdString(seq->files[1]).endsWith(QStringLiteral("b2.png")));
    EXPECT_TRUE(QString::fromStdString(seq->files[2]).endsWith(QStringLiteral("b10.png")));
    EXPECT_EQ(last_dir(), path(QStringLiteral("picks")));

    // None with an image extension: nothing at all.
    win.open_image_files({path(QStringLiteral("picks/notes.txt"))});
    // The log covers the whole test, so neither call showed a box or asked with a dialog.
    EXPECT_TRUE(log->empty());
}

TEST_F(OpenTest, OpenImage_OverAVideo_KeepsTheSourceAndInstallsTheStack)
{
    MainWindow& win = make_answering();
    win.open_ser(ser_file(QStringLiteral("v.ser"), 6));
    const auto src = win.work.ser;
    const QString info = win.video.info_lbl->text();
    // Set after the video is open, because opening it would have reset these fields and the image
    // opener would have nothing to clear.
    win.work._session_stem = QStringLiteral("informe_050624_0941");
    win.work._stack_origin = {false, QStringLiteral("/x.ser"), QStringLiteral("x"), QStringLiteral("x")};
    win.work._stack_tag = QStringLiteral("zona");

    // A float TIFF keeps values above 1 up to the headroom.
    cv::Mat f(4, 5, CV_32F, cv::Scalar(3.2f));
    f.at<float>(0, 0) = -1.0f;
    f.at<float>(0, 1) = 9.5f;
    const QString tif = path(QStringLiteral("apilado.tif"));
    ASSERT_TRUE(cv::imwrite(tif.toStdString(), f));
    win.open_image(tif);

    ASSERT_FALSE(win.work.stack.empty());
    EXPECT_EQ(win.work.stack.size(), cv::Size(5, 4));
    // Values are held to the range 0 to 8: -1 becomes 0, 9.5 becomes 8, and 3.2 passes unchanged
    // even though it is above 1.
    EXPECT_FLOAT_EQ(win.work.stack.at<float>(0, 0), 0.0f);
    EXPECT_FLOAT_EQ(win.work.stack.at<float>(0, 1), 8.0f);
    EXPECT_FLOAT_EQ(win.work.stack.at<float>(1, 1), 3.2f);
    EXPECT_EQ(win.work.ser, src);
    // The image is the work now, though the video stays for step 2.
    EXPECT_NE(info, QStringLiteral("apilado.tif"));
    EXPECT_EQ(win.video.info_lbl->text(), QStringLiteral("apilado.tif"));
    EXPECT_TRUE(win.work._session_stem.isEmpty());
    EXPECT_FALSE(win.work._stack_origin.from_source);
    EXPECT_EQ(win.work._stack_origin.path, tif);
    EXPECT_TRUE(win.work._stack_tag.isEmpty());
    // The saved version is level with the parameter version, so an image just read does not count
    // as changed work.
    EXPECT_EQ(win.work._saved_ver, win.work._params_ver);
    EXPECT_EQ(win.frame.pages->currentIndex(), mainwindow::STEP_PROCESS);
    // The video that was kept serves the frame step and the new stack serves the later ones, so no
    // step is closed.
    for (int i = 0; i <= mainwindow::LAST_STEP; ++i)
        EXPECT_TRUE(win._step_available(i)) << i;
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("Imagen cargada: apilado.tif"));
    // Until a processed result exists the "after" view shows the unprocessed image.
    EXPECT_EQ(win.frame._mode, QStringLiteral("after"));
    EXPECT_FALSE(win.frame._raw_qimg.isNull());
    EXPECT_TRUE(win.frame._proc_qimg.isNull());
    EXPECT_TRUE(win.work.processed.empty());
}

TEST_F(OpenTest, OpenImage_AfterATimedRecording_NamesNothingAfterIt)
{
    MainWindow& win = make_answering();
    testsupport::SerHeader h;
    h.width = 64;
    h.height = 48;
    h.frame_count = 3;
    h.utc_time = 637598682000000000;  // 2021-06-21 10:30 UT
    const QString rec = path(QStringLiteral("grabacion.ser"));
    testsupport::write_ser(rec.toStdString(), h, blur_series(3));
    win.open_ser(rec);
    ASSERT_TRUE(win.work.ser);
    // The stem is built from the header's time as year, month, day and then hour and minute:
    // 2021-06-21 10:30 gives 210621_1030.
    EXPECT_EQ(win._report_stem(), QStringLiteral("informe_210621_1030"));

    win.open_image(QString::fromStdString(write_png(path(QStringLiteral("pila.png")).toStdString())));
    ASSERT_FALSE(win.work.stack.empty());
    EXPECT_TRUE(win.work.ser);  // step 2 stays available
    // The recording is still installed, so its time is available and must be passed over: the
    // stack now on screen did not come from it.
    EXPECT_FALSE(win._report_stem().startsWith(QStringLiteral("informe_210621"))) << win._report_stem().toStdString();
    EXPECT_FALSE(win._default_name(QStringLiteral("_processat.png")).contains(QStringLiteral("210621")));
    EXPECT_TRUE(win.windowTitle().startsWith(QStringLiteral("pila.png — "))) << win.windowTitle().toStdString();
}

TEST_F(OpenTest, OtherWorkOpened_DropsAnEarlierUploadsLink)
{
    const QString png = QString::fromStdString(write_png(path(QStringLiteral("pila.png")).toStdString()));
    const QString rec = ser_file(QStringLiteral("v.ser"), 3);
    // One opener that replaces the stack and one that replaces the source; each must drop the link
    // by itself.
    const std::pair<const char*, std::function<void(MainWindow&)>> openers[] = {
        {"image", [&](MainWindow& win) { win.open_image(png); }},
        {"recording", [&](MainWindow& win) { win.open_ser(rec); }},
    };
    for (const auto& [what, open] : openers) {
        SCOPED_TRACE(what);
        // A new window in each round, so the second opener does not find the link already cleared
        // by the first.
        MainWindow& win = make_answering();
        // Calling the result handler directly shows the link box without any transfer taking
        // place.
        win._on_sftp_done(QStringLiteral("https://sol.example/obs/a.jpg"), QStringLiteral("a.jpg"));
        ASSERT_FALSE(win.save.link_box->isHidden());
        ASSERT_TRUE(win.save.btn_link_copy->isEnabled());
        open(win);
        // Rules out a failed open, so the link was dropped by work that really loaded.
        EXPECT_TRUE(calls("critical").empty());
        EXPECT_TRUE(win.save.link_box->isHidden());
        EXPECT_TRUE(win.save.sftp_link->text().isEmpty());
        EXPECT_FALSE(win.save.btn_link_copy->isEnabled());
        EXPECT_FALSE(win.save.btn_link_open->isEnabled());
    }
}

TEST_F(OpenTest, OpenImage_Unreadable_ShowsTheReaderMessage)
{
    MainWindow& win = make_answering();
    const QString txt = junk_file(QStringLiteral("readme.txt"), "no image");
    win.open_image(txt);
    ASSERT_EQ(calls("critical").size(), 1u);
    // Only the fixed start of the message is compared; what follows the colon is left open.
    EXPECT_TRUE(calls("critical")[0].text.startsWith(QStringLiteral("No se ha podido leer la imagen: ")));
    EXPECT_TRUE(win.work.stack.empty());
    EXPECT_TRUE(last_dir().isEmpty());
}

TEST_F(OpenTest, OpenWorkSession_NotASession_ShowsTheReaderMessage)
{
    MainWindow& win = make_answering();
    // The content decides here: the file is plain text and no archive, so the session reader
    // refuses it.
    const QString p = junk_file(QStringLiteral("trabajo.qelvor"), "not a zip archive at all");
    win.open_work_session(p);
    ASSERT_EQ(calls("critical").size(), 1u);
    EXPECT_EQ(calls("critical")[0].text, QString::fromStdString(sources::SESSION_NOT_SESSION));
    EXPECT_TRUE(win.work.stack.empty());
}

TEST_F(OpenTest, ReportStem_SessionStemIsCleanedAndSourceTimeWins)
{
    MainWindow& win = make_answering();
    win.work._session_stem = QStringLiteral("../../tmp/sol_tarde");
    // No separator and no parent-folder dots are left in the cleaned stem: "../../tmp/sol_tarde"
    // becomes "__tmp_sol_tarde", so the suggested name cannot point to another folder.
    EXPECT_EQ(win._default_name(QStringLiteral(".png")), QStringLiteral("__tmp_sol_tarde.png"));
    // Cleaning ".." leaves nothing, so the stem falls back to the form made from a time.
    win.work._session_stem = QStringLiteral("..");
    EXPECT_TRUE(win._report_stem().startsWith(QStringLiteral("informe_")));
    // "informe_" has 8 characters, the date 6, the underscore 1 and the time 4, which makes 19.
    EXPECT_EQ(win._report_stem().size(), 19);
    EXPECT_EQ(win._default_name(QString()), win._report_stem());

    // With a source open its observation time names the files.
    win.open_ser(ser_file(QStringLiteral("sol_09_41_28Z.ser"), 3));
    win.work._session_stem = QStringLiteral("ignorado");
    // The time 09:41 comes from the file name, and the session stem is ignored while a source
    // gives a time. Only the ending is compared, as the name holds no date.
    EXPECT_TRUE(win._report_stem().endsWith(QStringLiteral("_0941"))) << win._report_stem().toStdString();
}

struct DropCase : OpenTest {
    // Calls the window's drop handler directly, without the drag events that come before a real
    // drop. The event only points to the mime data, so both live on the stack until the handler
    // returns.
    void drop(MainWindow& win, const QList<QUrl>& urls)
    {
        QMimeData mime;
        mime.setUrls(urls);
        QDropEvent ev(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        win.dropEvent(&ev);
    }
};

TEST_F(DropCase, DroppedFolder_OpensSequence_DroppedFile_OpensStack)
{
    MainWindow& win = make_answering();
    QDir(dir.path()).mkdir(QStringLiteral("frames"));
    for (const char* n : {"a1.png", "a2.png"})
        write_png(path(QStringLiteral("frames/") + QString::fromLatin1(n)).toStdString());
    const QString single = QString::fromStdString(write_png(path(QStringLiteral("solo.png")).toStdString()));

    // The folder comes first in the list and decides what is opened; the image dropped with it
    // must not become a stack.
    drop(win, {QUrl::fromLocalFile(path(QStringLiteral("frames"))), QUrl::fromLocalFile(single)});
    ASSERT_TRUE(win.work.ser);
    EXPECT_EQ(win.work.ser->n_frames, 2);
    EXPECT_TRUE(win.work.stack.empty());

    drop(win, {QUrl::fromLocalFile(single)});
    EXPECT_FALSE(win.work.stack.empty());
    EXPECT_EQ(win.work.ser->n_frames, 2);  // a single image is a stack, not a source

    const auto ser_before = win.work.ser;
    // A web address has no local path, so the drop is ignored without a message.
    drop(win, {QUrl(QStringLiteral("https://example.org/sol.png"))});
    EXPECT_EQ(win.work.ser, ser_before);
    EXPECT_TRUE(log->empty());
}

TEST_F(DropCase, DroppedImages_OpenAsSequence_DroppedSer_AsRecording)
{
    MainWindow& win = make_answering();
    const QString a = QString::fromStdString(write_png(path(QStringLiteral("x10.png")).toStdString()));
    const QString b = QString::fromStdString(write_png(path(QStringLiteral("x9.png")).toStdString()));
    // Two images together make a sequence, while the one dropped alone in the test above became a
    // stack.
    drop(win, {QUrl::fromLocalFile(a), QUrl::fromLocalFile(b)});
    ASSERT_TRUE(win.work.ser);
    EXPECT_EQ(win.work.ser->n_frames, 2);

    const QString s = ser_file(QStringLiteral("CAPTURE.SER"), 7);
    // The recording comes first and the image beside it is ignored: seven frames can only come
    // from the recording. Its capital extension must be recognised too.
    drop(win, {QUrl::fromLocalFile(s), QUrl::fromLocalFile(a)});
    EXPECT_EQ(win.work.ser->n_frames, 7);
}

}  // namespace

namespace {

TEST_F(OpenTest, Pages_AtStart_ShowTheirFirstState)
{
    MainWindow& win = make_answering();
    EXPECT_EQ(win.quality.method_cb->currentText(), QStringLiteral("Laplaciana"));
    EXPECT_EQ(win.quality.sel_pct->value(), 20);
    // With no source the count is fixed at 1, being both its value and its maximum.
    EXPECT_EQ(win.quality.sel_cnt->value(), 1);
    EXPECT_EQ(win.quality.sel_cnt->maximum(), 1);
    EXPECT_TRUE(win.quality.sel_lbl->text().isEmpty());
    EXPECT_TRUE(win.quality.chk_auto_bad->isChecked());
    EXPECT_FALSE(win.quality.btn_roi_clear->isEnabled());
    EXPECT_FALSE(win.quality.btn_roi->isChecked());
    EXPECT_FALSE(win.quality.opt_quality->expanded());
    EXPECT_TRUE(win.quality.plot_time->q.empty());
    EXPECT_TRUE(win.quality.plot_sorted->q.empty());
    EXPECT_TRUE(win.video.info_lbl->text().isEmpty());
    EXPECT_EQ(win.video.info_lbl->textInteractionFlags(), Qt::TextSelectableByMouse);
    // Building the pages ran no handler: the first status text stands.
    EXPECT_EQ(win.frame.status_lbl->text(),
              QStringLiteral("Abre un vídeo .SER o .AVI, o una carpeta de imágenes, para empezar."));
}

// The description wraps inside the panel and keeps its whole text; a name
// far wider than the panel does not widen it.
TEST_F(OpenTest, InfoLabel_WrapsWithoutWideningThePanel)
{
    MainWindow& win = make_answering();
    win.resize(1400, 900);
    // The layout gives the panel its real width only once the window is shown and its events are
    // handled, so this has to come before the width is measured.
    win.show();
    QApplication::processEvents();
    const int panel = win.frame.panel->width();
    QString words;
    for (int i = 0; i < 40; ++i)
        words += QStringLiteral("observador%1 ").arg(i);
    // The first line is 300 letters with no place to break, which tests the width; the 40 words
    // after it can wrap, which tests the height.
    const QString text = QString(300, QLatin1Char('x')) + QStringLiteral(".ser\n") + words;
    win.video.info_lbl->setText(text);
    QApplication::processEvents();
    EXPECT_TRUE(win.video.info_lbl->wordWrap());
    EXPECT_EQ(win.video.info_lbl->text(), text);
    EXPECT_EQ(win.frame.panel->width(), panel);
    EXPECT_LE(win.video.info_lbl->width(), panel);
    // The long line of words takes several lines at the label's width.
    const int line = win.video.info_lbl->fontMetrics().lineSpacing();
    // The height needed at the label's present width must be at least four lines; a text cut short
    // or kept on its two lines would need less.
    EXPECT_GE(win.video.info_lbl->heightForWidth(win.video.info_lbl->width()), 4 * line);
}

TEST_F(OpenTest, VideoPageButtons_AlwaysAskWithTheirDialog)
{
    MainWindow& win = make_answering();
    // Pairs each button's text with the title of the dialog it has to bring up.
    const std::pair<const char*, const char*> table[] = {
        {"Abrir un vídeo SER o AVI…", "Abrir vídeo"},
        {"Abrir una carpeta de imágenes…", "Carpeta con las imágenes"},
        {"Elegir imágenes…", "Imágenes para apilar"},
        {"Ya tengo una imagen apilada: abrirla…", "Abrir imagen apilada"},
        {"Continuar una sesión guardada…", "Abrir una sesión de trabajo"},
    };
    // The buttons are looked up by their text on the first page, so a changed label fails at the
    // null check and names the text it missed.
    const auto buttons = win.frame.pages->widget(0)->findChildren<QPushButton*>();
    for (const auto& [text, caption] : table) {
        log->clear();
        QPushButton* b = nullptr;
        for (QPushButton* c : buttons)
            if (c->text() == QString::fromUtf8(text))
                b = c;
        ASSERT_NE(b, nullptr) << text;
        // No answer is queued, so the dialog counts as cancelled and the click leaves exactly one
        // entry in the log.
        b->click();
        ASSERT_EQ(log->size(), 1u) << text;
        EXPECT_EQ((*log)[0].title, QString::fromUtf8(caption));
    }
}

TEST_F(OpenTest, RoiTool_ButtonDrivesTheViewAndClearForgetsTheZone)
{
    MainWindow& win = make_answering();
    win.open_ser(ser_file(QStringLiteral("r.ser"), 3));
    win.quality.btn_roi->setChecked(true);
    EXPECT_TRUE(win.frame.view->roi_tool);
    EXPECT_EQ(win.frame.status_lbl->text(),
              QStringLiteral("Arrastra sobre el fotograma para marcar la zona de análisis."));
    win.quality.btn_roi->setChecked(false);
    EXPECT_FALSE(win.frame.view->roi_tool);
    // The work state and the view have their own rectangle types and separate copies, so the zone
    // is set in both, and clearing has to empty both.
    win.work.roi = geometry::RegionRect{1, 1, 9, 9};
    win.frame.view->roi = widgets::RegionRect{1, 1, 9, 9};
    // Qt ignores click() on a disabled button, and writing the zone by hand above does not enable
    // it.
    win.quality.btn_roi_clear->setEnabled(true);
    win.quality.btn_roi_clear->click();
    EXPECT_FALSE(win.work.roi);
    EXPECT_FALSE(win.frame.view->roi);
    EXPECT_FALSE(win.quality.btn_roi_clear->isEnabled());
}

}  // namespace

namespace {

TEST_F(OpenTest, OpenSer_CapitalVideoExtension_OpensAsVideo)
{
    const QString p = dir.filePath(QStringLiteral("clip.AVI"));
    {
        // The inner block destroys the writer before the file is opened, which finishes the video.
        // The size here is width by height, matching the matrices of 20 rows and 32 columns
        // written below.
        cv::VideoWriter vw(p.toStdString(), cv::VideoWriter::fourcc('F', 'F', 'V', '1'), 10, {32, 20}, true);
        if (!vw.isOpened())
            GTEST_SKIP() << "no lossless video encoder";
        for (int k = 0; k < 3; ++k)
            vw.write(cv::Mat(20, 32, CV_8UC3, cv::Scalar(40 * k, 80, 120)));
    }
    MainWindow& win = make_answering();
    // With the capital extension the file must still go to the video reader and not be refused as
    // a bad SER recording.
    win.open_ser(p);
    ASSERT_TRUE(win.work.ser);
    EXPECT_EQ(win.work.ser->n_frames, 3);
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("Vídeo cargado. Analiza la calidad de los fotogramas."));
    EXPECT_TRUE(log->empty());
}

TEST_F(OpenTest, TimePlotClick_ShowsThatFrame)
{
    MainWindow& win = make_answering();
    win.open_ser(ser_file(QStringLiteral("p.ser"), 6));
    // The plot's signal is emitted by hand with a frame index counted from 0, so index 4 moves the
    // slider to 4 and the label reads "Fotograma 5/6". No quality analysis is needed for this.
    emit win.quality.plot_time->clicked(4);
    EXPECT_EQ(win.video.frame_slider->value(), 4);
    EXPECT_EQ(win.video.cur_idx, 4);
    EXPECT_EQ(win.video.lbl_frame->text(), QStringLiteral("Fotograma 5/6"));
}

}  // namespace
