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

void QualityPage::_toggle_roi_tool(bool on)
{
    w.frame.view->roi_tool = on;
    if (on) {
        // Only switching on changes the mode and the status line; switching off just disarms the
        // tool in the view.
        w.set_mode(QStringLiteral("frame"));
        w._status(QStringLiteral("Arrastra sobre el fotograma para marcar la zona de análisis."));
    }
}

// Stores the rectangle reported by the view, or forgets the stored one when r is empty. The
// quality is not recomputed here: the status line asks the user to run the analysis again.
void QualityPage::_on_roi(const std::optional<widgets::RegionRect>& r)
{
    // While the crop tool draws, the rectangle is the output crop.
    if (w.proc._crop_draw)
        return;
    if (r)
        w.work.roi = geometry::RegionRect{r->x0, r->y0, r->x1, r->y1};
    else
        w.work.roi.reset();
    _update_zone_ui();
    if (btn_roi_clear)
        btn_roi_clear->setEnabled(w.work.roi.has_value());
    if (w.work.roi) {
        if (opt_quality)
            opt_quality->set_expanded(true);
        w._status(QStringLiteral("Zona de análisis: %1×%2 px. Vuelve a analizar la calidad para aplicarla.")
                      .arg(w.work.roi->width())
                      .arg(w.work.roi->height()));
    }
}

// Drops the rectangle both from the work state and from the view. The view's copy is assigned
// directly, so a repaint has to be requested.
void QualityPage::clear_roi()
{
    w.work.roi.reset();
    if (btn_roi_clear)
        btn_roi_clear->setEnabled(false);
    w.frame.view->roi.reset();
    w.frame.view->update();
    _update_zone_ui();
}

void QualityPage::_sync_zone_btn(bool on)
{
    if (!btn_zone_draw)
        return;
    // With its signals blocked, the button changes state without running the slots connected to
    // it.
    const QSignalBlocker block(btn_zone_draw);
    btn_zone_draw->setChecked(on);
}

void QualityPage::_zone_toggled(bool on)
{
    // Drawing is started only when there is a recording and no rectangle yet; an existing
    // rectangle is taken as the zone.
    if (on && !w.work.roi && w.work.ser) {
        if (btn_roi)
            btn_roi->setChecked(true);
        // Written after the button is checked, so it replaces any message set by a slot of that
        // button.
        w._status(QStringLiteral("Arrastra sobre el fotograma para marcar la zona que quieres apilar."));
    } else if (!on && btn_roi && btn_roi->isChecked()) {
        btn_roi->setChecked(false);
    }
    _update_zone_ui();
}

void QualityPage::_update_zone_ui()
{
    // zone_info stands for the whole group of controls: once it exists, the clear button and the
    // scale box are used without a test of their own.
    if (!zone_info)
        return;
    btn_zone_clear->setEnabled(w.work.roi.has_value());
    if (!w.work.roi) {
        zone_info->setText(
            QStringLiteral("Aún no hay ninguna zona: pulsa «Dibujar la zona» y arrastra sobre el fotograma."));
        return;
    }
    const int zw = w.work.roi->width();
    const int h = w.work.roi->height();
    const double k = scale_of(zone_scale_cb->currentText());
    // Halves go to the even number in the default rounding mode: at k = 1.5, 99 px gives 148.5 and
    // so 148, while 101 px gives 151.5 and so 152.
    const auto W = static_cast<long long>(std::nearbyint(zw * k));
    const auto H = static_cast<long long>(std::nearbyint(h * k));
    QString text = QStringLiteral("Zona: %1×%2 px  →  imagen final de %3×%4 px.").arg(zw).arg(h).arg(W).arg(H);
    // The shorter side decides. The warning is added to the size text and nothing is disabled
    // here.
    if (std::min(zw, h) < REGION_MIN_ROI)
        text += QStringLiteral(" Demasiado pequeña: como mínimo %1 px de lado.").arg(REGION_MIN_ROI);
    zone_info->setText(text);
}

void QualityPage::_apply_zone_state()
{
    const bool full = w.work._disc.has_value();
    for (const char* key :
         {"limb_flat", "prom_boost", "prom_detail", "prom_halo", "fil_boost", "fil_detail", "illum", "prom_gap"}) {
        // A key without a slider, or with a null one, is skipped.
        if (auto it = w.proc.sliders.find(key); it != w.proc.sliders.end() && it->second)
            it->second->setEnabled(full);
    }
    if (w.proc.cb_illum)
        w.proc.cb_illum->setEnabled(full);
    // The tab is found by its visible title, so a change of that title must be made here too.
    if (w.proc.proc_tabs) {
        for (int i = 0; i < w.proc.proc_tabs->count(); ++i)
            if (w.proc.proc_tabs->tabText(i) == QLatin1String("Protuberancias"))
                w.proc.proc_tabs->setTabEnabled(i, full);
    }
    // A zone stack passes on its radius, which may be unknown, and its enlargement. With neither
    // case true the value stays empty, and set_zone is still called so that the page learns there
    // is no zone.
    std::optional<annotation::ZoneScale> zone;
    if (w.work._zone)
        zone = annotation::ZoneScale{w.work._zone->R_full, w.work._zone->scale};
    else if (w.work._nodisc && !w.work._stack_cover.empty())
        zone = annotation::ZoneScale{};  // a mosaic without limb in view: a zone with no whole disc
    if (w.annotation.annot)
        w.annotation.annot->set_zone(zone);
    _limb_sync_ui();
}

}  // namespace brennic::mainwindow
