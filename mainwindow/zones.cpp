// The one rectangle of the quality region and the stacking zone, its two
// groups of controls, and the controls that need a known disc.
#include "mainwindow/main_window.h"

#include "annotation/annotator_page.h"
#include "annotation/view.h"

#include "mainwindow/stack_params.h"
#include "widgets/collapsible_box.h"
#include "widgets/image_view.h"
#include "widgets/param_slider.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabWidget>

#include <algorithm>
#include <cmath>

namespace brennic::mainwindow {

void MainWindow::_toggle_roi_tool(bool on)
{
    frame.view->roi_tool = on;
    if (on) {
        set_mode(QStringLiteral("frame"));
        _status(QStringLiteral("Arrastra sobre el fotograma para marcar la zona de análisis."));
    }
}

void MainWindow::_on_roi(const std::optional<widgets::RegionRect>& r)
{
    // While the crop tool draws, the rectangle is the output crop.
    if (proc._crop_draw)
        return;
    if (r)
        work.roi = geometry::RegionRect{r->x0, r->y0, r->x1, r->y1};
    else
        work.roi.reset();
    _update_zone_ui();
    if (quality.btn_roi_clear)
        quality.btn_roi_clear->setEnabled(work.roi.has_value());
    if (work.roi) {
        if (quality.opt_quality)
            quality.opt_quality->set_expanded(true);
        _status(QStringLiteral("Zona de análisis: %1×%2 px. Vuelve a analizar la calidad para aplicarla.")
                    .arg(work.roi->width())
                    .arg(work.roi->height()));
    }
}

void MainWindow::clear_roi()
{
    work.roi.reset();
    if (quality.btn_roi_clear)
        quality.btn_roi_clear->setEnabled(false);
    frame.view->roi.reset();
    frame.view->update();
    _update_zone_ui();
}

void MainWindow::_sync_zone_btn(bool on)
{
    if (!quality.btn_zone_draw)
        return;
    const QSignalBlocker block(quality.btn_zone_draw);
    quality.btn_zone_draw->setChecked(on);
}

void MainWindow::_zone_toggled(bool on)
{
    if (on && !work.roi && work.ser) {
        if (quality.btn_roi)
            quality.btn_roi->setChecked(true);
        _status(QStringLiteral("Arrastra sobre el fotograma para marcar la zona que quieres apilar."));
    } else if (!on && quality.btn_roi && quality.btn_roi->isChecked()) {
        quality.btn_roi->setChecked(false);
    }
    _update_zone_ui();
}

void MainWindow::_update_zone_ui()
{
    if (!quality.zone_info)
        return;
    quality.btn_zone_clear->setEnabled(work.roi.has_value());
    if (!work.roi) {
        quality.zone_info->setText(
            QStringLiteral("Aún no hay ninguna zona: pulsa «Dibujar la zona» y arrastra sobre el fotograma."));
        return;
    }
    const int w = work.roi->width();
    const int h = work.roi->height();
    const double k = scale_of(quality.zone_scale_cb->currentText());
    const auto W = static_cast<long long>(std::nearbyint(w * k));
    const auto H = static_cast<long long>(std::nearbyint(h * k));
    QString text = QStringLiteral("Zona: %1×%2 px  →  imagen final de %3×%4 px.").arg(w).arg(h).arg(W).arg(H);
    if (std::min(w, h) < REGION_MIN_ROI)
        text += QStringLiteral(" Demasiado pequeña: como mínimo %1 px de lado.").arg(REGION_MIN_ROI);
    quality.zone_info->setText(text);
}

void MainWindow::_apply_zone_state()
{
    const bool full = work._disc.has_value();
    for (const char* key :
         {"limb_flat", "prom_boost", "prom_detail", "prom_halo", "fil_boost", "fil_detail", "illum", "prom_gap"}) {
        if (auto it = proc.sliders.find(key); it != proc.sliders.end() && it->second)
            it->second->setEnabled(full);
    }
    if (proc.cb_illum)
        proc.cb_illum->setEnabled(full);
    if (proc.proc_tabs) {
        for (int i = 0; i < proc.proc_tabs->count(); ++i)
            if (proc.proc_tabs->tabText(i) == QLatin1String("Protuberancias"))
                proc.proc_tabs->setTabEnabled(i, full);
    }
    std::optional<annotation::ZoneScale> zone;
    if (work._zone)
        zone = annotation::ZoneScale{work._zone->R_full, work._zone->scale};
    if (annotation.annot)
        annotation.annot->set_zone(zone);
    _limb_sync_ui();
}

}  // namespace brennic::mainwindow
