// The save page, the save dialog, writing images, the after-stack autosave
// and the close guard.
#include "fixture.h"
#include "pipeline_fixture.h"

#include "annotation/annotator_page.h"
#include "batch/batch_engine.h"
#include "mainwindow/save_names.h"
#include "mainwindow/session_meta.h"
#include "ser_fixture.h"
#include "sources/session_file.h"
#include "sources/image_io.h"

#include "../support/disk_full.h"

#include <opencv2/imgcodecs.hpp>

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>

#include <deque>
#include <functional>

#include <signal.h>
#include <sys/resource.h>

using namespace brennic;
using namespace brennic::testing;
using mainwindow::MainWindow;

namespace {

// Records, answers save dialogs from a queue of (path, chosen entry) and
// boxes by the caption of the button to click.
class SaveDialogs : public RecordingDialogs {
public:
    // One reply to a save dialog: the path typed and the entry picked in the list of types.
    struct Answer {
        QString path, filter;
    };
    // Takes pointers to the fixture's fields, so a test can still queue answers and choose the
    // button after this object has been handed to the window.
    SaveDialogs(std::shared_ptr<std::vector<DialogCall>> log, std::deque<Answer>* answers, QString* click,
                QString* box_info, QStringList* box_buttons)
        : RecordingDialogs(std::move(log)), answers_(answers), click_(click), info_(box_info), buttons_(box_buttons)
    {
    }
    // Logs the call through the base class, then answers from the front of the queue. An empty
    // queue returns an empty path, which is how a test cancels the dialog.
    QString getSaveFileName(QWidget* p, const QString& caption, const QString& dir, const QString& f,
                            QString* selected) override
    {
        RecordingDialogs::getSaveFileName(p, caption, dir, f, selected);
        // The start path includes the proposed file name, for example "/elsewhere/x.png".
        last_start = dir;
        starts << dir;
        if (answers_->empty())
            return {};
        // A copy, because pop_front destroys the element that front() refers to.
        const Answer a = answers_->front();
        answers_->pop_front();
        // The caller may pass null when it has no use for the chosen entry.
        if (selected)
            *selected = a.filter;
        return a.path;
    }
    // Copies the box's text and captions for later checks and returns the button whose caption
    // equals the one asked for. With no match the result is null, which the tests use as Escape.
    QAbstractButton* ask(QMessageBox& box) override
    {
        RecordingDialogs::ask(box);
        *info_ = box.informativeText();
        buttons_->clear();
        QAbstractButton* hit = nullptr;
        // Goes on after a match, so that the list holds the caption of every button.
        for (QAbstractButton* b : box.buttons()) {
            *buttons_ << b->text();
            if (b->text() == *click_)
                hit = b;
        }
        return hit;
    }
    // The start path of the latest dialog, while starts keeps those of all dialogs in order.
    QString last_start;
    QStringList starts;

private:
    // These four point to fields of the fixture and are not owned here.
    std::deque<Answer>* answers_;
    QString* click_;
    QString* info_;
    QStringList* buttons_;
};

// Entries as the save dialog lists them. The two TIFF entries share their extensions, so the name
// alone cannot tell 16 bits from 32; the chosen entry has to.
const QString PNG = QStringLiteral("PNG 16 bits (*.png)");
const QString TIF = QStringLiteral("TIFF 16 bits (*.tif *.tiff)");
const QString JPG = QStringLiteral("JPEG 8 bits (*.jpg *.jpeg)");
const QString TIF32 = QStringLiteral("TIFF 32 bits coma flotante (HDR, sin recortar) (*.tif *.tiff)");

// Holds the answers that SaveDialogs reads and a temporary folder that takes the files written.
struct SavingTest : PipelineFixture {
    std::deque<SaveDialogs::Answer> answers;
    QString click, box_info;
    QStringList box_buttons;
    // Not owned: the window holds the dialogs object, so the pointer is good until the next open()
    // replaces that window.
    SaveDialogs* dlg = nullptr;
    QTemporaryDir tmp;

