// The whole road to an annotated image: a SER recording stacked in the
// window, processed by the real pipeline, annotated and saved.
#include "stack_fixture.h"

#include "annotation/annotator_page.h"
#include "annotation/scene.h"
#include "mainwindow/stack_params.h"
#include "sources/pixels.h"

#include <opencv2/imgcodecs.hpp>

#include <QComboBox>
#include <QPushButton>
#include <QStackedWidget>

using namespace brennic;
using namespace brennic::testing;
using mainwindow::MainWindow;

namespace {

struct AnnotationRoadTest : StackFixture {};

TEST_F(AnnotationRoadTest, SerStackedAnnotatedAndSavedIn16Bits)
{
    const std::string ser_path = file(QStringLiteral("captura.ser"));
    write_ser_frames(ser_path, disc_frames());
    MainWindow& win = window_with_ser(ser_path, 8);
    win.quality.after_stack_cb->setCurrentIndex(mainwindow::AFTER_NOTHING);
    win.quality.btn_stack->click();
    ASSERT_TRUE(pump_until([&] { return !win.frame._ui_busy && !win.worker.alive() && !win.work.stack.empty(); },
                           std::chrono::seconds(60)));
    win.go_step(mainwindow::STEP_ANNOT);
    ASSERT_EQ(win.frame.pages->currentIndex(), mainwindow::STEP_ANNOT);
    win.annotation.annot->add_region();
    ASSERT_EQ(win.annotation.annot->scene->annotations.size(), 1u);

    const QString path = QString::fromStdString(file(QStringLiteral("anotada.png")));
    ASSERT_EQ(win.save_annotated(path), path);
    const cv::Mat png = cv::imread(path.toStdString(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(png.empty());
    EXPECT_EQ(png.depth(), CV_16U);
    EXPECT_EQ(png.cols, win.work.processed.cols);
    EXPECT_EQ(png.rows, win.work.processed.rows);
    // Away from the items the file holds the processed image itself.
    cv::Mat want = sources::to_u16(win.work.processed);
    if (want.channels() == 1)
        cv::cvtColor(want, want, cv::COLOR_GRAY2BGR);
    const cv::Rect corner(0, 0, 12, 12);
    EXPECT_EQ(cv::norm(png(corner), want(corner), cv::NORM_INF), 0.0);
    EXPECT_GT(cv::norm(png, want, cv::NORM_INF), 1000.0);  // the region is drawn
    EXPECT_FALSE(win.annotation.annot->is_dirty());
}

}  // namespace
