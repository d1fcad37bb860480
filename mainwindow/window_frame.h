#pragma once
// The frame around the pages: the panel with its step buttons and the
// stack of pages, the views beside it with their bar, and the status line
// with the busy state.
#include "widgets/elided_label.h"

#include <QImage>
#include <QString>

#include <array>
#include <map>
#include <vector>

class QLabel;
class QLayout;
class QObject;
class QProgressBar;
class QPushButton;
class QSplitter;
class QStackedWidget;
class QTimer;
class QWidget;

namespace brennic::widgets {
class ImageView;
class SavePreview;
}  // namespace brennic::widgets

namespace brennic::mainwindow {

class MainWindow;

// The steps, each a page of the panel and a button above it.
inline constexpr std::array<const char*, 5> STEP_NAMES = {
    "1 Vídeo", "2 Calidad y apilado", "3 Procesado", "4 Anotación", "5 Guardado"};
inline constexpr int LAST_STEP = 4;
inline constexpr int STEP_PROCESS = 2;
inline constexpr int STEP_ANNOT = 3;
inline constexpr int STEP_SAVE = 4;

// The view-mode keys, in the order of the view bar's buttons.
inline constexpr std::array<const char*, 4> VIEW_MODES = {"frame", "before", "after", "compare"};

// A step's bare name: its STEP_NAMES entry after the first space.
QString step_short_name(int i);

struct WindowFrame {
    // The window the page belongs to; set once by its constructor.
    explicit WindowFrame(MainWindow& window) : w(window) {}
    MainWindow& w;

    QSplitter* splitter = nullptr;
    QWidget* panel = nullptr;
    std::vector<QPushButton*> step_btns;
    QStackedWidget* pages = nullptr;
    QPushButton* btn_back = nullptr;
    QPushButton* btn_next = nullptr;
    QPushButton* btn_panel = nullptr;

    // The views and the view bar.
    widgets::ImageView* view = nullptr;
    widgets::SavePreview* save_preview = nullptr;
    QStackedWidget* view_stack = nullptr;
    std::map<QString, QPushButton*> mode_btns;
    QString _mode = QStringLiteral("frame");
    QLabel* zoom_lbl = nullptr;
    QImage _raw_qimg, _proc_qimg;  // null = none

    // The status line and the busy state.
    widgets::ElidedLabel* status_lbl = nullptr;  // elided in the middle, the whole text as tooltip
    QProgressBar* pbar = nullptr;
    QLabel* busy_lbl = nullptr;
    QPushButton* btn_stop = nullptr;
    QTimer* _busy_timer = nullptr;
    bool _ui_busy = false;  // changed only by the window's _set_busy_ui

    // ---- helpers of this page only; the rest of the window through `w` ----
    void _on_zoom(double s, QObject* src = nullptr);
    QLayout* _build_view_bar();
    int _panel_start_width() const;
};

}  // namespace brennic::mainwindow