    MainWindow& open()
    {
        auto d = std::make_unique<SaveDialogs>(log, &answers, &click, &box_info, &box_buttons);
        // The raw pointer is taken before the move, which leaves d empty.
        dlg = d.get();
        w = std::make_unique<MainWindow>(std::move(d), pipe);
        return *w;
    }
    QString file(const QString& name) const { return QDir(tmp.path()).filePath(name); }
    // Lists temporary files that a write left behind. Names that begin with a dot are skipped by
    // QDir unless QDir::Hidden is given.
    QStringList leftovers() const
    {
        return QDir(tmp.path()).entryList({QStringLiteral("*.tmp*"), QStringLiteral(".*tmp*")},
                                          QDir::Files | QDir::Hidden);
    }
};

// Setting up the page changes its boxes, and a change by the user is stored. The test checks that
// building the page alone stores none of these keys, so the defaults do not turn into saved
// choices.
TEST_F(SavingTest, SavePage_DefaultsAndBuildingWritesNoSetting)
{
    MainWindow& win = open();
    EXPECT_TRUE(win.save.chk_save_proc->isChecked());
    EXPECT_TRUE(win.save.chk_save_ann->isChecked());
    EXPECT_FALSE(win.save.chk_save_raw->isChecked());
    EXPECT_TRUE(win.annotation.ann_size_cb->isEnabled());
    EXPECT_EQ(win.annotation.ann_size_cb->currentIndex(), 0);
    EXPECT_EQ(win.save.sftp_what_cb->currentIndex(), 1);
    EXPECT_EQ(win.save.sftp_fmt_cb->currentIndex(), 0);
    EXPECT_EQ(win.save.sftp_q_sp->value(), 85);
    EXPECT_TRUE(win.save.sftp_q_sp->isEnabled());
    EXPECT_TRUE(win.save.chk_sftp_log->isChecked());
    EXPECT_EQ(win.save.sftp_info->text(), QStringLiteral("SFTP sin configurar."));
    EXPECT_FALSE(win.save.btn_sftp->isEnabled());
    EXPECT_FALSE(win.save.btn_log_dl->isEnabled());
    EXPECT_TRUE(win.save.link_box->isHidden());
    for (const char* key : {"save_proc", "save_ann", "save_raw", "sftp_what", "sftp_fmt", "sftp_jpeg_q", "sftp_log"})
        EXPECT_FALSE(window_settings().contains(QLatin1String(key))) << key;

    // The size box follows the annotated box; the toggle is stored.
    win.save.chk_save_ann->setChecked(false);
    EXPECT_FALSE(win.annotation.ann_size_cb->isEnabled());
    EXPECT_FALSE(window_settings().value(QStringLiteral("save_ann")).toBool());
    // The quality number belongs to the format at index 0, so another format disables it.
    win.save.sftp_fmt_cb->setCurrentIndex(1);
    EXPECT_FALSE(win.save.sftp_q_sp->isEnabled());
    EXPECT_EQ(window_settings().value(QStringLiteral("sftp_fmt")).toInt(), 1);
}

TEST_F(SavingTest, SavePage_StoredValuesRestoreWithoutBeingRewritten)
{
    {
        // The inner block ends the QSettings object, whose destructor writes pending values out
        // before the window reads them.
        QSettings s = window_settings();
        s.setValue(QStringLiteral("save_ann"), false);
        s.setValue(QStringLiteral("sftp_jpeg_q"), 150);
        s.setValue(QStringLiteral("sftp_host"), QStringLiteral("sol.example"));
        s.setValue(QStringLiteral("sftp_user"), QStringLiteral("ana"));
    }
    MainWindow& win = open();
    EXPECT_FALSE(win.annotation.ann_size_cb->isEnabled());
    // 150 is above what the box accepts, so it shows 100. The stored value must stay 150, which
    // shows that restoring does not write back.
    EXPECT_EQ(win.save.sftp_q_sp->value(), 100);
    EXPECT_EQ(window_settings().value(QStringLiteral("sftp_jpeg_q")).toInt(), 150);
    // No remote folder was stored, and the text shows "~" in its place.
    EXPECT_EQ(win.save.sftp_info->text(), QStringLiteral("ana@sol.example:~"));
    win.save.chk_save_ann->setChecked(true);
    EXPECT_TRUE(win.annotation.ann_size_cb->isEnabled());
    EXPECT_TRUE(window_settings().value(QStringLiteral("save_ann")).toBool());
}

// The raw box is off by default, so unticking the other two leaves nothing to save. The log then
// holds the message alone, with no file dialog.
TEST_F(SavingTest, SaveSelected_NothingTicked_OnlyTellsSo)
{
    MainWindow& win = open();
    win.save.chk_save_proc->setChecked(false);
    win.save.chk_save_ann->setChecked(false);
    win.save_selected();
    ASSERT_EQ(log->size(), 1u);
    EXPECT_EQ((*log)[0].kind, "information");
    EXPECT_EQ((*log)[0].text, QStringLiteral("Marca qué quieres guardar."));
}

TEST_F(SavingTest, AskSave_CompletesBareNamesAndRemembersTheFolder)
{
    MainWindow& win = open();
    // Typed path, chosen entry and expected path. In "sol_2024.05.01" the part after the last dot
    // is no image type, so ".jpg" is added; "f.TIFF" stays although JPEG was chosen; "h." keeps
    // its own dot and becomes "h..tif"; with no entry reported the name gets ".png".
    struct Case {
        QString typed, filter, expect;
    } cases[] = {
        {file("a"), TIF, file("a.tif")},
        {file("b"), JPG, file("b.jpg")},
        {file("c"), TIF32, file("c.tif")},
        {file("d.jpeg"), PNG, file("d.jpeg")},
        {file("e"), QString(), file("e.png")},
        // A dot inside a name is no extension; one this dialog writes is kept.
        {file("sol_2024.05.01"), JPG, file("sol_2024.05.01.jpg")},
        {file("f.TIFF"), JPG, file("f.TIFF")},
        {file("g.csv"), PNG, file("g.csv.png")},
        {file("h."), TIF, file("h..tif")},
    };
    for (const Case& c : cases) {
        answers.push_back({c.typed, c.filter});
        // value_or turns a cancelled dialog into an empty text, which matches none of the expected
        // paths.
        EXPECT_EQ(win._ask_save(QStringLiteral("t"), QStringLiteral("x.png"), mainwindow::SAVE_FILTERS).value_or(""),
                  c.expect);
    }
    EXPECT_EQ(win._last_dir(), tmp.path());
    // The next dialog starts there; a cancel keeps the folder.
    window_settings().setValue(QStringLiteral("last_dir"), QStringLiteral("/elsewhere"));
    // The queue is empty by now, so this dialog is cancelled.
    EXPECT_FALSE(win._ask_save(QStringLiteral("t"), QStringLiteral("x.png"), mainwindow::SAVE_FILTERS));
    EXPECT_EQ(dlg->last_start, QStringLiteral("/elsewhere/x.png"));
    EXPECT_EQ(win._last_dir(), QStringLiteral("/elsewhere"));
    // The last answered case had picked a TIFF entry; after the cancel no entry stays on record.
    EXPECT_TRUE(win._last_save_filter.isEmpty());
}

TEST(SaveNames, CompleteExtension_FollowsTheDialogsOwnEntries)
{
    const QString session = QStringLiteral("Sesión de SER Tarvoline (*.qelvor);;Todos (*.*)");
    const QString csv = QStringLiteral("CSV (*.csv)");
    struct Case {
        QString path, chosen, filters, expect;
    } const cases[] = {
        {"/d/noche.1", "Todos (*.*)", session, "/d/noche.1.qelvor"},
        {"/d/noche.QELVOR", "Todos (*.*)", session, "/d/noche.QELVOR"},
        {"/d/regiones.v2", csv, csv, "/d/regiones.v2.csv"},
        {"/d.x/registro", csv, csv, "/d.x/registro.csv"},
        {"/d/.csv", csv, csv, "/d/.csv.csv"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(widgets::complete_extension(c.path, c.chosen, c.filters), c.expect) << c.path.toStdString();
}

// Completing the name also settles the format: ".01" names no image type, while the added ".jpg"
// leads to an 8-bit file, and the status shows the completed path.
TEST_F(SavingTest, SaveStack_DottedNameWithJpegEntry_WritesTheJpeg)
{
    MainWindow& win = open();
    win.work.stack = cv::Mat(16, 20, CV_32F, cv::Scalar(0.5));
    answers.push_back({file("sol_2024.05.01"), JPG});
    win.save_stack();
    EXPECT_TRUE(calls("critical").empty());
    EXPECT_EQ(cv::imread(file("sol_2024.05.01.jpg").toStdString(), cv::IMREAD_UNCHANGED).type(), CV_8U);
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("Guardado: ") + file("sol_2024.05.01.jpg"));
}

TEST_F(SavingTest, SaveStack_NamesOfWhatItWritesAreKeptAsTyped)
{
    MainWindow& win = open();
    win.work.stack = cv::Mat(16, 20, CV_32F, cv::Scalar(0.5));
    // The entries as the dialog offers them.
    const QStringList entries = mainwindow::STACK_FILTERS.split(QStringLiteral(";;"));
    // Finds an entry by how it begins, so the test passes on the very text the dialog offers. An
    // unknown beginning gives an empty text, which the ASSERT in the loop catches.
    auto entry = [&](const char* head) {
        for (const QString& e : entries)
            if (e.startsWith(QLatin1String(head)))
                return e;
        return QString();
    };
    // "pila.tiff" and "hdr.tiff" differ in the chosen entry, not in the extension, and come out
    // with 16-bit and 32-bit samples.
    struct Case {
        QString typed, entry, written;
        int type;
    } const cases[] = {
        {"pila.tiff", entry("TIFF 16"), "pila.tiff", CV_16U},
        {"hdr.tiff", entry("TIFF 32"), "hdr.tiff", CV_32F},
        {"foto.jpeg", entry("JPEG"), "foto.jpeg", CV_8U},
        {"sin", entry("JPEG"), "sin.jpg", CV_8U},
        {"sin32", entry("TIFF 32"), "sin32.tif", CV_32F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        ASSERT_FALSE(c.entry.isEmpty());
        answers.push_back({file(c.typed), c.entry});
        win.save_stack();
        EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("Guardado: ") + file(c.written));
        // IMREAD_UNCHANGED keeps the depth stored in the file; the default mode would turn every
        // image into 8-bit colour and hide the difference.
        EXPECT_EQ(cv::imread(file(c.written).toStdString(), cv::IMREAD_UNCHANGED).type(), c.type);
    }
    EXPECT_TRUE(calls("critical").empty());
}

TEST(SaveNames, BothNamesDropOneProcessatAndShareTheExtension)
{
    using mainwindow::both_names;
    // The base here is "s": one "_processat" is taken off the end before the two endings are
    // added, so it is not doubled in the first name.
    EXPECT_EQ(both_names(QStringLiteral("/d/s_processat.png")),
              std::make_pair(QStringLiteral("/d/s_processat.png"), QStringLiteral("/d/s_anotat.png")));
    // Just one is removed, so the base is "x_processat" and the second name keeps that part.
    EXPECT_EQ(both_names(QStringLiteral("/d/x_processat_processat.jpg")),
              std::make_pair(QStringLiteral("/d/x_processat_processat.jpg"), QStringLiteral("/d/x_processat_anotat.jpg")));
    EXPECT_EQ(both_names(QStringLiteral("/d.v/base.tif")),
              std::make_pair(QStringLiteral("/d.v/base_processat.tif"), QStringLiteral("/d.v/base_anotat.tif")));
}

// Four saves of the same stack, with names and entries that agree or conflict, show which of the
// two decides the depth.
TEST_F(SavingTest, SaveStack_DepthFollowsTheNameAndTheChosenEntry)
{
    MainWindow& win = open();
    cv::Mat st(16, 20, CV_32F, cv::Scalar(0.5));
    // A patch brighter than 1.0, the top of the integer range: 16 bits have to clip it, the 32-bit
    // file has to keep it.
    st(cv::Rect(0, 0, 4, 4)).setTo(3.0);
    win.work.stack = st;
    // One answer for each of the four saves below, used in this order.
    answers = {{file("s16.tif"), QStringLiteral("TIFF 16 bits (*.tif)")},
               {file("s32.tif"), TIF32},
               {file("s32.png"), TIF32},
               {file("s8.jpg"), QStringLiteral("TIFF 16 bits (*.tif)")}};
    for (int i = 0; i < 4; ++i)
        win.save_stack();
    const cv::Mat a = cv::imread(file("s16.tif").toStdString(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(a.type(), CV_16U);
    // This pixel lies in the patch, so its 3.0 ends at the 16-bit maximum.
    EXPECT_EQ(a.at<std::uint16_t>(0, 0), 65535);
    const cv::Mat b = cv::imread(file("s32.tif").toStdString(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(b.type(), CV_32F);
    EXPECT_FLOAT_EQ(b.at<float>(0, 0), 3.0f);
    // PNG has no floating-point samples, so the name wins over the 32-bit entry and 16 bits are
    // written.
    EXPECT_EQ(cv::imread(file("s32.png").toStdString(), cv::IMREAD_UNCHANGED).type(), CV_16U);
    // JPEG gets 8-bit samples: mid grey stays mid grey.
    const cv::Mat j = cv::imread(file("s8.jpg").toStdString(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(j.type(), CV_8U);
    // 0.5 of 255 is 127.5, so about 128, with a margin of 2 because JPEG is lossy. The pixel lies
    // away from the bright patch, which covers rows and columns 0 to 3.
    EXPECT_NEAR(j.at<std::uint8_t>(10, 10), 128, 2);
    EXPECT_TRUE(calls("critical").empty());
    // Saving the raw stack does not count as saving the processed image, so the version stays at
    // its "nothing saved" value.
    EXPECT_EQ(win.work._saved_ver, -1);
}

// Makes one write fail half way through a file size limit and another through a folder that does
// not exist, then checks that the earlier file, the saved mark and the status line are as if no
// save had been tried.
TEST_F(SavingTest, WriteFailure_ShowsErrorKeepsTheOldFileAndMarksNothing)
{
    MainWindow& win = open();
    install(cv::Mat(64, 64, CV_32F, cv::Scalar(0.5)));
    // Noise hardly compresses: 64 x 64 samples of 16 bits are 8192 bytes, well over the limit of
    // 1000 set below. A flat image could shrink under it and be written after all.
    cv::Mat noise(64, 64, CV_32F);
    cv::randu(noise, 0.0, 1.0);
    win.work.stack = noise;  // a stack that does not compress away
    const QString target = file("old.png");
    {
        // The block closes the file, so its content is on disk before the save starts.
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("old");
    }
    struct rlimit before {};
    getrlimit(RLIMIT_FSIZE, &before);
    // Going over the size limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write returns an error that the program can report.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    // Lowers just the soft limit; the hard one stays as it was, so the old value can be set again
    // without special rights.
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    answers = {{target, PNG}};
    win.save_stack();
    // Lifted before the checks, because the limit holds for the whole process, including whatever
    // the test run itself writes to files.
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, old_handler);

    // A folder that does not exist fails the same way.
    win.save_processed(file("no/such/folder/p.png"));

    const auto boxes = calls("critical");
    ASSERT_EQ(boxes.size(), 2u);
    for (const auto& b : boxes) {
        EXPECT_EQ(b.title, QStringLiteral("Error"));
        EXPECT_TRUE(b.text.startsWith(QStringLiteral("No se ha podido guardar la imagen: "))) << b.text.toStdString();
    }
    // The cause once, in Spanish, without the path or the system's English text.
    EXPECT_EQ(boxes[0].text, QStringLiteral("No se ha podido guardar la imagen: El archivo supera el tamaño que "
                                            "admite el sistema de archivos."));
    EXPECT_EQ(boxes[1].text, QStringLiteral("No se ha podido guardar la imagen: La carpeta ya no existe."));
    // The old content must still be there in full, so a failed save may not have opened the target
    // for writing first.
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("old"));
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(',').toStdString();
    // The two versions differ as long as the processed image on disk does not match the current
    // settings.
    EXPECT_NE(win.work._saved_ver, win.work._params_ver);
    EXPECT_FALSE(win.frame.status_lbl->text().startsWith(QStringLiteral("Guardado")));
}

TEST_F(SavingTest, SaveProcessed_PipelineFailure_ShowsErrorAndMarksNothing)
{
    MainWindow& win = open();
    install(cv::Mat(32, 32, CV_32F, cv::Scalar(0.5)));
    ++win.work._params_ver;  // the result at hand is out of date
    // Saving has to compute the image again because of the raised version, and that one
    // computation fails.
    pipe->fail_next();
    // An empty path is the sign of failure; a good save returns the path it wrote, as checked
    // below.
    EXPECT_TRUE(win.save_processed(file("p.png")).isEmpty());
    ASSERT_EQ(calls("critical").size(), 1u);
    EXPECT_TRUE(calls("critical")[0].text.startsWith(QStringLiteral("No se ha podido guardar la imagen: ")));
    EXPECT_FALSE(QFile::exists(file("p.png")));
    EXPECT_NE(win.work._saved_ver, win.work._params_ver);

    // The same call again, now with a working pipeline: the failure before must leave nothing
    // behind that blocks it.
    EXPECT_EQ(win.save_processed(file("p.png")), file("p.png"));
    EXPECT_EQ(win.work._saved_ver, win.work._params_ver);
    EXPECT_EQ(cv::imread(file("p.png").toStdString(), cv::IMREAD_UNCHANGED).type(), CV_16U);
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("Guardado: ") + file("p.png"));
}

// Three rounds with the same names: both files written, the processing failing after the RAW, and
// the disk limit stopping the processed image alone.
TEST_F(SavingTest, Autosave_RawAndSharpBesideTheRecording)
{
    MainWindow& win = open();
    auto src = std::make_shared<FakeSource>();
    src->path = file("captura.ser").toStdString();
    win.work.ser = src;
    install(cv::Mat(24, 32, CV_32F, cv::Scalar(0.5)));
    // The tag goes between the recording's name and the ending: "captura" and "_n5" give
    // "captura_n5_raw.tif".
    win.work._stack_tag = QStringLiteral("_n5");
    // Index 1 saves the RAW and the sharpened image without asking.
    win.quality.after_stack_cb->setCurrentIndex(1);
    ++win.work._params_ver;
    win._autosave();
    EXPECT_TRUE(QFile::exists(file("captura_n5_raw.tif")));
    EXPECT_TRUE(QFile::exists(file("captura_n5_afilat.png")));
    EXPECT_EQ(win.work._saved_ver, win.work._params_ver);
    EXPECT_EQ(win.frame.status_lbl->text(),
              QStringLiteral("Apilado completado. Guardados: captura_n5_raw.tif y _afilat.png"));

    // Both files are removed, so that what exists after the next call was written by it.
    QFile::remove(file("captura_n5_raw.tif"));
    QFile::remove(file("captura_n5_afilat.png"));
    ++win.work._params_ver;
    // The RAW needs no processing, so it must still be saved when the pipeline fails.
    pipe->fail_next();
    win._autosave();
    EXPECT_TRUE(QFile::exists(file("captura_n5_raw.tif")));
    EXPECT_FALSE(QFile::exists(file("captura_n5_afilat.png")));
    EXPECT_NE(win.work._saved_ver, win.work._params_ver);
    EXPECT_TRUE(win.frame.status_lbl->text().startsWith(
        QStringLiteral("Apilado completado, pero no se ha podido guardar automáticamente: ")));

    // A full disk for the processed image only: the status names both files.
    QFile::remove(file("captura_n5_raw.tif"));
    pipe->return_size(cv::Size(4000, 4000));  // far over the limit, the RAW under it
    {
        // 16 KiB lies between the two files: the RAW has 24 x 32 samples of 16 bits, 1536 bytes
        // before any header. The limit lasts for this block, so the checks after it run without
        // one.
        testsupport::FileSizeLimit limit(16 * 1024);
        ASSERT_TRUE(limit.ok());
        win._autosave();
    }
    EXPECT_TRUE(QFile::exists(file("captura_n5_raw.tif")));
    EXPECT_FALSE(QFile::exists(file("captura_n5_afilat.png")));
    EXPECT_NE(win.work._saved_ver, win.work._params_ver);
    EXPECT_EQ(win.frame.status_lbl->text(),
              QStringLiteral("Apilado completado, pero no se ha podido guardar automáticamente: captura_n5_afilat.png "
                             "(El archivo supera el tamaño que admite el sistema de archivos.). "
                             "Guardado: captura_n5_raw.tif"));
}

// An image folder keeps its dots and its files land beside it, named as
// the batch names that folder's output.
TEST_F(SavingTest, Autosave_FolderSourceKeepsItsWholeName)
{
    MainWindow& win = open();
    QDir().mkpath(file("2024.05.01"));
    auto src = std::make_shared<FakeSource>();
    // With the slash at the end, the text after the last separator is empty; the name has to come
    // from the folder itself, and its ".01" must not be cut off as an extension.
    src->path = file("2024.05.01/").toStdString();
    win.work.ser = src;
    install(cv::Mat(24, 32, CV_32F, cv::Scalar(0.5)));
    win.work._stack_tag.clear();
    win.quality.after_stack_cb->setCurrentIndex(1);
    win._autosave();
    EXPECT_TRUE(QFile::exists(file("2024.05.01_raw.tif")));
    // Keeps the window and the batch on the same rule: both have to get the same stem from the
    // same path.
    EXPECT_EQ(batch::input_stem(src->path), "2024.05.01");
}

TEST_F(SavingTest, Autosave_EveryChoiceAndEveryAnswer)
{
    // Choice 0 asks, 1 saves both files, 2 saves the RAW and 3 saves nothing. An empty click
    // matches no caption, so the box returns null as it does on Escape.
    struct Case {
        int choice;
        QString click;  // the answer to the question, for choice 0
        bool raw, sharp;
        QString status;
    };
    const QString nothing = QStringLiteral("Apilado completado. No se ha guardado nada (puedes hacerlo desde «Guardado»).");
    const QString both = QStringLiteral("Apilado completado. Guardados: v_raw.tif y _afilat.png");
    const QString raw = QStringLiteral("Apilado completado. Guardado: v_raw.tif");
    const Case cases[] = {
        {0, QStringLiteral("RAW + afilado"), true, true, both},
        {0, QStringLiteral("Solo el RAW"), true, false, raw},
        {0, QStringLiteral("No guardar"), false, false, nothing},
        {0, QString(), false, false, nothing},  // Escape
        {1, {}, true, true, both},
        {2, {}, true, false, raw},
        {3, {}, false, false, nothing},
    };
    MainWindow& win = open();
    auto src = std::make_shared<FakeSource>();
    src->path = file("v.avi").toStdString();
    win.work.ser = src;
    install(cv::Mat(24, 32, CV_32F, cv::Scalar(0.5)));
    win.work._stack_tag.clear();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.choice);
        SCOPED_TRACE(c.click.toStdString());
        // The cases share one window and one folder, so the files and the log of the case before
        // are cleared away.
        QFile::remove(file("v_raw.tif"));
        QFile::remove(file("v_afilat.png"));
        log->clear();
        // With -1 here and the raised version next, the two can become equal only through a save
        // of the processed image in this case.
        win.work._saved_ver = -1;
        ++win.work._params_ver;
        win.quality.after_stack_cb->setCurrentIndex(c.choice);
        click = c.click;
        win._autosave();
        EXPECT_EQ(QFile::exists(file("v_raw.tif")), c.raw);
        if (c.raw) {
            EXPECT_EQ(cv::imread(file("v_raw.tif").toStdString(), cv::IMREAD_UNCHANGED).type(), CV_16U);
        }
        EXPECT_EQ(QFile::exists(file("v_afilat.png")), c.sharp);
        EXPECT_EQ(win.frame.status_lbl->text(), c.status);
        // The RAW alone does not mark the work as saved; the processed image has to be written for
        // that.
        EXPECT_EQ(win.work._saved_ver == win.work._params_ver, c.sharp);
        // One question for choice 0, and none when the setting already holds the answer.
        ASSERT_EQ(calls("ask").size(), c.choice == 0 ? 1u : 0u);
        if (c.choice == 0) {
            EXPECT_EQ(calls("ask")[0].title, QStringLiteral("Guardar el apilado"));
            EXPECT_EQ(calls("ask")[0].text, QStringLiteral("Apilado completado. ¿Qué quieres guardar junto al vídeo?"));
            EXPECT_EQ(box_buttons, QStringList({QStringLiteral("RAW + afilado"), QStringLiteral("Solo el RAW"),
                                                QStringLiteral("No guardar")}));
        }
    }
}

// Both a plain folder and one with a dot and a closing slash must give files beside the folder,
// with its whole name as the stem.
TEST_F(SavingTest, Autosave_FolderSourceNamesBesideTheFolder)
{
    MainWindow& win = open();
    install(cv::Mat(24, 32, CV_32F, cv::Scalar(0.5)));
    win.work._stack_tag = QStringLiteral("_p50");
    win.quality.after_stack_cb->setCurrentIndex(1);
    struct Case {
        QString folder, given, stem;
    } const cases[] = {
        {"fotos", "fotos", "fotos_p50"},
        {"serie.v2", "serie.v2/", "serie.v2_p50"},  // a dot in a folder name is no extension
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given.toStdString());
        ASSERT_TRUE(QDir(tmp.path()).mkdir(c.folder));
        auto src = std::make_shared<FakeSource>();
        src->path = file(c.given).toStdString();
        win.work.ser = src;
        // Marks the processed image as out of date again, since the case before has just saved it.
        ++win.work._params_ver;
        win._autosave();
        EXPECT_TRUE(QFile::exists(file(c.stem + "_raw.tif")));
        EXPECT_TRUE(QFile::exists(file(c.stem + "_afilat.png")));
        // The folder is the source, so a result written into it would turn up among its own
        // images.
        EXPECT_TRUE(QDir(file(c.folder)).isEmpty());
        EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("Apilado completado. Guardados: ") + c.stem +
                                                    QStringLiteral("_raw.tif y _afilat.png"));
    }

    // No source open: nothing at all.
    win.work.ser.reset();
    const QString before = win.frame.status_lbl->text();
    // The file list is compared before and after, so an unexpected name would be noticed too.
    const QStringList files = QDir(tmp.path()).entryList(QDir::Files);
    win._autosave();
    EXPECT_EQ(win.frame.status_lbl->text(), before);
    EXPECT_EQ(QDir(tmp.path()).entryList(QDir::Files), files);
}

// A stack with its first preview, annotations placed and a parameter
// changed: both images unsaved.
struct SaveBothTest : SavingTest {
    // Makes a new window at each call and returns it with two things unsaved, the processed image
    // and the annotations.
    MainWindow& ready()
    {
        MainWindow& win = open();
        auto src = std::make_shared<FakeSource>();
        // The report name is built from this date: 2024-05-09 10:11 gives "informe_090524_1011".
        src->date_utc = "2024-05-09 10:11:12 UTC";
        win.work.ser = src;
        install(cv::Mat(24, 32, CV_32F, cv::Scalar(0.5)));
        // The annotator gets its base image before a region is placed on it. EXPECT is used
        // because ASSERT returns without a value and cannot stand in a function that returns one.
        EXPECT_TRUE(win.annotation._sync_annot_base());
        // Leaves the annotations marked as unsaved.
        win.annotation.annot->add_region();
        ++win.work._params_ver;
        return win;
    }
    // Reads without conversion, so that the checks see the depth and channels stored in the file.
    static cv::Mat read(const QString& path) { return cv::imread(path.toStdString(), cv::IMREAD_UNCHANGED); }
};

TEST_F(SaveBothTest, SaveSelected_DefaultTicksAndRaw_OneBaseNameThenTheStack)
{
    MainWindow& win = ready();
    win.save.chk_save_raw->setChecked(true);
    // The first answer is the shared base name, the second the name of the stack. "sol" with the
    // TIFF entry becomes "sol_processat.tif" and "sol_anotat.tif".
    answers = {{file("sol"), TIF}, {file("pila.tif"), TIF32}};
    win.save_selected();
    const auto dialogs = calls("save");
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[0].title, QStringLiteral("Guardar la procesada y la anotada (elige el nombre base)"));
    EXPECT_EQ(dialogs[1].title, QStringLiteral("Guardar el apilado"));
    // The end of the path is compared, because the start path holds the folder as well.
    EXPECT_TRUE(dlg->starts[0].endsWith(win._default_name(QStringLiteral("_processat.png")))) << dlg->starts[0].toStdString();
    EXPECT_TRUE(dlg->starts[1].endsWith(win._default_name(QStringLiteral("_raw.tif")))) << dlg->starts[1].toStdString();

