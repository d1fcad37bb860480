#pragma once
// False-colour palettes and their look-up tables.
//
// A Lut is an n x 3 CV_32F table (columns R, G, B, values 0..1); row j is
// the colour of luminance j / (n - 1). Callers pick row
// trunc(clip(L * (n - 1) + 0.5, 0, n - 1)) and write its R, G, B as the
// B, G, R of the output. Everything here is pure and thread-safe.
#include <opencv2/core.hpp>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace brennic::processing {

using Rgb = std::array<int, 3>;  // R, G, B on 0..255

struct PalettePoint {
    double pos = 0.0;  // 0..1
    Rgb rgb{0, 0, 0};
    bool operator==(const PalettePoint&) const = default;
};

// Starts at 0, ends at 1, positions increasing (as every list made here is).
using PalettePoints = std::vector<PalettePoint>;

struct PaletteSpec {
    enum class Kind { none, points, cv, ref, custom };
    Kind kind = Kind::none;
    PalettePoints points;  // for Kind::points
    int cv_code = 0;       // an OpenCV colormap code, for Kind::cv
};

struct PaletteEntry {
    std::string name;
    PaletteSpec spec;
};

// The fourteen palettes in list order. Their names are stored in presets,
// colour settings and sessions, so they never change. Built during static
// initialisation: do not read it from another static initialiser.
extern const std::vector<PaletteEntry> PALETTES;

inline constexpr std::string_view REF_PALETTE = "Desde imagen de referencia";
inline constexpr std::string_view CUSTOM_PALETTE = "Color personalizado";
inline constexpr Rgb DEFAULT_CUSTOM_RGB{255, 160, 40};

// n rows (n >= 1) interpolated linearly through the points (at least one).
// Points whose positions do not increase (a damaged session or preset) are
// sorted by position first, keeping the order of equal positions.
cv::Mat _lut_from_points(const PalettePoints& points, int n = 1024);

// 256 rows of an OpenCV colour map (cv::COLORMAP_*), in R, G, B.
cv::Mat _lut_from_cv(int code);

// The table of a palette by name; empty for no false colour, for the
// reference palette (built by the caller from its own points) and for a
// name not in the table. custom_rgb only matters for the custom palette.
cv::Mat get_lut(std::string_view name, Rgb custom_rgb = DEFAULT_CUSTOM_RGB);

// The point list of the custom palette for one chosen colour.
PalettePoints custom_palette_points(Rgb custom_rgb);

}  // namespace brennic::processing
