// Saved colours: named sets of palette, custom colour, reference points and
// the five colour sliders, kept as one JSON object in the setting
// "color_presets". The stored text is the only state; every operation reads
// it afresh. Entries edited by hand are applied member by member: whatever
// is not of the expected type or range is skipped.
#include "mainwindow/main_window.h"

#include "core/json.h"
#include "processing/palettes.h"
#include "widgets/param_slider.h"

#include <QComboBox>
#include <QSlider>
#include <QSignalBlocker>

#include <algorithm>
#include <cmath>

namespace brennic::mainwindow {

namespace {

const char* const kColourKeys[] = {"vib", "sat", "gain_r", "gain_g", "gain_b"};

const QString kSetting = QStringLiteral("color_presets");

// A colour component 0..255 written as a whole number (a float with no
// fraction counts too).
std::optional<int> component(const Json& v)
{
    if (!v.is_number())
        return std::nullopt;
    const double d = v.get<double>();
    if (!std::isfinite(d) || d < 0.0 || d > 255.0 || d != std::trunc(d))
        return std::nullopt;
    return static_cast<int>(d);
}

std::optional<std::array<int, 3>> rgb_of(const Json& v)
{
    if (!v.is_array() || v.size() != 3)
        return std::nullopt;
    std::array<int, 3> out{};
    for (std::size_t c = 0; c < 3; ++c) {
        const auto x = component(v[c]);
        if (!x)
            return std::nullopt;
        out[c] = *x;
    }
    return out;
}

// The points of an entry; none for null, a missing member, an empty array or
// any malformed pair.
std::optional<processing::PalettePoints> points_of(const Json& v)
{
    if (!v.is_array() || v.empty())
        return std::nullopt;
    processing::PalettePoints pts;
    for (const Json& pair : v) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number())
            return std::nullopt;
        const double pos = pair[0].get<double>();
        const auto rgb = rgb_of(pair[1]);
        if (!std::isfinite(pos) || pos < 0.0 || pos > 1.0 || !rgb)
            return std::nullopt;
        pts.push_back({pos, {(*rgb)[0], (*rgb)[1], (*rgb)[2]}});
    }
    return pts;
}

bool code_point_less(const QString& a, const QString& b)
{
    // UTF-16 order puts characters beyond the BMP before U+E000..U+FFFF.
    const auto ua = a.toUcs4();
    const auto ub = b.toUcs4();
    return std::lexicographical_compare(ua.begin(), ua.end(), ub.begin(), ub.end());
}

}  // namespace

Json ProcessingPage::_color_presets()
{
    try {
        const QString text = w.settings.value(kSetting, QStringLiteral("{}")).toString();
        Json j = parse_json(text.toStdString());
        if (j.is_object())
            return j;
    } catch (...) {
    }
    return Json::object();
}

