// The image view's modes and zoom read-out, and the frame bar's actions.
#include "mainwindow/main_window.h"

#include "core/text.h"
#include "sources/frame_source.h"
#include "sources/pixels.h"
#include "stacking/ap_grid.h"
#include "widgets/image_view.h"
#include "widgets/save_preview.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>

#include <algorithm>
#include <iostream>

namespace brennic::mainwindow {

void WindowFrame::_on_zoom(double s, QObject* src)
{
    // Views that are not on screen may report their scale too; only the active one reaches the
    // label. A null source skips the test.
    if (src && src != w.active_view())
        return;
    zoom_lbl->setText(QString::fromStdString(fmt_fixed(s * 100.0, 0)) + QStringLiteral(" %"));
}

void MainWindow::set_mode(const QString& m)
{
    // "frame" needs an open source, the other modes a stack. A refused call leaves the mode and
    // the picture unchanged.
    if (m == QLatin1String("frame") ? !work.ser : work.stack.empty())
        return;
    frame._mode = m;
    // setChecked does not emit clicked, so this cannot call set_mode again.
    if (auto it = frame.mode_btns.find(m); it != frame.mode_btns.end())
        it->second->setChecked(true);
    refresh_view();
}

// Rebuilds the picture from the current state alone, so it can be called after any change. The
// first case that applies wins: frame, limb picture, then before, after or compare.
void MainWindow::refresh_view()
{
    quality._update_ap_overlay();
    const bool frame_mode = frame._mode == QLatin1String("frame");
    const int cur = frame.pages->currentIndex();
    video.frame_bar->setVisible(frame_mode && work.ser && cur != STEP_ANNOT && cur != STEP_SAVE);
    frame.view->show_roi = frame_mode || proc._crop_draw;
    // Without a stack the frame picture is shown whatever the mode; it is null when there is no
    // frame.
    if (frame_mode || work.stack.empty()) {
        frame.view->set_images(video._frame_qimg);
        return;
    }
    if (quality._limb_mode && !quality._limb_qimg.isNull()) {
        frame.view->set_images(quality._limb_qimg);
        return;
    }
    // A result of another size belongs to an older orientation or crop. It
    // stays on screen until the next preview replaces it (a slow one takes
    // seconds), but alone: the current unprocessed picture has another shape.
    // A crop is drawn on the current whole picture, never on an old result.
    const bool fits = !frame._proc_qimg.isNull() && frame._proc_qimg.size() == frame._raw_qimg.size();
    // Example: a result of 800×600 beside an unprocessed picture of 600×800 does not fit, so it is
    // shown with a null "before". While a crop is drawn, or with no result yet, the unprocessed
    // picture stands in for it.
    const bool keep_old = !fits && !frame._proc_qimg.isNull() && !proc._crop_draw;
    const QImage& after = fits || keep_old ? frame._proc_qimg : frame._raw_qimg;
    const QImage before = keep_old ? QImage() : frame._raw_qimg;
    if (frame._mode == QLatin1String("before"))
        frame.view->set_images(frame._raw_qimg);
    else if (frame._mode == QLatin1String("after"))
        frame.view->set_images(after, before);
    else
        frame.view->set_images(after, before, true);
}

// Shows the alignment grid only in frame mode on page 1 with the box ticked. Measuring it reads
// and analyses a frame, so the result is cached and repeated refreshes reuse it.
void QualityPage::_update_ap_overlay()
{
    // Callers need not check whether these widgets exist yet.
    if (!ap_info || !w.frame.view || !ap_cb || !chk_ap_show || !shift_sp)
        return;
    const QString text = ap_cb->currentText();
    const bool wanted = chk_ap_show->isChecked() && w.work.ser && w.frame._mode == QLatin1String("frame") &&
                        w.frame.pages && w.frame.pages->currentIndex() == 1;
    if (!wanted) {
        // Repaints only if there was an overlay to remove, as this path runs on every refresh
        // elsewhere.
        if (w.frame.view->ap_overlay) {
            w.frame.view->ap_overlay.reset();
            w.frame.view->update();
        }
        ap_info->setText(QString());
        return;
    }
    // This choice has no grid size, and toInt would turn its text into 0.
    if (text.startsWith(QLatin1String("Solo"))) {
        w.frame.view->ap_overlay.reset();
        ap_info->setText(QStringLiteral("Sin APs: solo alineación global."));
        w.frame.view->update();
        return;
    }
    try {
        const int ap = text.toInt();
        const int best = _best_frame_index();
        const double shift = shift_sp->value();
        // The cache holds for one combination of source, size, reference frame and shift; a change
        // in any of them measures again.
        const bool current = _ap_cache && _ap_cache->source == w.work.ser && _ap_cache->ap == ap &&
                             _ap_cache->frame == best && _ap_cache->shift == shift;
        if (!current) {
            cv::Mat grey = sources::to_gray(w.work.ser->get_frame(best));
            // The grid gets 32-bit floats in one contiguous block; a picture already in that form
            // is passed without a copy.
            if (grey.depth() != CV_32F || !grey.isContinuous()) {
                cv::Mat f;
                grey.convertTo(f, CV_32F);
                grey = f.isContinuous() ? f : f.clone();
            }
            const stacking::APGrid grid(grey, ap, shift);
            QualityPage::ApCache c{w.work.ser, ap, best, shift, {}, 0};
            const auto [ny, nx] = grid.shape();
            // Counts all cells, while the overlay holds only those in grid.pos: 13 rows by 17
            // columns give 221 as the total, of which fewer may be usable.
            c.grid = ny * nx;
            c.overlay.reserve(grid.pos.size());
            // The flag marks one cell in four: (0,0), (0,2) and (2,0) get it, (1,2) does not.
            for (const auto& p : grid.pos)
                c.overlay.push_back({double(p.x0), double(p.y0), p.iy % 2 == 0 && p.ix % 2 == 0});
            // Stored only once complete, so an exception above leaves the previous entry matching
            // its own key.
            _ap_cache = std::move(c);
        }
        w.frame.view->ap_overlay = widgets::ApOverlay{double(ap), _ap_cache->overlay};
        ap_info->setText(QString::number(_ap_cache->overlay.size()) + QStringLiteral(" APs útiles de ") +
                         QString::number(_ap_cache->grid) + QStringLiteral(" de la rejilla (") + QString::number(ap) +
                         QStringLiteral(" px, solapamiento 50 %). Medidos sobre el fotograma ") +
                         QString::number(best + 1) + QStringLiteral("."));
        w.frame.view->update();
    } catch (const std::exception& e) {
        // The last overlay and summary stay; the view goes on.
        std::cerr << "No se ha podido medir la rejilla de APs: " << e.what() << std::endl;
    }
}

}  // namespace brennic::mainwindow
