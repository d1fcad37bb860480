// Processing presets and the full reset. Both set every control silently and
// end in one processing request; a control that is not on the page is
// skipped.
#include "mainwindow/main_window.h"

#include "processing/palettes.h"
#include "processing/params.h"
#include "processing/presets.h"
#include "widgets/param_slider.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>

namespace brennic::mainwindow {

void MainWindow::_sync_color_btn()
{
    if (!proc.palette_cb)
        return;
    const QString name = proc.palette_cb->currentText();
    if (proc.btn_color)
        proc.btn_color->setVisible(name == QString::fromUtf8(processing::CUSTOM_PALETTE.data(),
                                                             static_cast<int>(processing::CUSTOM_PALETTE.size())));
    if (proc.btn_ref)
        proc.btn_ref->setVisible(name == QString::fromUtf8(processing::REF_PALETTE.data(),
                                                           static_cast<int>(processing::REF_PALETTE.size())));
}

void MainWindow::_preset_chosen(int idx)
{
    if (idx <= 0 || !proc.preset_cb)
        return;
    const processing::Preset* preset = processing::find_preset(proc.preset_cb->itemText(idx).toStdString());
    if (!preset)
        return;
    for (const auto& [key, s] : proc.sliders)
        if (s && !processing::preset_keeps(key))
            s->reset_silent();
    for (const auto& [key, v] : preset->sliders)
        if (widgets::ParamSlider* s = proc.sliders.get(key))
            s->set_silent(v);
    if (proc.palette_cb) {
        const QSignalBlocker block(proc.palette_cb);
        if (preset->palette)
            proc.palette_cb->setCurrentText(QString::fromStdString(*preset->palette));
        else
            proc.palette_cb->setCurrentIndex(0);
    }
    if (!work.stack.empty() && (frame._mode == QLatin1String("frame") || frame._mode == QLatin1String("before")))
        set_mode(QStringLiteral("compare"));
    _sync_color_btn();
    schedule_process();
}

namespace {

// The settings on the page equal what the preset sets: its sliders at its
// values, every other slider it resets at its default, its palette.
bool settings_equal(const processing::Preset& preset, const SliderRegistry& sliders, const QComboBox* palette_cb)
{
    for (const auto& [key, s] : sliders) {
        if (!s || processing::preset_keeps(key))
            continue;
        double want = s->init;
        for (const auto& [k, v] : preset.sliders)
            if (k == key)
                want = v;
        if (s->sl->value() != s->position(want))
            return false;
    }
    if (!palette_cb)
        return true;
    return preset.palette ? palette_cb->currentText() == QString::fromStdString(*preset.palette)
                          : palette_cb->currentIndex() == 0;
}

}  // namespace

void MainWindow::_sync_preset_box()
{
    if (!proc.preset_cb)
        return;
    const auto matches = [&](int i) {
        const processing::Preset* p = processing::find_preset(proc.preset_cb->itemText(i).toStdString());
        return p && settings_equal(*p, proc.sliders, proc.palette_cb);
    };
    int shown = proc.preset_cb->currentIndex();
    if (shown <= 0 || !matches(shown)) {
        shown = 0;
        for (int i = 1; i < proc.preset_cb->count() && shown == 0; ++i)
            if (matches(i))
                shown = i;
    }
    const QSignalBlocker block(proc.preset_cb);
    proc.preset_cb->setCurrentIndex(shown);
}

void MainWindow::reset_processing()
{
    for (const auto& [key, s] : proc.sliders)
        if (s)
            s->reset_silent();
    proc.ref_pts.reset();
    if (proc.palette_cb) {
        const QSignalBlocker block(proc.palette_cb);
        proc.palette_cb->setCurrentIndex(0);
    }
    if (proc.preset_cb)
        proc.preset_cb->setCurrentIndex(0);
    if (proc.cb_illum) {
        const QSignalBlocker block(proc.cb_illum);
        proc.cb_illum->setCurrentIndex(1);
    }
    if (proc.chk_show_corr) {
        const QSignalBlocker block(proc.chk_show_corr);
        proc.chk_show_corr->setChecked(false);
    }
    if (proc.lbl_auto)
        proc.lbl_auto->clear();
    if (proc.btn_auto_undo)
        proc.btn_auto_undo->setEnabled(false);
    _sync_color_btn();
    schedule_process();
}

}  // namespace brennic::mainwindow
