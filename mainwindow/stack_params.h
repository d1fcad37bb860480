#pragma once
// Tables of the stacking section: the stacking profiles, the defaults, the
// after-stack choices and the zone limits; and the stack tag that names the
// files of a stack.
#include <QString>

#include <array>
#include <optional>

namespace brennic::mainwindow {

struct ZonePlan;

struct StackPreset {
    const char* name;
    const char* ap;     // text of an entry of the AP-size list
    int shift;          // pixels
    const char* scale;  // text of an entry of the output-scale list
};

// In the order of the profile list.
inline constexpr std::array<StackPreset, 4> STACK_PRESETS = {{
    {"Estándar (recomendado)", "64", 8, "1x"},
    {"Rápido (solo alineación global)", "Solo global (sin APs)", 8, "1x"},
    {"Poco contraste o mucho ruido", "96", 8, "1x"},
    {"Alta resolución (×2)", "64", 8, "2x"},
}};
inline constexpr const char* DEFAULT_STACK_PRESET = "Estándar (recomendado)";
inline constexpr int DEFAULT_REF_K = 20;
inline constexpr bool DEFAULT_DOUBLE_REF = true;

// The after-stack choices; the index is what is stored and acted on.
inline constexpr std::array<const char*, 4> AFTER_STACK = {
    "Pregúntame qué guardar", "Guardar el RAW y el afilado", "Guardar solo el RAW", "No guardar nada"};
inline constexpr int AFTER_ASK = 0;
inline constexpr int AFTER_RAW_AND_SHARP = 1;
inline constexpr int AFTER_RAW = 2;
inline constexpr int AFTER_NOTHING = 3;

inline constexpr std::array<const char*, 6> AP_SIZES = {"Solo global (sin APs)", "32", "48", "64", "96", "128"};
inline constexpr std::array<const char*, 4> OUTPUT_SCALES = {"1x", "1.5x", "2x", "3x"};

// Zone enlargements, least zone side and the bound on the enlarged padded
// box that the stacking passes hold in memory.
inline constexpr std::array<const char*, 4> REGION_SCALES = {"1x", "2x", "3x", "4x"};
inline constexpr int REGION_MIN_ROI = 64;
inline constexpr double REGION_MAX_PIXELS = 60'000'000.0;

const StackPreset* find_stack_preset(const QString& name);

// The number before the trailing "x" of a scale entry ("1.5x" gives 1.5).
double scale_of(const QString& entry);
// 0 for "Solo global (sin APs)", else the entry as a whole number.
int ap_of(const QString& entry);

// "_n<N>_ap<A>[_x<S>]" for a whole-frame run, "_n<N>_ap<A>_zona<X>-<Y>-<W>x<H>_x<Z>"
// for a zone run, then "_ref<K>" when K is not the default and "_dr" with the
// double reference. S and Z are the entries' own text without the "x".
QString stack_tag(int n, int ap, const QString& scale_entry, const ZonePlan* zone, const QString& zone_scale_entry,
                  int ref_k, bool double_ref);

}  // namespace brennic::mainwindow