void ProcessingPage::_color_presets_refresh(const QString& select)
{
    QComboBox* cb = color_preset_cb;
    if (!cb)
        return;
    const QSignalBlocker block(cb);
    cb->clear();
    cb->addItem(QStringLiteral("Colores guardados…"));
    QStringList names;
    const Json presets = _color_presets();
    for (const auto& item : presets.items())
        names << QString::fromStdString(item.key());
    std::sort(names.begin(), names.end(), code_point_less);
    cb->addItems(names);
    if (!select.isEmpty()) {
        const int i = cb->findText(select, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (i > 0)
            cb->setCurrentIndex(i);
    }
}

void ProcessingPage::color_preset_save()
{
    bool ok = false;
    const QString answer =
        w.dialogs->getText(&w, QStringLiteral("Guardar el color"), QStringLiteral("Nombre:"), QString(), &ok);
    const QString name = answer.trimmed();
    if (!ok || name.isEmpty())
        return;
    Json presets = _color_presets();
    const std::string key = name.toStdString();
    if (presets.contains(key) &&
        w.dialogs->question(&w, QStringLiteral("Sobrescribir"),
                            QStringLiteral("Ya existe «") + name + QStringLiteral("». ¿Quieres sustituirlo?")) !=
            QMessageBox::Yes)
        return;
    Json entry = Json::object();
    entry["palette"] = palette_cb ? palette_cb->currentText().toStdString() : std::string();
    entry["custom_rgb"] = Json::array({custom_rgb[0], custom_rgb[1], custom_rgb[2]});
    if (ref_pts && !ref_pts->empty()) {
        Json pts = Json::array();
        for (const auto& p : *ref_pts)
            pts.push_back(Json::array({p.pos, Json::array({p.rgb[0], p.rgb[1], p.rgb[2]})}));
        entry["ref_pts"] = std::move(pts);
    } else {
        entry["ref_pts"] = nullptr;
    }
    for (const char* k : kColourKeys)
        if (widgets::ParamSlider* s = sliders.get(k))
            entry[k] = s->value();
    // Assigning to an existing key keeps its place in the ordered object.
    presets[key] = std::move(entry);
    w.settings.setValue(kSetting, QString::fromStdString(dump_json_ascii(presets)));
    _color_presets_refresh(name);
    w._status(QStringLiteral("Color «") + name + QStringLiteral("» guardado."));
}

namespace {

// What choosing a saved entry applies: each member only when it is of the
// expected type and range; a missing or malformed "ref_pts" clears the points.
struct EntryValues {
    std::optional<std::array<int, 3>> custom_rgb;
    std::optional<processing::PalettePoints> ref_pts;
    std::vector<std::pair<widgets::ParamSlider*, double>> sliders;
    int palette = -1;  // index in the palette combo
};

EntryValues entry_values(const Json& e, SliderRegistry& sliders, QComboBox* palette_cb)
{
    EntryValues out;
    if (const auto m = e.find("custom_rgb"); m != e.end())
        out.custom_rgb = rgb_of(*m);
    if (const auto m = e.find("ref_pts"); m != e.end())
        out.ref_pts = points_of(*m);
    for (const char* k : kColourKeys) {
        const auto v = e.find(k);
        widgets::ParamSlider* s = sliders.get(k);
        if (v == e.end() || !s || !v->is_number())
            continue;
        const double d = v->get<double>();
        if (!std::isfinite(d) || std::abs(d) > 1e6 || s->position(d) < s->sl->minimum() ||
            s->position(d) > s->sl->maximum())
            continue;
        out.sliders.emplace_back(s, d);
    }
    if (const auto p = e.find("palette"); p != e.end() && p->is_string() && palette_cb)
        out.palette = palette_cb->findText(QString::fromStdString(p->get<std::string>()),
                                           Qt::MatchExactly | Qt::MatchCaseSensitive);
    return out;
}

}  // namespace

void ProcessingPage::_color_preset_chosen(int idx)
{
    if (idx <= 0 || !color_preset_cb)
        return;
    const Json presets = _color_presets();
    const std::string name = color_preset_cb->itemText(idx).toStdString();
    const auto it = presets.find(name);
    if (it == presets.end() || !it->is_object() || it->empty())
        return;
    const EntryValues v = entry_values(*it, sliders, palette_cb);
    if (v.custom_rgb)
        custom_rgb = *v.custom_rgb;
    ref_pts = v.ref_pts;
    for (const auto& [s, d] : v.sliders)
        s->set_silent(d);
    if (v.palette >= 0) {
        const QSignalBlocker block(palette_cb);
        palette_cb->setCurrentIndex(v.palette);
    }
    _sync_color_btn();
    w.schedule_process();
}

// The box names a saved colour only while the colour state is the one
// choosing it set: any member of the entry that no longer holds sends it back
// to the placeholder.
void ProcessingPage::_color_preset_follow()
{
    QComboBox* cb = color_preset_cb;
    if (!cb || cb->currentIndex() <= 0)
        return;
    const Json presets = _color_presets();
    const auto it = presets.find(cb->currentText().toStdString());
    bool same = it != presets.end() && it->is_object();
    if (same) {
        const EntryValues v = entry_values(*it, sliders, palette_cb);
        const bool had = v.ref_pts && !v.ref_pts->empty(), has = ref_pts && !ref_pts->empty();
        same = (!v.custom_rgb || *v.custom_rgb == custom_rgb) && had == has && (!had || *v.ref_pts == *ref_pts) &&
               (v.palette < 0 || palette_cb->currentIndex() == v.palette);
        for (const auto& [s, d] : v.sliders)
            same = same && s->position(d) == s->sl->value();
    }
    if (!same) {
        const QSignalBlocker block(cb);
        cb->setCurrentIndex(0);
    }
}

void ProcessingPage::color_preset_delete()
{
    if (!color_preset_cb)
        return;
    const QString name = color_preset_cb->currentText();
    Json presets = _color_presets();
    const std::string key = name.toStdString();
    if (color_preset_cb->currentIndex() <= 0 || !presets.contains(key))
        return;
    if (w.dialogs->question(&w, QStringLiteral("Eliminar"),
                            QStringLiteral("¿Quieres eliminar el color «") + name + QStringLiteral("»?")) !=
        QMessageBox::Yes)
        return;
    presets.erase(key);
    w.settings.setValue(kSetting, QString::fromStdString(dump_json_ascii(presets)));
    _color_presets_refresh();
}

}  // namespace brennic::mainwindow
