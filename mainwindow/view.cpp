// The image view's modes and zoom read-out, and the frame bar's actions.
#include "mainwindow/main_window.h"

#include "core/text.h"
#include "sources/frame_source.h"
#include "widgets/image_view.h"
#include "widgets/save_preview.h"

#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>

#include <algorithm>

namespace brennic::mainwindow {

void MainWindow::_on_zoom(double s, QObject* src)
{
    if (src && src != active_view())
        return;
    zoom_lbl->setText(QString::fromStdString(fmt_fixed(s * 100.0, 0)) + QStringLiteral(" %"));
}

void MainWindow::set_mode(const QString& m)
{
    if (m == QLatin1String("frame") ? !ser : stack.empty())
        return;
    _mode = m;
    if (auto it = mode_btns.find(m); it != mode_btns.end())
        it->second->setChecked(true);
    refresh_view();
}

void MainWindow::refresh_view()
{
    // The analysis rectangle belongs to the frames; over the stack only the
    // crop rectangle being drawn is shown.
    view->show_roi = _mode == QLatin1String("frame") || _crop_draw;
    if (_mode == QLatin1String("frame") || stack.empty()) {
        view->set_images(_frame_qimg);
    } else if (_limb_mode && !_limb_qimg.isNull()) {
        view->set_images(_limb_qimg);
    } else {
        const QImage& after = _proc_qimg.isNull() ? _raw_qimg : _proc_qimg;
        if (_mode == QLatin1String("before"))
            view->set_images(_raw_qimg);
        else if (_mode == QLatin1String("after"))
            view->set_images(after);
        else
            view->set_images(after, _raw_qimg, true);
    }
    _update_ap_overlay();
    const int cur = pages->currentIndex();
    frame_bar->setVisible(_mode == QLatin1String("frame") && ser && cur != STEP_ANNOT && cur != STEP_SAVE);
}

void MainWindow::_update_ap_overlay()
{
    // The alignment-point grid belongs to the stacking section; until that
    // section exists there is no grid to show.
}

bool MainWindow::_sync_annot_base()
{
    // The annotator page takes the full-size processed image as its base; with
    // no stack (and, until that page exists, with none at all) there is none.
    return false;
}

void MainWindow::_refresh_save_preview()
{
    // Without a base handed to the annotator page both panes stay empty.
    save_preview->set_images(QImage(), QImage());
}

}  // namespace brennic::mainwindow
