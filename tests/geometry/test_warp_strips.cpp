// The strip-split warps against the single calls: the same pixels,
// bit for bit, for grey and colour, odd sizes, turns, mirrors and crops.
#include "geometry/crop.h"
#include "geometry/orient.h"
#include "geometry/warp_strips.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

namespace {

using namespace brennic::geometry;

// The constant seed gives the same noise on each call, so a mismatch can be reproduced, and noise
// makes even a shift of one pixel visible.
cv::Mat pattern(int h, int w, int channels)
{
    cv::Mat m(h, w, CV_32FC(channels));
    cv::RNG rng(12345);
    rng.fill(m, cv::RNG::UNIFORM, 0.0, 1.0);
    return m;
}

// Size and type are compared first, since cv::compare needs matching arrays. reshape(1) lays the
// channels side by side because countNonZero accepts a single channel only.
bool identical(const cv::Mat& a, const cv::Mat& b)
{
    if (a.size() != b.size() || a.type() != b.type())
        return false;
    cv::Mat diff;
    cv::compare(a.reshape(1), b.reshape(1), diff, cv::CMP_NE);
    return cv::countNonZero(diff) == 0;
}

TEST(WarpStrips, OutputView_SameAsSingleCall)
{
    struct Case {
        int h, w, ch;
        OrientSpec o;
        std::optional<CropSpec> crop;
    };
    CropSpec disc_crop{"disc", 10.0, std::nullopt};
    CropSpec manual{"manual", 15.0, std::array<double, 4>{0.1, 0.23, 0.77, 0.9}};
    const Case cases[] = {
        {301, 437, 3, {false, false, 0, 0.5}, std::nullopt},
        {301, 437, 1, {false, false, 0, -33.3}, std::nullopt},
        {640, 480, 3, {true, false, 1, 0.5}, std::nullopt},
        {257, 1023, 3, {false, true, 3, 179.5}, manual},
        {500, 500, 1, {false, false, 2, -0.5}, disc_crop},
        {999, 1201, 3, {true, true, 0, 12.25}, manual},
    };
    const Disc disc{210.0, 190.0, 120.0};
    for (const Case& c : cases) {
        const cv::Mat img = pattern(c.h, c.w, c.ch);
        const ImageShape shape = shape_of(img);
        const cv::Mat one = output_view(img, shape, c.o, c.crop, disc);
        for (int threads : {1, 3, 8}) {
            // The pattern lies between 0 and 1, so a row that is never delivered keeps its -1 and
            // fails the comparison.
            cv::Mat joined(one.size(), one.type(), cv::Scalar::all(-1));
            const ImageShape got = output_view_rows(img, shape, c.o, c.crop, disc, threads,
                                                    [&](int row0, const cv::Mat& rows) {
                                                        // A block of 50 rows with row0 = 100 fills rows 100
                                                        // to 149. The block must match the target's size and
                                                        // type, or copyTo would allocate a new array for the
                                                        // temporary header and leave joined untouched.
                                                        rows.copyTo(joined.rowRange(row0, row0 + rows.rows));
                                                    });
            EXPECT_EQ(got, shape_of(one));
            EXPECT_TRUE(identical(one, joined)) << "rows " << c.h << "x" << c.w << " angle " << c.o.angle;
        }
    }
}

TEST(WarpStrips, NoAngle_IsTheSingleCall)
{
    const cv::Mat img = pattern(40, 30, 3);
    const OrientSpec o{false, true, 1, 0.0};
    cv::Mat joined;
    // The callback ignores the row number and replaces joined, so the test passes only if the last
    // block delivered is the whole image.
    output_view_rows(img, shape_of(img), o, std::nullopt, std::nullopt, 4,
                     [&](int, const cv::Mat& rows) { joined = rows.clone(); });
    EXPECT_TRUE(identical(output_view(img, shape_of(img), o, std::nullopt, std::nullopt), joined));
}

TEST(WarpStrips, Warp_SameAsSingleCall)
{
    const cv::Mat img = pattern(203, 311, 3);
    // Source pixel (100, 100) lands at (106.5, 90.75), so the cubic interpolation really takes
    // part in the comparison.
    const cv::Matx23d M(0.98, 0.05, 3.5, -0.05, 0.98, -2.25);
    cv::Mat one;
    cv::warpAffine(img, one, M, cv::Size(290, 215), cv::INTER_CUBIC, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    for (int threads : {1, 4})
        EXPECT_TRUE(identical(one, warp_affine_strips(img, M, cv::Size(290, 215), threads))) << threads;
}

}  // namespace
