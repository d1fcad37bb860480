#pragma once
// Named starting points for the processing step: slider values in slider
// units and, for most, a false-colour palette. A preset fully defines every
// slider it does not leave alone (corrections, prom_gap, hdr_*).
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brennic::processing {

struct Preset {
    std::string name;
    std::vector<std::pair<std::string, int>> sliders;  // in stored order
    std::optional<std::string> palette;
};

inline const std::vector<Preset> PRESETS = {
    {"Luz blanca · disco detallado",
     {{"sharp_w1", 200}, {"raw_blend", 25}, {"contrast", 15}, {"clarity", 25}, {"texture", 30}},
     "Luz blanca (amarillo)"},
    {"Hα · cromosfera",
     {{"sharp_w1", 150}, {"raw_blend", 25}, {"contrast", 20}, {"clarity", 20}, {"texture", 15}},
     "Hα naranja"},
    {"Hα · dorado",
     {{"sharp_w1", 150}, {"raw_blend", 25}, {"contrast", 20}, {"clarity", 20}, {"texture", 15}},
     "Hα dorado"},
    {"Hα · protuberancias",
     {{"sharp_w1", 120}, {"raw_blend", 30}, {"contrast", 10}, {"prom_boost", 65}, {"prom_detail", 35}},
     "Hα naranja"},
    {"Hα · filamentos",
     {{"sharp_w1", 150}, {"raw_blend", 25}, {"contrast", 15}, {"clarity", 15}, {"fil_boost", 55}, {"fil_detail", 30}},
     "Hα dorado"},
    {"Ca-K · violeta",
     {{"sharp_w1", 200}, {"raw_blend", 25}, {"contrast", 25}, {"clarity", 15}},
     "Ca-K (violeta)"},
    {"Afilado suave (grises)", {{"sharp_w1", 80}, {"raw_blend", 40}}, std::nullopt},
    {"Original (sin ajustes)", {{"sharp_w1", 0}, {"raw_blend", 0}}, std::nullopt},
};

// The preset of that name, or nothing ("Preajustes…" and unknown names).
inline const Preset* find_preset(const std::string& name)
{
    for (const auto& p : PRESETS)
        if (p.name == name)
            return &p;
    return nullptr;
}

}  // namespace brennic::processing
