#pragma once
// The fields of the video page ("1 Vídeo") and of the frame bar under the
// view, which shows the frames of the open source.
#include <QImage>

class QLabel;
class QPushButton;
class QSlider;
class QWidget;

namespace brennic::mainwindow {

class MainWindow;

struct VideoPage {
    // The window the page belongs to; set once by its constructor.
    explicit VideoPage(MainWindow& window) : w(window) {}
    MainWindow& w;

    QLabel* info_lbl = nullptr;  // the description of what is open
    QWidget* frame_bar = nullptr;
    QSlider* frame_slider = nullptr;
    QLabel* lbl_frame = nullptr;
    QPushButton* btn_discard = nullptr;
    int cur_idx = 0;
    QImage _frame_qimg;  // the frame on view; null = none

    // ---- helpers of this page only; the rest of the window through `w` ----
    void show_frame(int i);
    void jump_to(bool best);
    void toggle_discard_current();
    QWidget* _page_video();
};

}  // namespace brennic::mainwindow
