/*
 * Pins the palette list and the lookup tables made from it, so that a changed name, colour stop or
 * rounding rule fails an exact comparison. A palette name goes through get_lut, which gives either
 * an empty matrix or a float table with one R, G, B row per level, scaled to 0..1. Other tests
 * call _lut_from_points directly with short lists and few rows, where the expected value of a row
 * can be worked out by hand. The tests share no changing state and can run in any order.
 */
#include "processing/palettes.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brennic::processing {
namespace {

// Needs a CV_32F table with three columns and a row j inside it; at does not check this in a
// release build.
cv::Vec3f row(const cv::Mat& lut, int j)
{
    return {lut.at<float>(j, 0), lut.at<float>(j, 1), lut.at<float>(j, 2)};
}

cv::Vec3f rgb01(float r, float g, float b) { return {r / 255.0f, g / 255.0f, b / 255.0f}; }

TEST(Palettes, NamesInListOrder)
{
    const std::vector<std::string> expected{
        "Ninguna (escala de grises)", "Hα naranja", "Hα rojo", "Hα dorado", "Luz blanca (amarillo)",
        "Ca-K (violeta)", "Azul", "Verde", "Inferno", "Magma", "Hot", "Bone",
        "Desde imagen de referencia", "Color personalizado"};
    // Stops here on a length mismatch, because the loop indexes both lists with the same i.
    ASSERT_EQ(PALETTES.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(PALETTES[i].name, expected[i]) << i;
    // Stored names are compared byte for byte: alpha is U+03B1 in UTF-8.
    EXPECT_EQ(PALETTES[1].name.substr(0, 3), std::string("H\xCE\xB1"));
    EXPECT_EQ(std::string(REF_PALETTE), "Desde imagen de referencia");
    EXPECT_EQ(PALETTES[12].name, REF_PALETTE);
    EXPECT_EQ(PALETTES[13].name, CUSTOM_PALETTE);
}

// A strict increase leaves no zero-width segment to interpolate over, and ends at exactly 0 and 1
// leave no level outside the points.
TEST(Palettes, EveryPointListRunsFromZeroToOneIncreasing)
{
    for (const PaletteEntry& e : PALETTES) {
        if (e.spec.kind != PaletteSpec::Kind::points)
            continue;
        ASSERT_GE(e.spec.points.size(), 2u) << e.name;
        EXPECT_EQ(e.spec.points.front().pos, 0.0) << e.name;
        EXPECT_EQ(e.spec.points.back().pos, 1.0) << e.name;
        for (std::size_t i = 1; i < e.spec.points.size(); ++i)
            EXPECT_LT(e.spec.points[i - 1].pos, e.spec.points[i].pos) << e.name;
    }
}

// Unknown names are not an error: the plain letter a in the last name makes it differ from the
// listed one, and the result is an empty table.
TEST(GetLut, NoFalseColourNames_GiveNone)
{
    EXPECT_TRUE(get_lut("Ninguna (escala de grises)").empty());
    EXPECT_TRUE(get_lut(REF_PALETTE).empty());
    EXPECT_TRUE(get_lut("Ha naranja").empty());
}

// Row j stands for the level j / 1023. The stretch from 0.25 to 0.5 covers 255.75 to 511.5 in
// rows, so rows 256 to 511 are compared, which is the 256 counted at the end.
TEST(GetLut, HalphaOrange_EndsAndLinearStretch)
{
    const cv::Mat lut = get_lut("Hα naranja");
    ASSERT_EQ(lut.rows, 1024);
    ASSERT_EQ(lut.cols, 3);
    ASSERT_EQ(lut.type(), CV_32F);
    EXPECT_EQ(row(lut, 0), cv::Vec3f(0, 0, 0));
    EXPECT_EQ(row(lut, 1023), rgb01(255, 235, 190));
    const cv::Vec3f a = rgb01(70, 8, 0), b = rgb01(190, 60, 5);
    int checked = 0;
    for (int j = 0; j < 1024; ++j) {
        const double x = j / 1023.0;
        if (x < 0.25 || x > 0.5)
            continue;
        const double t = (x - 0.25) / 0.25;
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_NEAR(lut.at<float>(j, ch), a[ch] + (b[ch] - a[ch]) * t, 1e-6) << j;
        ++checked;
    }
    EXPECT_EQ(checked, 256);
}

// The pale end lies 70 % of the way to white and drops the fraction: 160 + 0.7 * 95 = 226.5 gives
// 226, and 0 + 0.7 * 255 = 178.5 gives 178. Rounding to nearest would fail here.
TEST(GetLut, CustomColour_PaleEndTruncated)
{
    struct Case {
        Rgb colour;
        Rgb pale;
    };
    const Case cases[] = {
        {{255, 160, 40}, {255, 226, 190}},
        {{0, 0, 0}, {178, 178, 178}},
        {{255, 255, 255}, {255, 255, 255}},
    };
    for (const Case& c : cases) {
        const PalettePoints pts = custom_palette_points(c.colour);
        ASSERT_EQ(pts.size(), 3u);
        EXPECT_EQ(pts[1], (PalettePoint{0.7, c.colour}));
        EXPECT_EQ(pts[2], (PalettePoint{1.0, c.pale}));
        const cv::Mat lut = get_lut(CUSTOM_PALETTE, c.colour);
        ASSERT_EQ(lut.rows, 1024);
        EXPECT_EQ(row(lut, 1023), rgb01(c.pale[0], c.pale[1], c.pale[2]));
        EXPECT_EQ(row(lut, 0), cv::Vec3f(0, 0, 0));
    }
    // The default colour is the default argument.
    EXPECT_EQ(cv::norm(get_lut(CUSTOM_PALETTE), get_lut(CUSTOM_PALETTE, {255, 160, 40}), cv::NORM_INF), 0.0);
}

TEST(GetLut, Inferno_IsOpenCvMapInRgb)
{
    const cv::Mat lut = get_lut("Inferno");
    ASSERT_EQ(lut.rows, 256);
    cv::Mat ramp(1, 256, CV_8U);
    for (int i = 0; i < 256; ++i)
        ramp.at<uchar>(0, i) = static_cast<uchar>(i);
    cv::Mat bgr;
    cv::applyColorMap(ramp, bgr, cv::COLORMAP_INFERNO);
    for (int i = 0; i < 256; ++i) {
        const cv::Vec3b p = bgr.at<cv::Vec3b>(0, i);
        // applyColorMap writes B, G, R, so the channels are read backwards to compare with the R,
        // G, B table.
        EXPECT_EQ(row(lut, i), rgb01(p[2], p[1], p[0])) << i;
    }
}

// Eleven rows put row j at j / 10, so the points fall on rows 2 and 9. Rows 0 and 10 lie outside
// them and repeat the nearest end colour instead of extrapolating.
TEST(LutFromPoints, InnerRangeHoldsEndColours)
{
    const PalettePoints pts{{0.2, {100, 0, 0}}, {0.9, {0, 0, 200}}};
    const cv::Mat lut = _lut_from_points(pts, 11);
    EXPECT_EQ(row(lut, 0), rgb01(100, 0, 0));
    EXPECT_EQ(row(lut, 2), rgb01(100, 0, 0));
    EXPECT_EQ(row(lut, 9), rgb01(0, 0, 200));
    EXPECT_EQ(row(lut, 10), rgb01(0, 0, 200));
}

TEST(LutFromPoints, TwoRowsAndOnePoint)
{
    const cv::Mat two = _lut_from_points(PALETTES[1].spec.points, 2);
    ASSERT_EQ(two.rows, 2);
    EXPECT_EQ(row(two, 0), cv::Vec3f(0, 0, 0));
    EXPECT_EQ(row(two, 1), rgb01(255, 235, 190));
    // A single point has no segment to interpolate, so its colour fills the whole table.
    const cv::Mat one = _lut_from_points({{0.4, {10, 20, 30}}}, 5);
    for (int j = 0; j < 5; ++j)
        EXPECT_EQ(row(one, j), rgb01(10, 20, 30));
}

TEST(LutFromPoints, UnsortedPoints_GiveTheSortedTable)
{
    const PalettePoints sorted = PALETTES[3].spec.points;
    PalettePoints shuffled{sorted[5], sorted[0], sorted[9], sorted[2], sorted[1],
                           sorted[7], sorted[3], sorted[8], sorted[4], sorted[6]};
    EXPECT_EQ(cv::norm(_lut_from_points(shuffled), _lut_from_points(sorted), cv::NORM_INF), 0.0);
    // Repeated positions keep their given order and read nothing outside the list.
    const PalettePoints dup{{1.0, {255, 255, 255}}, {0.5, {0, 255, 0}}, {0.5, {255, 0, 0}}, {0.0, {0, 0, 0}}};
    const cv::Mat lut = _lut_from_points(dup, 3);
    // Row 1 of 3 is the level 0.5, where green and red share a position. Red is given later and
    // wins, which needs a stable sort.
    EXPECT_EQ(row(lut, 1), rgb01(255, 0, 0));
    EXPECT_EQ(row(lut, 2), rgb01(255, 255, 255));
}

}  // namespace
}  // namespace brennic::processing
