// The save page, the save dialog, writing images, the after-stack autosave
// and the close guard.
#include "fixture.h"
#include "pipeline_fixture.h"

#include "batch/batch_engine.h"
#include "mainwindow/save_names.h"
#include "sources/image_io.h"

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
    struct Answer {
        QString path, filter;
    };
    SaveDialogs(std::shared_ptr<std::vector<DialogCall>> log, std::deque<Answer>* answers, QString* click,
                QString* box_info, QStringList* box_buttons)
        : RecordingDialogs(std::move(log)), answers_(answers), click_(click), info_(box_info), buttons_(box_buttons)
    {
    }
    QString getSaveFileName(QWidget* p, const QString& caption, const QString& dir, const QString& f,
                            QString* selected) override
    {
        RecordingDialogs::getSaveFileName(p, caption, dir, f, selected);
        last_start = dir;
        if (answers_->empty())
            return {};
        const Answer a = answers_->front();
        answers_->pop_front();
        if (selected)
            *selected = a.filter;
        return a.path;
    }
    QAbstractButton* ask(QMessageBox& box) override
    {
        RecordingDialogs::ask(box);
        *info_ = box.informativeText();
        buttons_->clear();
        QAbstractButton* hit = nullptr;
        for (QAbstractButton* b : box.buttons()) {
            *buttons_ << b->text();
            if (b->text() == *click_)
                hit = b;
        }
        return hit;
    }
    QString last_start;

private:
    std::deque<Answer>* answers_;
    QString* click_;
    QString* info_;
    QStringList* buttons_;
};

const QString PNG = QStringLiteral("PNG 16 bits (*.png)");
const QString TIF = QStringLiteral("TIFF 16 bits (*.tif *.tiff)");
const QString JPG = QStringLiteral("JPEG 8 bits (*.jpg *.jpeg)");
const QString TIF32 = QStringLiteral("TIFF 32 bits coma flotante (HDR, sin recortar) (*.tif)");

struct SavingTest : PipelineFixture {
    std::deque<SaveDialogs::Answer> answers;
    QString click, box_info;
    QStringList box_buttons;
    SaveDialogs* dlg = nullptr;
    QTemporaryDir tmp;

    MainWindow& open()
    {
        auto d = std::make_unique<SaveDialogs>(log, &answers, &click, &box_info, &box_buttons);
        dlg = d.get();
        w = std::make_unique<MainWindow>(std::move(d), pipe);
        return *w;
    }
    QString file(const QString& name) const { return QDir(tmp.path()).filePath(name); }
    QStringList leftovers() const
    {
        return QDir(tmp.path()).entryList({QStringLiteral("*.tmp*"), QStringLiteral(".*tmp*")},
                                          QDir::Files | QDir::Hidden);
    }
};

TEST_F(SavingTest, SavePage_DefaultsAndBuildingWritesNoSetting)
{
    MainWindow& win = open();
    EXPECT_TRUE(win.save.chk_save_proc->isChecked());
    EXPECT_TRUE(win.save.chk_save_ann->isChecked());
    EXPECT_FALSE(win.save.chk_save_raw->isChecked());
    EXPECT_TRUE(win.ann_size_cb->isEnabled());
    EXPECT_EQ(win.ann_size_cb->currentIndex(), 0);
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
    EXPECT_FALSE(win.ann_size_cb->isEnabled());
    EXPECT_FALSE(window_settings().value(QStringLiteral("save_ann")).toBool());
    win.save.sftp_fmt_cb->setCurrentIndex(1);
    EXPECT_FALSE(win.save.sftp_q_sp->isEnabled());
    EXPECT_EQ(window_settings().value(QStringLiteral("sftp_fmt")).toInt(), 1);
}

TEST_F(SavingTest, SavePage_StoredValuesRestoreWithoutBeingRewritten)
{
    {
        QSettings s = window_settings();
        s.setValue(QStringLiteral("save_ann"), false);
        s.setValue(QStringLiteral("sftp_jpeg_q"), 150);
        s.setValue(QStringLiteral("sftp_host"), QStringLiteral("sol.example"));
        s.setValue(QStringLiteral("sftp_user"), QStringLiteral("ana"));
    }
    MainWindow& win = open();
    EXPECT_FALSE(win.ann_size_cb->isEnabled());
    EXPECT_EQ(win.save.sftp_q_sp->value(), 100);
    EXPECT_EQ(window_settings().value(QStringLiteral("sftp_jpeg_q")).toInt(), 150);
    EXPECT_EQ(win.save.sftp_info->text(), QStringLiteral("ana@sol.example:~"));
    win.save.chk_save_ann->setChecked(true);
    EXPECT_TRUE(win.ann_size_cb->isEnabled());
    EXPECT_TRUE(window_settings().value(QStringLiteral("save_ann")).toBool());
}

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
    struct Case {
        QString typed, filter, expect;
    } cases[] = {
        {file("a"), TIF, file("a.tif")},
        {file("b"), JPG, file("b.jpg")},
        {file("c"), TIF32, file("c.tif")},
        {file("d.jpeg"), PNG, file("d.jpeg")},
        {file("e"), QString(), file("e.png")},
    };
    for (const Case& c : cases) {
        answers.push_back({c.typed, c.filter});
        EXPECT_EQ(win._ask_save(QStringLiteral("t"), QStringLiteral("x.png"), mainwindow::SAVE_FILTERS).value_or(""),
                  c.expect);
    }
    EXPECT_EQ(win._last_dir(), tmp.path());
    // The next dialog starts there; a cancel keeps the folder.
    window_settings().setValue(QStringLiteral("last_dir"), QStringLiteral("/elsewhere"));
    EXPECT_FALSE(win._ask_save(QStringLiteral("t"), QStringLiteral("x.png"), mainwindow::SAVE_FILTERS));
    EXPECT_EQ(dlg->last_start, QStringLiteral("/elsewhere/x.png"));
    EXPECT_EQ(win._last_dir(), QStringLiteral("/elsewhere"));
    EXPECT_TRUE(win._last_save_filter.isEmpty());
}

