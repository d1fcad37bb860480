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
    if (!ser || ser->n_frames <= 0)
        throw std::logic_error("batch snapshot without an open source");
    batch::BatchConfig c;
    const int n = ser->n_frames;
    const double W = ser->width;
    const double H = ser->height;
    const QString ap_text = ap_cb->currentText();

    processing::ProcParams& p = c.params;
    // A key whose slider is not on the page (yet) keeps its start value, as
    // in the window's own snapshot: the pipeline needs every user key.
    p.values = processing::initial_values();
    for (const auto& [key, slider] : sliders)
        p.set(key, slider->value());
    const ProcessingSnapshot page = _processing_snapshot ? _processing_snapshot() : ProcessingSnapshot{};
    p.illum_order = page.illum_index + 1;
    p.show_corr = page.show_corr;
    p.orient = _orient;
    if (_crop.mode != "none")
        p.crop = _crop;
    p.prom_only = false;

    c.pct = 100.0 * std::min(sel_cnt->value(), n) / n;
    c.method = method_cb->currentText().startsWith(QStringLiteral("Lapl")) ? "laplacia" : "gradient";
    c.auto_bad = chk_auto_bad->isChecked();
    if (roi)
        c.roi_rel = std::array<double, 4>{roi->x0 / W, roi->y0 / H, roi->x1 / W, roi->y1 / H};
    c.zone = zone_box->isChecked() && roi.has_value();
    c.zone_scale = times_value(zone_scale_cb);
    c.ap = ap_text.startsWith(QStringLiteral("Solo")) ? 0 : ap_text.toInt();
    c.max_shift = shift_sp->value();
    c.scale = times_value(scale_cb);
    c.norm = chk_norm->isChecked();
    c.weighted = chk_weight->isChecked();
    c.ref_k = ref_k_sp->value();
    c.double_ref = chk_dblref->isChecked();
    c.lut = page.lut;
    c.template_name = last_component(ser->path);
    if (chk_cal->isChecked() && ser->calib()) {
        batch::CalibMasters masters;
        for (const auto& kind : sources::CAL_KINDS) {
            const auto it = _cal.find(kind);
            masters[kind] = it == _cal.end() ? cv::Mat() : it->second;
        }
        c.calib = std::move(masters);
    }
    return c;
}

}  // namespace brennic::mainwindow
