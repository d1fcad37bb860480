/*
 * Turns a palette name into a table of colours indexed by luminance. get_lut finds the name in
 * PALETTES, and the entry's kind decides whether the table is interpolated from colour points,
 * sampled from an OpenCV map or left empty. The custom palette first becomes a point list, then
 * takes the same interpolation path as the built-in lists. Both builders give float rows in R, G,
 * B order.
 */
#include "processing/palettes.h"

#include "core/numeric.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace brennic::processing {

namespace {

PaletteEntry points_entry(std::string name, PalettePoints pts)
{
    return {std::move(name), {PaletteSpec::Kind::points, std::move(pts), 0}};
}

PaletteEntry cv_entry(std::string name, int code)
{
    return {std::move(name), {PaletteSpec::Kind::cv, {}, code}};
}

}  // namespace

// Each point list here runs from position 0 to 1, so every luminance falls between two listed
// colours. The last two names come from the header's constants, so code that compares against
// those constants matches these entries.
const std::vector<PaletteEntry> PALETTES{
    {"Ninguna (escala de grises)", {PaletteSpec::Kind::none, {}, 0}},
    points_entry("Hα naranja",
                 {{0, {0, 0, 0}}, {0.25, {70, 8, 0}}, {0.5, {190, 60, 5}}, {0.8, {255, 150, 40}},
                  {1, {255, 235, 190}}}),
    points_entry("Hα rojo",
                 {{0, {0, 0, 0}}, {0.3, {100, 0, 0}}, {0.65, {225, 35, 10}}, {0.9, {255, 140, 70}},
                  {1, {255, 215, 180}}}),
    points_entry("Hα dorado",
                 {{0, {0, 0, 0}},
                  {0.31, {120, 75, 0}},
                  {0.43, {165, 103, 0}},
                  {0.52, {187, 131, 0}},
                  {0.57, {199, 144, 2}},
                  {0.61, {210, 155, 6}},
                  {0.64, {218, 163, 12}},
                  {0.67, {225, 171, 20}},
                  {0.75, {245, 191, 46}},
                  {1, {255, 255, 168}}}),
    points_entry("Luz blanca (amarillo)",
                 {{0, {0, 0, 0}}, {0.4, {120, 50, 0}}, {0.75, {250, 160, 30}}, {1, {255, 245, 205}}}),
    points_entry("Ca-K (violeta)",
                 {{0, {0, 0, 0}}, {0.4, {40, 10, 110}}, {0.75, {120, 95, 235}}, {1, {238, 232, 255}}}),
    points_entry("Azul",
                 {{0, {0, 0, 0}}, {0.5, {10, 60, 160}}, {0.85, {90, 170, 255}}, {1, {225, 240, 255}}}),
    points_entry("Verde",
                 {{0, {0, 0, 0}}, {0.5, {10, 100, 30}}, {0.85, {110, 235, 130}}, {1, {215, 255, 220}}}),
    cv_entry("Inferno", cv::COLORMAP_INFERNO),
    cv_entry("Magma", cv::COLORMAP_MAGMA),
    cv_entry("Hot", cv::COLORMAP_HOT),
    cv_entry("Bone", cv::COLORMAP_BONE),
    {std::string(REF_PALETTE), {PaletteSpec::Kind::ref, {}, 0}},
    {std::string(CUSTOM_PALETTE), {PaletteSpec::Kind::custom, {}, 0}},
};

