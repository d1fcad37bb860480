#pragma once
// The fields of the save page ("5 Guardado"), in one place. The size choice
// of the annotated image (`ann_size_cb`) is the annotation step's, which
// reads it.
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QWidget;

namespace brennic::mainwindow {

class MainWindow;

struct SavePage {
    // The window the page belongs to; set once by its constructor.
    explicit SavePage(MainWindow& window) : w(window) {}
    MainWindow& w;

    QPushButton* btn_comm = nullptr;
    QCheckBox* chk_save_proc = nullptr;
    QCheckBox* chk_save_ann = nullptr;
    QCheckBox* chk_save_raw = nullptr;
    QPushButton* btn_batch = nullptr;

    // The SFTP group.
    QComboBox* sftp_what_cb = nullptr;
    QComboBox* sftp_fmt_cb = nullptr;
    QSpinBox* sftp_q_sp = nullptr;
    QLineEdit* sftp_name_ed = nullptr;
    QCheckBox* chk_sftp_log = nullptr;
    QLabel* sftp_info = nullptr;
    QPushButton* btn_sftp = nullptr;
    QWidget* link_box = nullptr;
    QLineEdit* sftp_link = nullptr;
    QPushButton* btn_link_copy = nullptr;
    QPushButton* btn_link_open = nullptr;
    QPushButton* btn_log_dl = nullptr;
    QPushButton* btn_sftp_cfg = nullptr;

    // The link of an earlier upload no longer belongs to the work on hand.
    void forget_link();

    // ---- helpers of this page only; the rest of the window through `w` ----
    void _refresh_save_preview();
    QWidget* _save_sftp_group();
    QWidget* _page_save();
};

}  // namespace brennic::mainwindow
