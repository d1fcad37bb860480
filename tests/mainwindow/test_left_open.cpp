// The window's calls into the annotator page and the processing controls.
#include "stack_fixture.h"

#include "annotation/annotator_page.h"

#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

using namespace brennic;
using namespace brennic::testing;
using mainwindow::MainWindow;

namespace {

struct LeftOpenTest : WindowFixture {};

// Loads a fake source into a window whose annotator still holds earlier work, then checks that
// this work is gone and that the observation time has been passed on.
TEST_F(LeftOpenTest, NewSource_ResetsTheAnnotatorAndGivesItTheTime)
{
    MainWindow& win = make();
    win.annotation.annot->base_float = cv::Mat(8, 8, CV_32F, cv::Scalar(0.5));
    win.annotation.annot->_saved_sig = "viejo";
    auto src = std::make_shared<FakeSource>(10);
    src->path = "/tmp/obs/sol.ser";
    src->date_utc = "2024-05-01 10:30:00 UTC";
    win._load_source(src, QStringLiteral("/tmp/obs/sol.ser"), QStringLiteral("Vídeo cargado."));
    EXPECT_TRUE(win.annotation.annot->base_float.empty());
    EXPECT_FALSE(win.annotation.annot->_saved_sig.has_value());
    // The seconds are dropped and the suffix shortened, so "2024-05-01 10:30:00 UTC" reads
    // "2024-05-01 10:30 UT"; the calculator's date field takes the day alone.
    EXPECT_EQ(win.annotation.annot->ed_date->text(), QStringLiteral("2024-05-01 10:30 UT"));
    EXPECT_EQ(win.annotation.annot->de_calc->date(), QDate(2024, 5, 1));
}

TEST_F(LeftOpenTest, SetStack_RefreshesTheCropControls)
{
    MainWindow& win = make();
    // The mode has to be set before the stack goes in, because the crop label and margin are
    // refreshed inside _set_stack.
    win.work._crop.mode = "disc";
    win._set_stack(disc_image(128, 128, 64, 64, 40));
    ASSERT_TRUE(win.work._disc.has_value());
    EXPECT_TRUE(win.proc.lbl_crop->text().startsWith(QStringLiteral("Recorte: "))) << win.proc.lbl_crop->text().toStdString();
    EXPECT_TRUE(win.proc.sp_crop_margin->isEnabled());
    // A flat field has no edge to detect, so the disc of the first stack must be dropped even
    // though the crop mode is still "disc".
    win._set_stack(cv::Mat(64, 64, CV_32F, cv::Scalar(0.3)));
    EXPECT_FALSE(win.work._disc.has_value());
    EXPECT_EQ(win.proc.lbl_crop->text(),
              QStringLiteral("No se ha detectado el disco completo en esta imagen: no se recorta."));
}

TEST_F(LeftOpenTest, LimbDisc_SchedulesAPreview)
{
    MainWindow& win = make();
    win._set_stack(disc_image(128, 128, 64, 64, 40));
    // Installing the stack sets off a preview of its own. It has to finish first, or the active
    // timer checked below could be left from it.
    ASSERT_TRUE(pump_until([&] { return !win.proc._job_running && !win.proc._proc_timer->isActive(); }));
    const int before = win.work._params_ver;
    win.quality._limb_set_disc(geometry::Disc{60.0, 62.0, 38.0}, true);
    EXPECT_GT(win.work._params_ver, before);
    EXPECT_TRUE(win.proc._proc_timer->isActive());
    EXPECT_EQ(win.proc._proc_timer->interval(), 120);
    EXPECT_TRUE(win.work._disc_manual);
}

}  // namespace
