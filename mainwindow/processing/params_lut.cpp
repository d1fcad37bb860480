// The two snapshots every computation starts from, taken on the GUI thread:
// the processing parameters and the palette table, plus the output size they
// lead to.
#include "mainwindow/main_window.h"

#include "geometry/crop.h"
#include "processing/palettes.h"
#include "processing/params.h"
#include "widgets/param_slider.h"

#include <QCheckBox>
#include <QComboBox>

namespace brennic::mainwindow {

std::optional<geometry::CropSpec> MainWindow::_crop_params() const
{
    if (proc._crop_draw || work._crop.mode == "none")
        return std::nullopt;
    return work._crop;
}

geometry::ImageShape MainWindow::_out_shape() const
{
    return geometry::output_shape(geometry::shape_of(work.stack), work._orient, _crop_params(), work._disc);
}

processing::ProcParams MainWindow::_proc_params() const
{
    processing::ProcParams p;
    // A key whose slider is not on the page (yet) keeps its initial value,
    // so the pipeline always finds every user key.
    p.values = processing::initial_values();
    for (const auto& [key, s] : proc.sliders)
        if (s)
            p.set(key, s->value());
    if (!work._disc)
        for (std::string_view k : processing::NO_DISC_ZERO_KEYS)
            p.set(k, 0.0);
    p.illum_order = proc.cb_illum ? proc.cb_illum->currentIndex() + 1 : 2;
    p.show_corr = proc.chk_show_corr && proc.chk_show_corr->isChecked();
    p.orient = work._orient;
    p.crop = _crop_params();
    p.disc = work._disc;
    p.cover = work._stack_cover;
    if (!work._prom.empty() && proc.chk_prom && proc.chk_prom->isChecked())
        p.prom = work._prom;
    p.prom_only = proc.chk_prom_only && proc.chk_prom_only->isChecked();
    return p;
}

cv::Mat MainWindow::_lut()
{
    const std::string name = proc.palette_cb ? proc.palette_cb->currentText().toStdString()
                                             : processing::PALETTES.front().name;
    LutKey key{name, std::nullopt, std::nullopt};
    if (name == processing::REF_PALETTE) {
        if (!proc.ref_pts || proc.ref_pts->empty())
            return {};
        // The whole list: two reference images never share a table.
        key.ref = *proc.ref_pts;
    } else if (name == processing::CUSTOM_PALETTE) {
        key.custom = processing::Rgb{proc.custom_rgb[0], proc.custom_rgb[1], proc.custom_rgb[2]};
    }
    for (const auto& [k, table] : proc._lut_cache)
        if (k == key)
            return table;
    const cv::Mat table = key.ref
                              ? processing::_lut_from_points(*key.ref)
                              : processing::get_lut(name, {proc.custom_rgb[0], proc.custom_rgb[1], proc.custom_rgb[2]});
    proc._lut_cache.emplace_back(std::move(key), table);
    return table;
}

}  // namespace brennic::mainwindow
