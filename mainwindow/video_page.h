#pragma once
// The fields of the video page ("1 Vídeo") and of the frame bar under the
// view, which shows the frames of the open source.
#include <QImage>

class QLabel;
class QPushButton;
class QSlider;
class QWidget;

namespace brennic::mainwindow {

struct VideoPage {
    QLabel* info_lbl = nullptr;  // the description of what is open
    QWidget* frame_bar = nullptr;
    QSlider* frame_slider = nullptr;
    QLabel* lbl_frame = nullptr;
    QPushButton* btn_discard = nullptr;
    int cur_idx = 0;
    QImage _frame_qimg;  // the frame on view; null = none
};

}  // namespace brennic::mainwindow
