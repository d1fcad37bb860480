/*
 * Converts processing parameters between slider positions, values and JSON, and works out what a
 * preset changes. PARAM_TABLE drives most of it: starting values, the preset reset and the order
 * of writing all walk that table. Values live in a map where an absent key differs from a stored
 * zero, and the accessors differ in how they treat absence. Reading JSON splits keys on a leading
 * underscore: plain names go to the map, underscored ones to typed fields.
 */
#include "processing/params.h"

#include "core/numeric.h"

#include <algorithm>
#include <cmath>

namespace brennic::processing {

// The pointer refers to the constant table itself, so it stays valid for the whole run.
// Slider-less keys such as "dust" give null.
const ParamSpec* find_param(std::string_view key)
{
    for (const auto& s : PARAM_TABLE)
        if (s.key == key)
            return &s;
    return nullptr;
}

// Ties go to the even position: at scale 1, 12.5 gives 12 and 13.5 gives 14. The result is not
// limited to the slider's ends.
int slider_position(const ParamSpec& spec, double value)
{
    return static_cast<int>(num::round_half_even(value * spec.scale));
}

double slider_value(const ParamSpec& spec, int position)
{
    return static_cast<double>(position) / spec.scale;
}

// The ends and the start use the same rounding as any other value; prom_gap runs from 0 to 350 and
// starts at 50.
int slider_min(const ParamSpec& spec) { return slider_position(spec, spec.lo); }
int slider_max(const ParamSpec& spec) { return slider_position(spec, spec.hi); }
int slider_init(const ParamSpec& spec) { return slider_position(spec, spec.init); }

MissingParam::MissingParam(const std::string& key)
    : std::out_of_range("falta el parámetro de procesado \"" + key + "\""), key_(key)
{
}

std::optional<double> ProcParams::get(std::string_view key) const
{
    if (auto it = values.find(key); it != values.end())
        return it->second;
    return std::nullopt;
}

double ProcParams::get_or(std::string_view key, double fallback) const
{
    return get(key).value_or(fallback);
}

double ProcParams::require(std::string_view key) const
{
    if (auto v = get(key))
        return *v;
    throw MissingParam(std::string(key));
}

// Compares every field, so a new one must be added here to count. Two cv::Mat headers sharing
// pixels are equal, while a clone with the same content is not; this avoids scanning whole images.
bool ProcParams::operator==(const ProcParams& o) const
{
    return values == o.values && disc == o.disc && disc0 == o.disc0 && preview == o.preview
           && illum_order == o.illum_order && show_corr == o.show_corr && orient == o.orient
           && crop == o.crop && prom.data == o.prom.data && cover.data == o.cover.data
           && prom_only == o.prom_only;
}

// Each value passes through its slider position, so it is exactly what the slider would report:
// rl_sigma 1.5 becomes position 15, then 1.5 again.
std::map<std::string, double, std::less<>> initial_values()
{
    std::map<std::string, double, std::less<>> v;
    for (const auto& s : PARAM_TABLE)
        v.emplace(std::string(s.key), slider_value(s, slider_init(s)));
    return v;
}

bool preset_keeps(std::string_view key)
{
    return std::find(CORR_KEYS.begin(), CORR_KEYS.end(), key) != CORR_KEYS.end() || key == "prom_gap"
           || key.starts_with("hdr_");
}

std::map<std::string, double, std::less<>> apply_preset(
    const std::map<std::string, double, std::less<>>& current, const Preset& preset)
{
    // Starting from a copy carries over the kept keys and those outside the table, such as
    // "dust_size". The preset's values go in last, so they replace the initial values just set.
    auto out = current;
    for (const auto& s : PARAM_TABLE)
        if (!preset_keeps(s.key))
            out.insert_or_assign(std::string(s.key), slider_value(s, slider_init(s)));
    for (const auto& [key, v] : preset.sliders)
        out.insert_or_assign(key, static_cast<double>(v));
    return out;
}

namespace {

double number(const Json& v, const std::string& key)
{
    if (!v.is_number())
        throw std::invalid_argument("parámetro \"" + key + "\" no numérico");
    return v.get<double>();
}

}  // namespace

Json to_json(const ProcParams& p)
{
    Json j = Json::object();
    for (const auto& s : PARAM_TABLE)
        if (auto v = p.get(s.key))
            j[std::string(s.key)] = *v;
    for (const auto k : SLIDERLESS_KEYS)
        if (auto v = p.get(k))
            j[std::string(k)] = *v;
    // Adds only the names the two passes above did not write.
    for (const auto& [k, v] : p.values)
        if (!j.contains(k))
            j[k] = v;
    // An unset optional leaves its key out, and reading the object back leaves the field unset
    // again.
    if (p.disc)
        j["_disc"] = geometry::to_json(*p.disc);
    if (p.disc0)
        j["_disc0"] = geometry::to_json(*p.disc0);
    if (p.preview)
        j["_preview"] = *p.preview;
    if (p.illum_order)
        j["_illum_order"] = *p.illum_order;
    j["_show_corr"] = p.show_corr;
    if (p.orient)
        j["_orient"] = geometry::to_json(*p.orient);
    if (p.crop)
        j["_crop"] = geometry::to_json(*p.crop);
    j["_prom_only"] = p.prom_only;
    return j;
}

ProcParams params_from_json(const Json& j)
{
    if (!j.is_object())
        throw std::invalid_argument("los parámetros de procesado no son un objeto");
    ProcParams p;
    for (const auto& [key, v] : j.items()) {
        // Value keys are handled before the null test, so a null there throws, while a null
        // internal key just leaves its field at the default.
        if (key.empty() || key[0] != '_') {
            p.values.insert_or_assign(key, number(v, key));
            continue;
        }
        if (v.is_null())
            continue;
        // The order is cut to a whole number, so 2.7 reads as 2. The two flags accept a boolean or
        // a number, any nonzero number meaning true.
        if (key == "_disc")
            p.disc = geometry::disc_from_json(v);
        else if (key == "_disc0")
            p.disc0 = geometry::disc_from_json(v);
        else if (key == "_preview")
            p.preview = number(v, key);
        else if (key == "_illum_order")
            p.illum_order = static_cast<int>(std::trunc(number(v, key)));
        else if (key == "_show_corr")
            p.show_corr = v.is_boolean() ? v.get<bool>() : number(v, key) != 0.0;
        else if (key == "_orient")
            p.orient = geometry::orient_spec_from_json(v);
        else if (key == "_crop")
            p.crop = geometry::crop_spec_from_json(v);
        else if (key == "_prom_only")
            p.prom_only = v.is_boolean() ? v.get<bool>() : number(v, key) != 0.0;
    }
    return p;
}

}  // namespace brennic::processing
