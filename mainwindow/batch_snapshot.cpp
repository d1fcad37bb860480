// The batch snapshot: the template work's settings as one plain record, so
// the batch and mosaic jobs never touch a widget.
#include "mainwindow/main_window.h"

#include "batch/batch_engine.h"
#include "processing/params.h"
#include "sources/calibration.h"
#include "sources/formats.h"
#include "sources/frame_source.h"
#include "widgets/param_slider.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QSpinBox>

#include <algorithm>
#include <stdexcept>

namespace brennic::mainwindow {

namespace {

// "1.5x" -> 1.5: the combo's text without its last character.
double times_value(const QComboBox* cb)
{
    QString t = cb->currentText();
    t.chop(1);
    return t.toDouble();
}

std::string last_component(std::string p)
{
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const auto slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

batch::BatchConfig MainWindow::snapshot_batch_config()
{
    if (!work.ser || work.ser->n_frames <= 0)
        throw std::logic_error("batch snapshot without an open source");
    batch::BatchConfig c;
    const int n = work.ser->n_frames;
    const double W = work.ser->width;
    const double H = work.ser->height;
    const QString ap_text = quality.ap_cb->currentText();

    processing::ProcParams& p = c.params;
    // A key whose slider is not on the page (yet) keeps its start value, as
    // in the window's own snapshot: the pipeline needs every user key.
    p.values = processing::initial_values();
    for (const auto& [key, slider] : proc.sliders)
        p.set(key, slider->value());
    const ProcessingSnapshot page = _processing_snapshot ? _processing_snapshot() : ProcessingSnapshot{};
    p.illum_order = page.illum_index + 1;
    p.show_corr = page.show_corr;
    p.orient = work._orient;
    if (work._crop.mode != "none")
        p.crop = work._crop;
    p.prom_only = false;

    c.pct = 100.0 * std::min(quality.sel_cnt->value(), n) / n;
    c.method = quality.method_cb->currentText().startsWith(QStringLiteral("Lapl")) ? "laplacia" : "gradient";
    c.auto_bad = quality.chk_auto_bad->isChecked();
    if (work.roi)
        c.roi_rel = std::array<double, 4>{work.roi->x0 / W, work.roi->y0 / H, work.roi->x1 / W, work.roi->y1 / H};
    c.zone = quality.zone_box->isChecked() && work.roi.has_value();
    c.zone_scale = times_value(quality.zone_scale_cb);
    c.ap = ap_text.startsWith(QStringLiteral("Solo")) ? 0 : ap_text.toInt();
    c.max_shift = quality.shift_sp->value();
    c.scale = times_value(quality.scale_cb);
    c.norm = quality.chk_norm->isChecked();
    c.weighted = quality.chk_weight->isChecked();
    c.ref_k = quality.ref_k_sp->value();
    c.double_ref = quality.chk_dblref->isChecked();
    c.lut = page.lut;
    c.template_name = last_component(work.ser->path);
    if (quality.chk_cal->isChecked() && work.ser->calib()) {
        batch::CalibMasters masters;
        for (const auto& kind : sources::CAL_KINDS) {
            const auto it = work._cal.find(kind);
            masters[kind] = it == work._cal.end() ? cv::Mat() : it->second;
        }
        c.calib = std::move(masters);
    }
    return c;
}

}  // namespace brennic::mainwindow
