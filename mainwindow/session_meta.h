#pragma once
// What a work session file restores, read from its metadata and checked as
// a whole before the window changes anything: a value of the wrong type,
// not finite or out of range refuses the file; missing, null or empty
// values take their defaults. Pure: no widget, no window field.
#include "core/json.h"
#include "geometry/types.h"
#include "mainwindow/zone_plan.h"
#include "processing/palettes.h"

#include <opencv2/core.hpp>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brennic::mainwindow {

// Largest coordinate or radius a session may hold, in pixels.
inline constexpr double SESSION_MAX_PX = 1048576.0;

struct SessionRestore {
    std::string stack_tag;
    std::string stem;    // empty: the caller uses the file's name
    std::string source;
    std::optional<std::string> saved;  // none: "?"
    std::vector<std::pair<std::string, double>> sliders;  // in stored order
    std::optional<std::array<int, 3>> custom_rgb;
    std::optional<processing::PalettePoints> ref_pts;
    std::string palette;
    int illum = 1;
    bool show_corr = false;
    bool prom_on = false;
    bool prom_only = false;
    double prom_dx = 0.0;
    double prom_dy = 0.0;
    double prom_scale = 100.0;
    geometry::OrientSpec orient;
    geometry::CropSpec crop;
    std::optional<geometry::Disc> disc_manual;
    std::optional<Json> annotation;  // only an object whose "estat" is an object
    std::optional<ZonePlan> zone;
    int regions = 0;  // entries of the annotation's estat › regions
    bool operator==(const SessionRestore&) const = default;
};

// Throws sources::SessionError (SESSION_DAMAGED) naming the bad value.
SessionRestore parse_session_meta(const Json& meta);

// The stored arrays as the window keeps them: contiguous float32, samples
// that are not finite set to 0; the stack clipped to [0, headroom].
cv::Mat session_stack(const cv::Mat& a, double headroom);
cv::Mat session_layer(const cv::Mat& a);
// A mosaic's stored coverage as the window keeps it (8-bit, 1 where a panel
// lies); throws sources::SessionError when it is not one grey plane of the
// stack's size.
cv::Mat session_cover(const cv::Mat& a, const cv::Size& stack);

// The metadata a session is saved with, from values already taken.
struct SessionSnapshot {
    std::string saved, source, source_info, stem, stack_tag;
    std::optional<ZonePlan> zone;
    std::vector<std::pair<std::string, double>> sliders;
    std::string palette;
    std::array<int, 3> custom_rgb{255, 160, 40};
    std::optional<processing::PalettePoints> ref_pts;
    int illum = 1;
    bool show_corr = false;
    bool prom_on = false, prom_only = false;
    double prom_dx = 0.0, prom_dy = 0.0, prom_scale = 100.0;
    geometry::OrientSpec orient;
    geometry::CropSpec crop;
    std::optional<geometry::Disc> disc_manual;
    Json annotation;  // null when there is none
};
Json session_meta_json(const SessionSnapshot& s);

}  // namespace brennic::mainwindow
