/*
 * Tests lut_points_from_reference, which turns a picture of a coloured solar disc into palette
 * points. Pixels of the largest bright region are grouped into luminance bins 5 levels wide; a bin
 * gives a point whose position is its luminance over 255 and whose colour is RGB. A black point at
 * 0 comes first, and the brightest colour is repeated at 1. The tests paint discs with known
 * bands, so bins and points can be worked out by hand. Pictures that cannot be used end in a
 * UserError, whose text is compared.
 */
#include "processing/reference_palette.h"

#include "core/errors.h"
#include "processing/palettes.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace brennic::processing {
namespace {

const char* const kNoDisc = "No se ha encontrado el disco solar en la imagen.";
const char* const kFewLevels = "La imagen tiene muy pocos niveles de luminosidad para extraer una paleta.";

// Pixels are BGR, so index 2 is red. The sum stays in float because tests compare positions with
// it almost to the last bit of a double; computed in double it would differ by more than that.
float lum(const cv::Vec3b& bgr) { return 0.299f * bgr[2] + 0.587f * bgr[1] + 0.114f * bgr[0]; }

// A disc of radius R on black whose rows, across the disc, are split into
// bands of the given grey-or-colour values (top to bottom).
cv::Mat striped_disc(const std::vector<cv::Vec3b>& bands, int R = 100)
{
    const int size = 2 * R + 40;
    cv::Mat img(size, size, CV_8UC3, cv::Scalar::all(0));
    const int c = size / 2;
    // The bands share the rows within 0.85 R of the centre; rows beyond take the first or last
    // band. With R 100 the centre is at 120, top at 35 and span 170, so row 100 has t = 0.38 and
    // falls in band 1 of 4. The upper clamp of 0.999999 keeps the index below the number of bands.
    const double top = c - 0.85 * R, span = 1.7 * R;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            if (std::hypot(x - c, y - c) > R)
                continue;
            const double t = std::clamp((y - top) / span, 0.0, 0.999999);
            img.at<cv::Vec3b>(y, x) = bands[static_cast<std::size_t>(t * static_cast<double>(bands.size()))];
        }
    return img;
}

cv::Vec3b grey(int v) { return cv::Vec3b(static_cast<uchar>(v), static_cast<uchar>(v), static_cast<uchar>(v)); }

// Gives an empty text if nothing is thrown, so a picture wrongly accepted fails the comparison.
// Exceptions of other types are not caught and fail the test.
std::string message_of(const cv::Mat& img)
{
    try {
        lut_points_from_reference(img);
    } catch (const UserError& e) {
        return e.what();
    }
    return {};
}

TEST(ReferencePalette, PaintedDisc_GivesPointsNearThePaintingPalette)
{
    // A limb-darkened grey disc coloured through a known LUT.
    const cv::Mat lut = get_lut("Hα naranja");
    const int size = 420, R = 190;
    cv::Mat img(size, size, CV_8UC3, cv::Scalar::all(0));
    std::vector<cv::Vec3b> paint(256);
    for (int g = 0; g < 256; ++g) {
        // Spreads 256 greys over the 1024 LUT rows, rounding to the nearest: grey 100 gives 401.18
        // and so row 401. LUT columns are RGB from 0 to 1, hence the 2 - ch when writing BGR.
        const int j = static_cast<int>(g / 255.0 * 1023 + 0.5);
        for (int ch = 0; ch < 3; ++ch)
            paint[static_cast<std::size_t>(g)][2 - ch] =
                static_cast<uchar>(std::lround(lut.at<float>(j, ch) * 255.0f));
    }
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const double r = std::hypot(x - size / 2, y - size / 2) / R;
            // The grey falls from 250 at the centre towards 80 at the edge; halfway out it is 250
            // - 85 = 165.
            if (r < 1.0)
                img.at<cv::Vec3b>(y, x) = paint[static_cast<std::size_t>(250 - std::lround(170 * r))];
        }
    const cv::Mat before = img.clone();
    const PalettePoints pts = lut_points_from_reference(img);
    EXPECT_EQ(cv::norm(img, before, cv::NORM_INF), 0.0);
    ASSERT_GE(pts.size(), 8u);
    EXPECT_EQ(pts.front(), (PalettePoint{0.0, {0, 0, 0}}));
    EXPECT_EQ(pts.back().pos, 1.0);
    // The first and last points are left out, as they are the added ends at 0 and 1 and not
    // measured colours.
    for (std::size_t i = 1; i + 1 < pts.size(); ++i) {
        EXPECT_GT(pts[i].pos, pts[i - 1].pos + 0.0001);
        // The painted colour whose luminance is nearest the point's position.
        const cv::Vec3b* best = &paint[0];
        for (const cv::Vec3b& p : paint)
            if (std::abs(lum(p) - pts[i].pos * 255) < std::abs(lum(*best) - pts[i].pos * 255))
                best = &p;
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_NEAR(pts[i].rgb[static_cast<std::size_t>(ch)], (*best)[2 - ch], 4) << i << " " << ch;
    }
}

TEST(ReferencePalette, NoDiscAndTooFewLevels_SpanishMessages)
{
    EXPECT_EQ(message_of(cv::Mat(50, 50, CV_8UC3, cv::Scalar::all(30))), kNoDisc);
    // Grey exactly 40 is not above the threshold.
    EXPECT_EQ(message_of(striped_disc({grey(40)})), kNoDisc);
    // One level and two levels are both refused; the next test shows that three are enough.
    EXPECT_EQ(message_of(striped_disc({grey(102)})), kFewLevels);
    EXPECT_EQ(message_of(striped_disc({grey(102), grey(152)})), kFewLevels);
}