    const cv::Mat proc = read(file("sol_processat.tif"));
    const cv::Mat ann = read(file("sol_anotat.tif"));
    const cv::Mat raw = read(file("pila.tif"));
    ASSERT_FALSE(proc.empty() || ann.empty() || raw.empty());
    EXPECT_EQ(proc.type(), CV_16U);
    // The annotated image has three channels, while the processed one of this grey stack keeps
    // one.
    EXPECT_EQ(ann.type(), CV_16UC3);
    EXPECT_EQ(raw.type(), CV_32F);
    // cv::Size is width by height, so the stack's 24 rows by 32 columns read as 32 x 24.
    for (const cv::Mat* m : {&proc, &ann, &raw})
        EXPECT_EQ(m->size(), cv::Size(32, 24));
    EXPECT_EQ(win.work._saved_ver, win.work._params_ver);
    EXPECT_FALSE(win.annotation.annot->is_dirty());
    EXPECT_TRUE(win._dirty_items().isEmpty());
    // The stack is written last, so the status line names that file.
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("Guardado: ") + file("pila.tif"));
    EXPECT_TRUE(calls("critical").empty());
}

// Each case uses a new window but the same folder, so the files add up and can be counted at the
// end.
TEST_F(SaveBothTest, SaveBoth_NamesAndFormatFollowTheChosenBase)
{
    // An empty name takes the proposed one; "%1" stands for the report stem.
    struct Case {
        QString typed, filter, first, second;
        int depth;
    } const cases[] = {
        {QString(), PNG, "%1_processat.png", "%1_anotat.png", CV_16U},
        {"b.tif", TIF, "b_processat.tif", "b_anotat.tif", CV_16U},
        {"c_processat_processat.jpg", JPG, "c_processat_processat.jpg", "c_processat_anotat.jpg", CV_8U},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first.toStdString());
        MainWindow& win = ready();
        const QString stem = win._report_stem();
        EXPECT_EQ(stem, QStringLiteral("informe_090524_1011"));
        // A copy, because replace changes the text in place and the table is const.
        const QString first = QString(c.first).replace(QStringLiteral("%1"), stem);
        const QString second = QString(c.second).replace(QStringLiteral("%1"), stem);
        // The proposed name already ends in "_processat.png"; accepting it must not double that
        // part.
        const QString typed = c.typed.isEmpty() ? win._default_name(QStringLiteral("_processat.png")) : c.typed;
        answers = {{file(typed), c.filter}};
        win.save_both();
        const cv::Mat a = read(file(first));
        const cv::Mat b = read(file(second));
        ASSERT_FALSE(a.empty() || b.empty());
        EXPECT_EQ(a.depth(), c.depth);
        EXPECT_EQ(b.depth(), c.depth);
        EXPECT_EQ(b.channels(), 3);
        EXPECT_EQ(a.size(), cv::Size(32, 24));
        EXPECT_EQ(b.size(), cv::Size(32, 24));
        EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("Guardados: ") + first + QStringLiteral(" y ") + second);
        EXPECT_EQ(win.work._saved_ver, win.work._params_ver);
        EXPECT_FALSE(win.annotation.annot->is_dirty());
    }
    // Three cases of two files each: none overwrote another and nothing else was written.
    EXPECT_EQ(QDir(tmp.path()).entryList(QDir::Files).size(), 6);
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(SaveBothTest, SaveBoth_CancelOrNoStack_WritesAndMarksNothing)
{
    MainWindow& win = ready();
    // Kept to show that a cancelled dialog does not touch the status line either.
    const QString before = win.frame.status_lbl->text();
    win.save_both();  // no answer queued: the dialog is cancelled
    EXPECT_TRUE(QDir(tmp.path()).entryList(QDir::Files).isEmpty());
    EXPECT_NE(win.work._saved_ver, win.work._params_ver);
    EXPECT_TRUE(win.annotation.annot->is_dirty());
    EXPECT_EQ(win.frame.status_lbl->text(), before);

    // Without a stack there is nothing to name, so the message comes in place of the file dialog.
    win.work.stack.release();
    log->clear();
    win.save_both();
    ASSERT_EQ(log->size(), 1u);
    EXPECT_EQ((*log)[0].kind, "information");
    EXPECT_EQ((*log)[0].title, QStringLiteral("Nada que guardar"));
    EXPECT_EQ((*log)[0].text, QStringLiteral("Aún no hay ninguna imagen."));
}

