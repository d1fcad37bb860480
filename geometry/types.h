#pragma once
// Value types of the solar geometry. Coordinates are image pixels: x is the
// column, y the row, and the pixel in row r and column c has its centre at
// (c, r) with no half-pixel offset. Shapes are written rows first.
#include "core/json.h"

#include <opencv2/core.hpp>

#include <array>
#include <optional>
#include <string>

namespace brennic::geometry {

// Height and width of an image, rows first.
struct ImageShape {
    int h = 0;
    int w = 0;
    bool operator==(const ImageShape&) const = default;
};

inline ImageShape shape_of(const cv::Mat& m) { return {m.rows, m.cols}; }

// The fitted limb circle: centre column, centre row and radius, in pixels of
// the image it was measured on. "No disc" is std::optional<Disc>{}.
struct Disc {
    double cx = 0.0;
    double cy = 0.0;
    double R = 0.0;
    bool operator==(const Disc&) const = default;
};

// A rectangle (x0, y0, x1, y1) in frame pixels, x1 and y1 excluded: the zone
// drawn on the frame, the padded box of a region stack, or a crop box.
struct RegionRect {
    int x0 = 0;
    int y0 = 0;
    int x1 = 0;
    int y1 = 0;
    int width() const { return x1 - x0; }
    int height() const { return y1 - y0; }
    bool operator==(const RegionRect&) const = default;
};

// Output orientation: mirrors first, then k quarter turns counter-clockwise
// (as displayed, row 0 on top), then a fine rotation of `angle` degrees
// counter-clockwise. The default is the identity.
struct OrientSpec {
    bool fx = false;     // mirror left-right
    bool fy = false;     // mirror up-down
    int k = 0;           // quarter turns; any integer, used modulo 4
    double angle = 0.0;  // degrees; |angle| <= 1e-6 means none
    bool operator==(const OrientSpec&) const = default;
};

// Output crop. mode "none" (or any unknown text) crops nothing, "disc" a
// square around the disc with `margin` percent of R beyond the limb,
// "manual" the rectangle `rect` as fractions (x0, y0, x1, y1) of the
// oriented image's width and height, corners in either order.
struct CropSpec {
    std::string mode = "none";
    double margin = 15.0;
    std::optional<std::array<double, 4>> rect;
    bool operator==(const CropSpec&) const = default;
};

// Stored orientation and crop values (settings, work sessions) are taken
// only in these forms: quarter turns reduced to 0..3 and the fine angle to
// [-180, 180] degrees (the same geometry, and what the angle box shows); a
// margin of 0..CROP_MARGIN_MAX percent; rectangle fractions of 0..1.
inline constexpr double CROP_MARGIN_MAX = 200.0;
int normal_quarter_turns(long long k);
std::optional<double> normal_angle(double degrees);  // none when not finite
bool crop_margin_ok(double margin);
bool crop_fraction_ok(double f);

// JSON forms: a disc is [cx, cy, R], a rectangle [x0, y0, x1, y1]; the specs
// are objects with the keys "fx", "fy", "k", "angle" and "mode", "margin",
// "rect" (null when there is no rectangle). Readers take missing keys as
// their defaults and throw std::invalid_argument on malformed values.
Json to_json(const Disc& d);
Json to_json(const std::optional<Disc>& d);  // null for none
Json to_json(const RegionRect& r);
Json to_json(const OrientSpec& o);
Json to_json(const CropSpec& c);

Disc disc_from_json(const Json& j);
std::optional<Disc> optional_disc_from_json(const Json& j);  // null gives none
RegionRect region_rect_from_json(const Json& j);
OrientSpec orient_spec_from_json(const Json& j);
CropSpec crop_spec_from_json(const Json& j);

}  // namespace brennic::geometry
