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

// Shows each colour button only while its palette is selected. Callers that set the palette box
// under a signal blocker must call this themselves.
void ProcessingPage::_sync_color_btn()
{
    if (!palette_cb)
        return;
    const QString name = palette_cb->currentText();
    if (btn_color)
        btn_color->setVisible(name == QString::fromUtf8(processing::CUSTOM_PALETTE.data(),
                                                        static_cast<int>(processing::CUSTOM_PALETTE.size())));
    if (btn_ref)
        btn_ref->setVisible(name == QString::fromUtf8(processing::REF_PALETTE.data(),
                                                      static_cast<int>(processing::REF_PALETTE.size())));
}

// Applies a preset by name. Index 0 is the neutral entry and changes nothing, and so does a name
// that find_preset does not know.
void ProcessingPage::_preset_chosen(int idx)
{
    if (idx <= 0 || !preset_cb)
        return;
    const processing::Preset* preset = processing::find_preset(preset_cb->itemText(idx).toStdString());
    if (!preset)
        return;
    // Defaults go in first, so a slider the preset does not name cannot carry over from earlier
    // settings; those that preset_keeps reports stay untouched.
    for (const auto& [key, s] : sliders)
        if (s && !processing::preset_keeps(key))
            s->reset_silent();
    for (const auto& [key, v] : preset->sliders)
        if (widgets::ParamSlider* s = sliders.get(key))
            s->set_silent(v);
    if (palette_cb) {
        const QSignalBlocker block(palette_cb);
        if (preset->palette)
            palette_cb->setCurrentText(QString::fromStdString(*preset->palette));
        else
            palette_cb->setCurrentIndex(0);
    }
    // Only these two view modes give way to the comparison, and only with a stack loaded.
    if (!w.work.stack.empty() && (w.frame._mode == QLatin1String("frame") || w.frame._mode == QLatin1String("before")))
        w.set_mode(QStringLiteral("compare"));
    _sync_color_btn();
    w.schedule_process();
}

namespace {

// The settings on the page equal what the preset sets: its sliders at its
// values, every other slider it resets at its default, its palette.
bool settings_equal(const processing::Preset& preset, const SliderRegistry& sliders, const QComboBox* palette_cb)
{
    // One differing slider is enough to refuse the match. Sliders that preset_keeps reports are
    // skipped, because choosing the preset would not set them either.
    for (const auto& [key, s] : sliders) {
        if (!s || processing::preset_keeps(key))
            continue;
        double want = s->init;
        for (const auto& [k, v] : preset.sliders)
            if (k == key)
                want = v;
        // Compared as slider positions, so a wanted value that falls between two steps still
        // matches once the slider has rounded it.
        if (s->sl->value() != s->position(want))
            return false;
    }
    if (!palette_cb)
        return true;
    return preset.palette ? palette_cb->currentText() == QString::fromStdString(*preset.palette)
                          : palette_cb->currentIndex() == 0;
}

}  // namespace

void ProcessingPage::_sync_preset_box()
{
    if (!preset_cb)
        return;
    const auto matches = [&](int i) {
        const processing::Preset* p = processing::find_preset(preset_cb->itemText(i).toStdString());
        return p && settings_equal(*p, sliders, palette_cb);
    };
    // The entry shown stays if it still matches, so of two presets with equal settings the chosen
    // one is kept; otherwise the first match wins, or index 0.
    int shown = preset_cb->currentIndex();
    if (shown <= 0 || !matches(shown)) {
        shown = 0;
        for (int i = 1; i < preset_cb->count() && shown == 0; ++i)
            if (matches(i))
                shown = i;
    }
    const QSignalBlocker block(preset_cb);
    preset_cb->setCurrentIndex(shown);
}

void ProcessingPage::reset_processing()
{
    for (const auto& [key, s] : sliders)
        if (s)
            s->reset_silent();
    // Only the reference points go; the palette tables already cached stay usable.
    ref_pts.reset();
    if (palette_cb) {
        const QSignalBlocker block(palette_cb);
        palette_cb->setCurrentIndex(0);
    }
    // No blocker here: _preset_chosen returns at once for index 0.
    if (preset_cb)
        preset_cb->setCurrentIndex(0);
    if (cb_illum) {
        const QSignalBlocker block(cb_illum);
        // Index 1 gives illum_order 2 in _proc_params, the same value it uses when the box is
        // absent.
        cb_illum->setCurrentIndex(1);
    }
    if (chk_show_corr) {
        const QSignalBlocker block(chk_show_corr);
        chk_show_corr->setChecked(false);
    }
    if (lbl_auto)
        lbl_auto->clear();
    if (btn_auto_undo)
        btn_auto_undo->setEnabled(false);
    _sync_color_btn();
    w.schedule_process();
}

}  // namespace brennic::mainwindow