// Sorts a copy, splits it into one position list and three channel lists, then interpolates each
// channel on its own. With n = 5, "Azul" has row 1 at x = 0.25, halfway from black to {10, 60,
// 160}, which gives {5, 30, 80} / 255.
cv::Mat _lut_from_points(const PalettePoints& points, int n)
{
    if (points.empty())
        throw std::invalid_argument("_lut_from_points: empty point list");
    if (n < 1)
        throw std::invalid_argument("_lut_from_points: no rows");
    PalettePoints sorted = points;
    // Interpolation needs ascending positions. A stable sort keeps two colours at one position in
    // their listed order, so the result does not depend on the sort's internals.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const PalettePoint& a, const PalettePoint& b) { return a.pos < b.pos; });
    const std::size_t k = sorted.size();
    std::vector<double> pos(k);
    std::array<std::vector<double>, 3> cols;
    for (auto& c : cols)
        c.resize(k);
    for (std::size_t i = 0; i < k; ++i) {
        pos[i] = sorted[i].pos;
        // The colours are float32 first, then interpolated in double.
        for (int ch = 0; ch < 3; ++ch)
            cols[static_cast<std::size_t>(ch)][i] =
                static_cast<float>(sorted[i].rgb[static_cast<std::size_t>(ch)]) / 255.0f;
    }
    // Both ends are included, so the first row is luminance 0 and the last is 1; with 1024 rows
    // the step is 1/1023.
    const std::vector<double> x = num::linspace(0.0, 1.0, n);
    cv::Mat lut(n, 3, CV_32F);
    for (int j = 0; j < n; ++j) {
        float* row = lut.ptr<float>(j);
        for (int ch = 0; ch < 3; ++ch)
            row[ch] = static_cast<float>(num::interp(x[static_cast<std::size_t>(j)], pos,
                                                     cols[static_cast<std::size_t>(ch)]));
    }
    return lut;
}

cv::Mat _lut_from_cv(int code)
{
    // The ramp holds each grey level once, so column i of the mapped image is the map's colour for
    // level i.
    cv::Mat ramp(1, 256, CV_8U);
    for (int i = 0; i < 256; ++i)
        ramp.at<uchar>(0, i) = static_cast<uchar>(i);
    cv::Mat bgr;
    cv::applyColorMap(ramp, bgr, code);
    cv::Mat lut(256, 3, CV_32F);
    for (int i = 0; i < 256; ++i) {
        // OpenCV delivers B, G, R; reading p[2 - ch] reverses it to R, G, B. process_image swaps
        // the columns again when it writes pixels, so changing the order here alone would exchange
        // red and blue.
        const cv::Vec3b p = bgr.at<cv::Vec3b>(0, i);
        float* row = lut.ptr<float>(i);
        for (int ch = 0; ch < 3; ++ch)
            row[ch] = static_cast<float>(p[2 - ch]) / 255.0f;
    }
    return lut;
}

// The chosen colour sits at 0.7, and the top end is that colour moved 70 % of the way to white,
// with the fraction cut off. For {255, 160, 40}, green is 160 + 95 * 0.7 = 226.5, stored as 226,
// and the end colour is {255, 226, 190}.
PalettePoints custom_palette_points(Rgb c)
{
    Rgb pale{};
    for (std::size_t i = 0; i < 3; ++i)
        pale[i] = static_cast<int>(std::trunc(c[i] + (255 - c[i]) * 0.7));
    return {{0.0, {0, 0, 0}}, {0.7, c}, {1.0, pale}};
}

cv::Mat get_lut(std::string_view name, Rgb custom_rgb)
{
    const auto it = std::find_if(PALETTES.begin(), PALETTES.end(),
                                 [&](const PaletteEntry& e) { return e.name == name; });
    // An unknown name is not an error: it gives the same empty table as the no-colour entry, which
    // process_image takes as no palette.
    if (it == PALETTES.end())
        return {};
    switch (it->spec.kind) {
    case PaletteSpec::Kind::none:
    case PaletteSpec::Kind::ref:
        return {};
    case PaletteSpec::Kind::custom:
        return _lut_from_points(custom_palette_points(custom_rgb));
    case PaletteSpec::Kind::cv:
        return _lut_from_cv(it->spec.cv_code);
    // The other kinds return inside the switch; this one leaves it for the shared return below,
    // with the default 1024 rows.
    case PaletteSpec::Kind::points:
        break;
    }
    return _lut_from_points(it->spec.points);
}

}  // namespace brennic::processing
