#pragma once
// The processing parameters: what the processing page's sliders say, plus
// the window state that the stages read. Every stage reads its keys with its
// own default for a missing one; the slider keys that have no default are
// read with `require`, which throws naming the key.
//
// Stored forms (sessions, presets, snapshots) keep the key names below:
// user keys by their names, internal keys with a leading underscore. The
// prominence layer `_prom` and the coverage `_cover` are never written out
// (the coverage is stored with its stack).
#include "core/json.h"
#include "geometry/types.h"
#include "processing/presets.h"

#include <opencv2/core.hpp>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brennic::processing {

// One slider of the processing page: positions run from lo * scale to
// hi * scale (rounded half to even) and the value is position / scale.
struct ParamSpec {
    std::string_view key;
    double lo;
    double hi;
    double init;
    int scale;
};

// The 35 user keys, in the order of the processing page.
inline constexpr std::array<ParamSpec, 35> PARAM_TABLE = {{
    {"sharp_w1", 0, 1000, 500, 1},
    {"raw_blend", 0, 100, 0, 1},
    {"wden", 0, 100, 0, 1},
    {"exposure", -100, 100, 0, 1},
    {"contrast", -100, 100, 0, 1},
    {"highlights", -100, 100, 0, 1},
    {"shadows", -100, 100, 0, 1},
    {"whites", -100, 100, 0, 1},
    {"blacks", -100, 100, 0, 1},
    {"clarity", -100, 100, 0, 1},
    {"texture", -100, 100, 0, 1},
    {"limb_flat", 0, 100, 0, 1},
    {"prom_boost", 0, 100, 0, 1},
    {"prom_detail", 0, 100, 0, 1},
    {"prom_halo", 0, 100, 0, 1},
    {"prom_gap", 0.0, 3.5, 0.5, 100},
    {"fil_boost", 0, 100, 0, 1},
    {"fil_detail", 0, 100, 0, 1},
    {"prom_gain", 10, 400, 100, 1},
    {"prom_trans", 1, 30, 4, 1},
    {"hdr_amount", 0, 100, 0, 1},
    {"hdr_detail", 0, 100, 0, 1},
    {"hdr_radius", 1.0, 10.0, 3.0, 10},
    {"hdr_bg", 0, 100, 0, 1},
    {"hdr_chroma", 0, 100, 0, 1},
    {"hdr_gamma", 1.00, 2.60, 1.00, 100},
    {"vib", -100, 100, 0, 1},
    {"sat", -100, 100, 0, 1},
    {"gain_r", 0.00, 8.00, 1.00, 100},
    {"gain_g", 0.00, 8.00, 1.00, 100},
    {"gain_b", 0.00, 8.00, 1.00, 100},
    {"illum", 0, 100, 0, 1},
    {"rl_amount", 0, 100, 0, 1},
    {"rl_sigma", 0.5, 4.0, 1.5, 10},
    {"rl_iter", 3, 40, 15, 1},
}};

// The keys of the correction chain, in its order. A preset leaves them as
// they are; the automatic corrections remember them for their undo.
inline constexpr std::array<std::string_view, 8> CORR_KEYS = {
    "illum", "dust", "dust_size", "dust_max", "nlm", "rl_amount", "rl_sigma", "rl_iter"};

// Keys the window's snapshot sets to 0.0 when it has no disc.
inline constexpr std::array<std::string_view, 8> NO_DISC_ZERO_KEYS = {
    "limb_flat", "prom_boost", "prom_detail", "prom_halo", "fil_boost", "fil_detail", "illum", "dust"};

// Correction keys without a slider; readers default them (dust 0, dust_size
// 80, dust_max 5, nlm 0), which leaves their steps off.
inline constexpr std::array<std::string_view, 4> SLIDERLESS_KEYS = {"dust", "dust_size", "dust_max", "nlm"};

// Thresholds above which a step counts as on.
inline constexpr double STEP_ON = 0.5;
inline constexpr double NLM_ON = 0.02;
inline constexpr double AMOUNT_ON = 1e-4;

// Stacks above this many pixels are previewed on a reduced copy.
inline constexpr double PREVIEW_MAX_PIXELS = 12000000.0;

// The slider of a user key, or nothing for any other name.
const ParamSpec* find_param(std::string_view key);

// Position <-> value of a slider; the value is always a float (25.0).
int slider_position(const ParamSpec& spec, double value);
double slider_value(const ParamSpec& spec, int position);
// Positions of the two ends and of the start.
int slider_min(const ParamSpec& spec);
int slider_max(const ParamSpec& spec);
int slider_init(const ParamSpec& spec);

// A key that is read without a default and is absent.
class MissingParam : public std::out_of_range {
public:
    explicit MissingParam(const std::string& key);
    const std::string& key() const { return key_; }

private:
    std::string key_;
};

struct ProcParams {
    // User keys and the slider-less correction keys; an absent name is a
    // missing key (missing and 80.0 are different for `dust_size`).
    std::map<std::string, double, std::less<>> values;

    std::optional<geometry::Disc> disc;          // "_disc", in pixels of the stack
    std::optional<geometry::Disc> disc0;         // "_disc0", before a preview reduction
    std::optional<double> preview;               // "_preview", 0 < f < 1
    std::optional<int> illum_order;              // "_illum_order", 1..3
    bool show_corr = false;                      // "_show_corr"
    std::optional<geometry::OrientSpec> orient;  // "_orient"
    std::optional<geometry::CropSpec> crop;      // "_crop"
    cv::Mat prom;                                // "_prom", shared and only read; empty for none
    // "_cover": where a mosaic's panels lie (8-bit, the stack's size, shared
    // and only read); empty for a stack that covers its whole frame.
    cv::Mat cover;
    bool prom_only = false;                      // "_prom_only"

    bool has(std::string_view key) const { return values.find(key) != values.end(); }
    std::optional<double> get(std::string_view key) const;
    double get_or(std::string_view key, double fallback) const;
    // Throws MissingParam when absent.
    double require(std::string_view key) const;
    void set(std::string_view key, double v) { values.insert_or_assign(std::string(key), v); }

    // Stored forms are compared; the layer by identity of its pixels.
    bool operator==(const ProcParams& o) const;
};

// Every user key at its slider's initial value.
std::map<std::string, double, std::less<>> initial_values();

// True for the keys a preset never changes: CORR_KEYS, prom_gap and hdr_*.
bool preset_keeps(std::string_view key);

// The slider values after choosing a preset: every user key at its initial
// value except the keys the preset keeps, which stay as in `current`, then
// the preset's own values. The palette is the window's: the preset's, or
// the first palette when the preset names none.
std::map<std::string, double, std::less<>> apply_preset(
    const std::map<std::string, double, std::less<>>& current, const Preset& preset);

// JSON object: the values in page order, the slider-less keys, any other
// value keys by name, then the internal keys that are set (the two flags
// always). Readers take integers as floats and null internal keys as none,
// ignore "_prom", "_cover" and unknown internal keys, and throw std::invalid_argument
// for a value key that is not a number.
Json to_json(const ProcParams& p);
ProcParams params_from_json(const Json& j);

}  // namespace brennic::processing