TEST(SaveNames, BothNamesDropOneProcessatAndShareTheExtension)
{
    using mainwindow::both_names;
    EXPECT_EQ(both_names(QStringLiteral("/d/s_processat.png")),
              std::make_pair(QStringLiteral("/d/s_processat.png"), QStringLiteral("/d/s_anotat.png")));
    EXPECT_EQ(both_names(QStringLiteral("/d/x_processat_processat.jpg")),
              std::make_pair(QStringLiteral("/d/x_processat_processat.jpg"), QStringLiteral("/d/x_processat_anotat.jpg")));
    EXPECT_EQ(both_names(QStringLiteral("/d.v/base.tif")),
              std::make_pair(QStringLiteral("/d.v/base_processat.tif"), QStringLiteral("/d.v/base_anotat.tif")));
}

TEST_F(SavingTest, SaveStack_DepthFollowsTheNameAndTheChosenEntry)
{
    MainWindow& win = open();
    cv::Mat st(16, 20, CV_32F, cv::Scalar(0.5));
    st(cv::Rect(0, 0, 4, 4)).setTo(3.0);
    win.stack = st;
    answers = {{file("s16.tif"), QStringLiteral("TIFF 16 bits (*.tif)")},
               {file("s32.tif"), TIF32},
               {file("s32.png"), TIF32},
               {file("s8.jpg"), QStringLiteral("TIFF 16 bits (*.tif)")}};
    for (int i = 0; i < 4; ++i)
        win.save_stack();
    const cv::Mat a = cv::imread(file("s16.tif").toStdString(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(a.type(), CV_16U);
    EXPECT_EQ(a.at<std::uint16_t>(0, 0), 65535);
    const cv::Mat b = cv::imread(file("s32.tif").toStdString(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(b.type(), CV_32F);
    EXPECT_FLOAT_EQ(b.at<float>(0, 0), 3.0f);
    EXPECT_EQ(cv::imread(file("s32.png").toStdString(), cv::IMREAD_UNCHANGED).type(), CV_16U);
    // JPEG gets 8-bit samples: mid grey stays mid grey.
    const cv::Mat j = cv::imread(file("s8.jpg").toStdString(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(j.type(), CV_8U);
    EXPECT_NEAR(j.at<std::uint8_t>(10, 10), 128, 2);
    EXPECT_TRUE(calls("critical").empty());
    EXPECT_EQ(win._saved_ver, -1);
}

TEST_F(SavingTest, WriteFailure_ShowsErrorKeepsTheOldFileAndMarksNothing)
{
    MainWindow& win = open();
    install(cv::Mat(64, 64, CV_32F, cv::Scalar(0.5)));
    cv::Mat noise(64, 64, CV_32F);
    cv::randu(noise, 0.0, 1.0);
    win.stack = noise;  // a stack that does not compress away
    const QString target = file("old.png");
    {
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("old");
    }
    struct rlimit before {};
    getrlimit(RLIMIT_FSIZE, &before);
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    answers = {{target, PNG}};
    win.save_stack();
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
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("old"));
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(',').toStdString();
    EXPECT_NE(win._saved_ver, win._params_ver);
    EXPECT_FALSE(win.status_lbl->text().startsWith(QStringLiteral("Guardado")));
}

TEST_F(SavingTest, SaveProcessed_PipelineFailure_ShowsErrorAndMarksNothing)
{
    MainWindow& win = open();
    install(cv::Mat(32, 32, CV_32F, cv::Scalar(0.5)));
    ++win._params_ver;  // the result at hand is out of date
    pipe->fail_next();
    EXPECT_TRUE(win.save_processed(file("p.png")).isEmpty());
    ASSERT_EQ(calls("critical").size(), 1u);
    EXPECT_TRUE(calls("critical")[0].text.startsWith(QStringLiteral("No se ha podido guardar la imagen: ")));
    EXPECT_FALSE(QFile::exists(file("p.png")));
    EXPECT_NE(win._saved_ver, win._params_ver);

    EXPECT_EQ(win.save_processed(file("p.png")), file("p.png"));
    EXPECT_EQ(win._saved_ver, win._params_ver);
    EXPECT_EQ(cv::imread(file("p.png").toStdString(), cv::IMREAD_UNCHANGED).type(), CV_16U);
    EXPECT_EQ(win.status_lbl->text(), QStringLiteral("Guardado: ") + file("p.png"));
}

TEST_F(SavingTest, Autosave_RawAndSharpBesideTheRecording)
{
    MainWindow& win = open();
    auto src = std::make_shared<FakeSource>();
    src->path = file("captura.ser").toStdString();
    win.ser = src;
    install(cv::Mat(24, 32, CV_32F, cv::Scalar(0.5)));
    win._stack_tag = QStringLiteral("_n5");
    win.after_stack_cb->setCurrentIndex(1);
    ++win._params_ver;
    win._autosave();
    EXPECT_TRUE(QFile::exists(file("captura_n5_raw.tif")));
    EXPECT_TRUE(QFile::exists(file("captura_n5_afilat.png")));
    EXPECT_EQ(win._saved_ver, win._params_ver);
    EXPECT_EQ(win.status_lbl->text(), QStringLiteral("Apilado completado. Guardados: captura_n5_raw.tif y _afilat.png"));

    QFile::remove(file("captura_n5_raw.tif"));
    QFile::remove(file("captura_n5_afilat.png"));
    ++win._params_ver;
    pipe->fail_next();
    win._autosave();
    EXPECT_TRUE(QFile::exists(file("captura_n5_raw.tif")));
    EXPECT_FALSE(QFile::exists(file("captura_n5_afilat.png")));
    EXPECT_NE(win._saved_ver, win._params_ver);
    EXPECT_TRUE(win.status_lbl->text().startsWith(
        QStringLiteral("Apilado completado, pero no se ha podido guardar automáticamente: ")));
}

// An image folder keeps its dots and its files land beside it, named as
// the batch names that folder's output.
TEST_F(SavingTest, Autosave_FolderSourceKeepsItsWholeName)
{
    MainWindow& win = open();
    QDir().mkpath(file("2024.05.01"));
    auto src = std::make_shared<FakeSource>();
    src->path = file("2024.05.01/").toStdString();
    win.ser = src;
    install(cv::Mat(24, 32, CV_32F, cv::Scalar(0.5)));
    win._stack_tag.clear();
    win.after_stack_cb->setCurrentIndex(1);
    win._autosave();
    EXPECT_TRUE(QFile::exists(file("2024.05.01_raw.tif")));
    EXPECT_EQ(batch::input_stem(src->path), "2024.05.01");
}

TEST_F(SavingTest, CloseGuard_NothingUnsaved_ClosesAndCancels)
{
    MainWindow& win = open();
    QCloseEvent e;
    e.ignore();
    QApplication::sendEvent(&win, &e);
    EXPECT_TRUE(e.isAccepted());
    EXPECT_TRUE(win.cancel.is_set());
    EXPECT_TRUE(calls("ask").empty());
}

TEST_F(SavingTest, CloseGuard_JobOnly_AsksWithoutSaveButton)
{
    MainWindow& win = open();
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
    box_buttons.sort();
    EXPECT_EQ(box_buttons, QStringList({QStringLiteral("Cancelar"), QStringLiteral("Cerrar igualmente")}));
    EXPECT_FALSE(win.cancel.is_set());
    go = true;
    ASSERT_TRUE(pump_until([&] { return !win.worker.alive(); }));
}

TEST_F(SavingTest, CloseGuard_CancelledSaveKeepsTheWindow)
{
    MainWindow& win = open();
    install(cv::Mat(32, 32, CV_32F, cv::Scalar(0.5)));
    ++win._params_ver;
    click = QStringLiteral("Guardar…");
    QCloseEvent e;
    QApplication::sendEvent(&win, &e);
    EXPECT_FALSE(e.isAccepted());
    EXPECT_EQ(calls("ask")[0].title, QStringLiteral("Cambios sin guardar"));
    EXPECT_EQ(box_info, QStringLiteral("• La imagen procesada no se ha guardado con los ajustes actuales."));
    ASSERT_EQ(calls("save").size(), 1u);
    EXPECT_EQ(calls("save")[0].title, QStringLiteral("Guardar la imagen procesada"));
    EXPECT_FALSE(win.cancel.is_set());

    // Saving for real lets the window close.
    answers = {{file("fin.png"), PNG}};
    QCloseEvent e2;
    QApplication::sendEvent(&win, &e2);
    EXPECT_TRUE(e2.isAccepted());
    EXPECT_TRUE(QFile::exists(file("fin.png")));
    EXPECT_TRUE(win.cancel.is_set());
}

}  // namespace