TEST(ReferencePalette, ThreeOrFourBins_Unsmoothed)
{
    for (const std::vector<int>& levels : {std::vector<int>{102, 152, 202}, std::vector<int>{62, 102, 152, 202}}) {
        std::vector<cv::Vec3b> bands;
        // Three different channel values make a swap of red and blue visible. The luminance comes
        // to v + 2.56, so 102 gives 104.56 and a position of about 0.41.
        for (int v : levels)
            bands.push_back(cv::Vec3b(static_cast<uchar>(v - 30), static_cast<uchar>(v), static_cast<uchar>(v + 20)));
        const PalettePoints pts = lut_points_from_reference(striped_disc(bands));
        ASSERT_EQ(pts.size(), levels.size() + 2);
        for (std::size_t i = 0; i < levels.size(); ++i) {
            const cv::Vec3b b = bands[i];
            EXPECT_DOUBLE_EQ(pts[i + 1].pos, static_cast<double>(lum(b)) / 255.0);
            EXPECT_EQ(pts[i + 1].rgb, (Rgb{b[2], b[1], b[0]}));
        }
        EXPECT_EQ(pts.back(), (PalettePoint{1.0, pts[levels.size()].rgb}));
    }
}

TEST(ReferencePalette, FiveBins_SmoothedWithOneSidedEnds)
{
    const std::vector<int> v{62, 92, 132, 182, 232};
    std::vector<cv::Vec3b> bands;
    for (int x : v)
        bands.push_back(grey(x));
    const PalettePoints pts = lut_points_from_reference(striped_disc(bands));
    ASSERT_EQ(pts.size(), 7u);
    auto s = [&](int a, int b, int c, int d, int e) {
        return static_cast<int>(std::nearbyint((a + 2.0 * b + 3.0 * c + 2.0 * d + e) / 9.0));
    };
    // The weights are 1, 2, 3, 2, 1 over 9, with the end colours repeated where neighbours are
    // lacking. The first bin gives 688 / 9 = 76.4, so 76; the middle one 1238 / 9 = 137.6, so 138.
    const int expected[5] = {s(v[0], v[0], v[0], v[1], v[2]), s(v[0], v[0], v[1], v[2], v[3]),
                             s(v[0], v[1], v[2], v[3], v[4]), s(v[1], v[2], v[3], v[4], v[4]),
                             s(v[2], v[3], v[4], v[4], v[4])};
    // One-sided ends: (6 c0 + 2 c1 + c2) / 9.
    EXPECT_EQ(expected[0], static_cast<int>(std::nearbyint((6 * 62 + 2 * 92 + 132) / 9.0)));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(pts[static_cast<std::size_t>(i) + 1].rgb, (Rgb{expected[i], expected[i], expected[i]})) << i;
        // Only colours are smoothed; the position stays at the bin's own luminance.
        EXPECT_DOUBLE_EQ(pts[static_cast<std::size_t>(i) + 1].pos, static_cast<double>(lum(grey(v[static_cast<std::size_t>(i)]))) / 255.0);
    }
}

TEST(ReferencePalette, LuminanceAtBinTop_CountsInNextBin)
{
    // A grey whose float luminance is exactly a multiple of the bin width.
    int edge = -1;
    // The three float weights need not add up to exactly 1, so a grey that keeps its value has to
    // be searched for among the multiples of 5.
    for (int v = 100; v < 250; v += 5)
        if (lum(grey(v)) == static_cast<float>(v)) {
            edge = v;
            break;
        }
    ASSERT_GT(edge, 0);
    // Had edge fallen into [edge - 5, edge) it would merge with edge - 2.
    const PalettePoints pts =
        lut_points_from_reference(striped_disc({grey(edge - 40), grey(edge - 2), grey(edge), grey(edge + 30)}));
    // Four bins and two ends. Were edge merged with edge - 2, there would be five points.
    ASSERT_EQ(pts.size(), 6u);
    EXPECT_EQ(pts[3].pos, edge / 255.0);
    EXPECT_EQ(pts[3].rgb, (Rgb{edge, edge, edge}));
}

TEST(ReferencePalette, FourChannels_GiveTheThreeChannelAnswer)
{
    const cv::Mat bgr = striped_disc({cv::Vec3b(20, 90, 140), cv::Vec3b(40, 120, 180), cv::Vec3b(60, 150, 220),
                                      cv::Vec3b(90, 190, 240), cv::Vec3b(150, 230, 250)});
    cv::Mat bgra;
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    cv::Mat alpha(bgr.size(), CV_8U);
    // Random alpha values would change the result if the fourth channel had any influence.
    cv::randu(alpha, 0, 256);
    cv::insertChannel(alpha, bgra, 3);
    EXPECT_EQ(lut_points_from_reference(bgra), lut_points_from_reference(bgr));
}

TEST(ReferencePalette, LargestRegionOnly)
{
    cv::Mat img = striped_disc({grey(102), grey(152), grey(202)});
    // A smaller bright blob of another colour elsewhere is not sampled.
    cv::circle(img, cv::Point(12, 12), 10, cv::Scalar(0, 0, 255), cv::FILLED);
    // The red blob has a luminance of 0.299 * 255 = 76, above the threshold of 40, so sampling it
    // would add a point ahead of 102.
    const PalettePoints pts = lut_points_from_reference(img);
    ASSERT_EQ(pts.size(), 5u);
    EXPECT_EQ(pts[1].rgb, (Rgb{102, 102, 102}));
}

}  // namespace
}  // namespace brennic::processing