// The two writes are independent: the first file stays and counts as saved, and the failure of the
// second leaves just the annotations as unsaved work.
TEST_F(SaveBothTest, SaveBoth_SecondWriteFails_FirstStaysSavedAnnotationsStayUnsaved)
{
    MainWindow& win = ready();
    ASSERT_TRUE(QDir(tmp.path()).mkdir(QStringLiteral("d_anotat.png")));  // the rename cannot replace a folder
    answers = {{file("d.png"), PNG}};
    win.save_both();
    EXPECT_EQ(read(file("d_processat.png")).type(), CV_16U);
    const auto boxes = calls("critical");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.startsWith(QStringLiteral("No se ha podido guardar la imagen: "))) << boxes[0].text.toStdString();
    EXPECT_EQ(win.work._saved_ver, win.work._params_ver);
    EXPECT_TRUE(win.annotation.annot->is_dirty());
    EXPECT_EQ(win._dirty_items(),
              QStringList{QStringLiteral("Hay anotaciones nuevas o modificadas que no se han guardado.")});
    // The status names the one file that was written, not the pair.
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("Guardado: ") + file("d_processat.png"));
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(',').toStdString();
}

TEST_F(SaveBothTest, CloseGuard_SaveCancelledKeepsTheWindowSavedCloses)
{
    // Unsaved annotations save both images under one base name; otherwise
    // only the processed image is saved.
    struct Case {
        bool annotations;
        QString info, dialog;
        QStringList written;
    } const cases[] = {
        {false, QStringLiteral("• La imagen procesada no se ha guardado con los ajustes actuales."),
         QStringLiteral("Guardar la imagen procesada"), {QStringLiteral("fin.png")}},
        {true,
         QStringLiteral("• La imagen procesada no se ha guardado con los ajustes actuales.\n"
                        "• Hay anotaciones nuevas o modificadas que no se han guardado."),
         QStringLiteral("Guardar la procesada y la anotada (elige el nombre base)"),
         {QStringLiteral("fin_processat.png"), QStringLiteral("fin_anotat.png")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dialog.toStdString());
        // A new window for each case, so its cancel flag is clear again.
        MainWindow& win = ready();
        if (!c.annotations)
            win.annotation.annot->mark_saved();
        log->clear();
        click = QStringLiteral("Guardar…");
        // A QCloseEvent starts out accepted, so finding it refused shows that the window itself
        // ignored it.
        QCloseEvent cancelled;
        QApplication::sendEvent(&win, &cancelled);  // the file dialog is cancelled
        EXPECT_FALSE(cancelled.isAccepted());
        ASSERT_EQ(calls("ask").size(), 1u);
        EXPECT_EQ(calls("ask")[0].title, QStringLiteral("Cambios sin guardar"));
        EXPECT_EQ(box_info, c.info);
        ASSERT_EQ(calls("save").size(), 1u);
        EXPECT_EQ(calls("save")[0].title, c.dialog);
        // The window stays open, so its cancel flag must not have been raised.
        EXPECT_FALSE(win.cancel.is_set());

        // Saving for real lets the window close.
        answers = {{file("fin.png"), PNG}};
        // A second event for the second try, since the first one has already been refused.
        QCloseEvent e;
        QApplication::sendEvent(&win, &e);
        EXPECT_TRUE(e.isAccepted());
        for (const QString& f : c.written)
            EXPECT_TRUE(QFile::exists(file(f))) << f.toStdString();
        // Holds in both cases: the annotations were either marked as saved above or written with
        // the pair.
        EXPECT_FALSE(win.annotation.annot->is_dirty());
        EXPECT_TRUE(win.cancel.is_set());
    }
}

TEST_F(SavingTest, CloseGuard_NothingUnsaved_ClosesAndCancels)
{
    MainWindow& win = open();
    QCloseEvent e;
    // Starts from refused, the opposite of the default, so being accepted below is the window's
    // doing.
    e.ignore();
    QApplication::sendEvent(&win, &e);
    EXPECT_TRUE(e.isAccepted());
    EXPECT_TRUE(win.cancel.is_set());
    EXPECT_TRUE(calls("ask").empty());
}

// With a running job but no unsaved image, the box offers to close or to stay, and staying must
// leave the job alone.
TEST_F(SavingTest, CloseGuard_JobOnly_AsksWithoutSaveButton)
{
    MainWindow& win = open();
    // The job reads this local variable by reference, so the test has to release the job and see
    // it end before returning.
    std::atomic<bool> go{false};
    win._start([&] {
        while (!go.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_TRUE(wait_until([&] { return win.worker.alive(); }));
    click = QStringLiteral("Cancelar");
    QCloseEvent e;
    QApplication::sendEvent(&win, &e);
    EXPECT_FALSE(e.isAccepted());
    ASSERT_EQ(calls("ask").size(), 1u);
    EXPECT_EQ(calls("ask")[0].title, QStringLiteral("Proceso en marcha"));
    EXPECT_EQ(box_info, QStringLiteral("• Hay un proceso en marcha (calidad o apilado) que se interrumpiría."));
    // Sorted first, so the check covers the captions and not their order in the box.
    box_buttons.sort();
    EXPECT_EQ(box_buttons, QStringList({QStringLiteral("Cancelar"), QStringLiteral("Cerrar igualmente")}));
    // Staying must not cancel the job that the question was about.
    EXPECT_FALSE(win.cancel.is_set());
    go = true;
    ASSERT_TRUE(pump_until([&] { return !win.worker.alive(); }));
}

// Takes every opener through the same two rounds: first the question is answered with cancel,
// which has to keep the work, then with an answer that lets the opener go on.
TEST_F(SavingTest, Openers_OverUnsavedWork_AskFirstAndCancelKeepsIt)
{
    MainWindow& win = open();
    const QString ser = file("v.ser");
    write_ser(ser.toStdString(), blur_series(4));
    QDir(tmp.path()).mkdir(QStringLiteral("fotos"));
    const QString a = QString::fromStdString(write_png(file("fotos/a1.png").toStdString()));
    const QString b = QString::fromStdString(write_png(file("fotos/a2.png").toStdString()));
    const QString png = QString::fromStdString(write_png(file("apilado.png").toStdString()));
    const QString session = file("trabajo.qelvor");
    mainwindow::SessionSnapshot snap;
    snap.palette = "Gris";
    // A small session holding just a stack is enough for the window to open.
    sources::write_session_file(session.toStdString(), mainwindow::session_meta_json(snap),
                                {{"stack", cv::Mat(20, 30, CV_32F, cv::Scalar(0.5))}});
    const std::pair<const char*, std::function<void()>> openers[] = {
        {"video", [&] { win.open_ser(ser); }},
        {"folder", [&] { win.open_folder(file("fotos")); }},
        {"images", [&] { win.open_image_files({a, b}); }},
        {"stacked image", [&] { win.open_image(png); }},
        {"work session", [&] { win.open_work_session(session); }},
    };
    int saved = 0;
    for (const auto& [what, opener] : openers) {
        SCOPED_TRACE(what);
        // The opener of the round before has replaced the work, so each round puts in a stack and
        // makes it count as unsaved.
        install(cv::Mat(32, 32, CV_32F, cv::Scalar(0.5)));
        ++win.work._params_ver;
        // A cv::Mat copy shares the pixels and keeps them alive. The address can then be compared
        // reliably, since this memory cannot be freed and handed to a new stack.
        const cv::Mat before = win.work.stack;
        log->clear();
        click = QStringLiteral("Cancelar");
        opener();
        ASSERT_EQ(calls("ask").size(), 1u);
        EXPECT_EQ(calls("ask")[0].title, QStringLiteral("Cambios sin guardar"));
        EXPECT_EQ(box_info, QStringLiteral("• La imagen procesada no se ha guardado con los ajustes actuales."));
        box_buttons.sort();
        EXPECT_EQ(box_buttons, QStringList({QStringLiteral("Abrir sin guardar"), QStringLiteral("Cancelar"),
                                            QStringLiteral("Guardar…")}));
        EXPECT_EQ(win.work.stack.data, before.data);
        EXPECT_FALSE(win._dirty_items().isEmpty());

        // Saving first, or dropping the work, lets the opener go on.
        click = QStringLiteral("Abrir sin guardar");
        // The first opener goes on after a save, and the others drop the work; one save is enough
        // to cover that path.
        if (saved == 0) {
            click = QStringLiteral("Guardar…");
            // The entry supplies the extension, so the file expected below is "guardado.png".
            answers = {{file("guardado"), PNG}};
        }
        opener();
        // The log was not cleared in between, so this counts the cancelled question and the one
        // just answered.
        EXPECT_EQ(calls("ask").size(), 2u);
        // A different address, or none at all, shows that the opener really did replace the old
        // stack.
        EXPECT_NE(win.work.stack.data, before.data);
        EXPECT_TRUE(calls("critical").empty());
        if (saved++ == 0) {
            EXPECT_TRUE(QFile::exists(file("guardado.png")));
        }
    }
    // Nothing unsaved: no question.
    log->clear();
    win.open_image(png);
    EXPECT_TRUE(calls("ask").empty());
}

}  // namespace
