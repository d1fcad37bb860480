/*
 * Checks that pixels, points, shapes and discs all follow the same path from a stacked image to
 * its output view. Orientation comes first, as mirrors, then quarter turns, then a fine angle; the
 * crop is then taken in the oriented frame. Pixels and coordinates are mapped by separate
 * functions, so the tests move a traceable pixel through one and its position through the other
 * and compare. Shapes are given as height then width, points as x then y, and crop boxes as left,
 * top, right, bottom.
 */
#include "geometry/crop.h"
#include "geometry/orient.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace brennic::geometry;

namespace {

// Every pixel distinct, so a moved pixel can be traced.
cv::Mat ramp(int h, int w, int channels = 1)
{
    cv::Mat m(h, w, CV_32FC(channels));
    for (int y = 0; y < h; ++y) {
        float* row = m.ptr<float>(y);
        // Values stay distinct while a row has at most 1000 entries; the widest here has 151 * 3 =
        // 453. They are also small enough for a float to hold exactly.
        for (int x = 0; x < w * channels; ++x)
            row[x] = static_cast<float>(y * 1000 + x);
    }
    return m;
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b)
{
    // Size and type are compared first because cv::norm raises an error on arrays that do not
    // match.
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

}  // namespace

TEST(ApplyOrient, NoSpec_ReturnsInputItself)
{
    const cv::Mat img = ramp(3, 5);
    // The same data pointer shows that no copy was made.
    EXPECT_EQ(apply_orient(img, std::nullopt).data, img.data);
    EXPECT_EQ(orient_shape({3, 5}, std::nullopt), (ImageShape{3, 5}));
    EXPECT_EQ(orient_point(1, 2, {3, 5}, std::nullopt), cv::Point2d(1, 2));
    EXPECT_EQ(oriented_disc(Disc{1.5, 2, 9}, {3, 5}, std::nullopt), (Disc{1.5, 2, 9}));
    EXPECT_EQ(oriented_disc(std::nullopt, {3, 5}, OrientSpec{true, true, 1, 3.0}), std::nullopt);
}

TEST(ApplyOrient, ResetValue_LeavesPixelsUnchanged)
{
    const cv::Mat img = ramp(4, 6, 3);
    EXPECT_TRUE(same_pixels(apply_orient(img, OrientSpec{}), img));
    EXPECT_EQ(orient_point(2.25, 1.5, {4, 6}, OrientSpec{}), cv::Point2d(2.25, 1.5));
}

TEST(ApplyOrient, MirrorsAndTurns_AgreeWithPointMapping)
{
    const OrientSpec specs[] = {
        {true, false, 0, 0}, {false, true, 0, 0}, {false, false, 1, 0}, {false, false, 2, 0},
        {false, false, 3, 0}, {false, false, -1, 0}, {false, false, 5, 0}, {true, true, 1, 0},
        {true, false, 3, 0}, {false, true, -2, 0},
    };
    // Unequal sides, so that swapping height and width cannot go unnoticed.
    const int H = 3, W = 5;
    const cv::Mat img = ramp(H, W);
    for (const auto& o : specs) {
        const cv::Mat out = apply_orient(img, o);
        const ImageShape sh = orient_shape({H, W}, o);
        ASSERT_EQ(shape_of(out), sh) << "k=" << o.k;
        EXPECT_TRUE(out.isContinuous());
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                // One turn sends (x, y) to (y, W - 1 - x), so (4, 0) goes to (0, 0). Without a
                // fine angle the results are whole numbers and the casts lose nothing.
                const cv::Point2d p = orient_point(x, y, {H, W}, o);
                EXPECT_EQ(out.at<float>(static_cast<int>(p.y), static_cast<int>(p.x)), img.at<float>(y, x))
                    << "fx=" << o.fx << " fy=" << o.fy << " k=" << o.k << " at " << x << "," << y;
            }
    }
}

TEST(ApplyOrient, QuarterTurnCounts_ReduceModuloFour)
{
    const cv::Mat img = ramp(3, 5);
    EXPECT_TRUE(same_pixels(apply_orient(img, OrientSpec{false, false, 4, 0}), img));
    EXPECT_TRUE(same_pixels(apply_orient(img, OrientSpec{false, false, 5, 0}),
                            apply_orient(img, OrientSpec{false, false, 1, 0})));
    // The C++ remainder of -1 by 4 is -1, not 3, so negative counts need their own care.
    EXPECT_TRUE(same_pixels(apply_orient(img, OrientSpec{false, false, -1, 0}),
                            apply_orient(img, OrientSpec{false, false, 3, 0})));
    EXPECT_EQ(orient_shape({3, 5}, OrientSpec{false, false, -1, 0}), (ImageShape{5, 3}));
    // One counter-clockwise turn: the top-right pixel becomes the top-left.
    const cv::Mat one = apply_orient(img, OrientSpec{false, false, 1, 0});
    EXPECT_EQ(one.at<float>(0, 0), img.at<float>(0, 4));
    EXPECT_EQ(one.at<float>(4, 0), img.at<float>(0, 0));
}

TEST(ApplyOrient, FlipThenTurn_Transposes)
{
    const cv::Mat img = ramp(3, 5);
    // The order matters. The flip takes (x, y) to (4 - x, y) and the turn then gives (y, x): (1,
    // 2) goes by (3, 2) to (2, 1). Turning first would mirror across the other diagonal.
    const OrientSpec o{true, false, 1, 0};
    cv::Mat t;
    cv::transpose(img, t);
    EXPECT_TRUE(same_pixels(apply_orient(img, o), t));
    EXPECT_EQ(orient_point(1, 2, {3, 5}, o), cv::Point2d(2, 1));
}

TEST(ApplyOrient, FlipYTwoTurns_EqualsFlipX)
{
    const cv::Mat img = ramp(4, 7, 3);
    const OrientSpec a{false, true, 2, 0}, b{true, false, 0, 0};
    EXPECT_TRUE(same_pixels(apply_orient(img, a), apply_orient(img, b)));
    // Both give (4.5, 2): the flip in y leads to (1.5, 1), and the half turn to (6 - 1.5, 3 - 1).
    EXPECT_EQ(orient_point(1.5, 2.0, {4, 7}, a), orient_point(1.5, 2.0, {4, 7}, b));
}

TEST(ApplyOrient, FineAngle_TurnsAboutHalfSize)
{
    // The fine angle turns about (W/2, H/2), here (2, 2), so (0, 0) lands on (0, 4). A quarter
    // turn works on the pixel grid, about (1.5, 1.5), and gives (0, 3). The two are therefore not
    // interchangeable, even at 90 degrees.
    const OrientSpec fine{false, false, 0, 90.0};
    const cv::Point2d p = orient_point(0, 0, {4, 4}, fine);
    EXPECT_NEAR(p.x, 0.0, 1e-12);
    EXPECT_NEAR(p.y, 4.0, 1e-12);
    EXPECT_EQ(orient_point(0, 0, {4, 4}, OrientSpec{false, false, 1, 0}), cv::Point2d(0, 3));
    // The half-size point of the turned image is fixed: the 5 x 7 image turns
    // to 7 x 5, whose half-size point (2.5, 3.5) comes from (2.5, 2.5).
    for (double a : {13.0, -77.5, 180.0}) {
        // The quarter turn first gives (2.5, 6 - 2.5) = (2.5, 3.5), which is the pivot of the fine
        // angle, so any angle leaves it there.
        const auto q = orient_point(2.5, 2.5, {5, 7}, OrientSpec{false, false, 1, a});
        EXPECT_NEAR(q.x, 2.5, 1e-9);
        EXPECT_NEAR(q.y, 3.5, 1e-9);
    }
    // A fine angle keeps the frame size; the corners that turn out of it are lost.
    EXPECT_EQ(orient_shape({5, 7}, OrientSpec{false, false, 0, 45.0}), (ImageShape{5, 7}));
}

TEST(ApplyOrient, AngleThreshold_OneMicroDegree)
{
    EXPECT_EQ(orient_point(0, 0, {10, 10}, OrientSpec{false, false, 0, 1e-6}), cv::Point2d(0, 0));
    // The shift is only about 2.5e-7 px, so the exact comparison is needed to see it. The negative
    // sign shows that the limit applies to the size of the angle.
    EXPECT_NE(orient_point(0, 0, {10, 10}, OrientSpec{false, false, 0, -2e-6}), cv::Point2d(0, 0));
    const cv::Mat img = ramp(6, 6);
    EXPECT_TRUE(same_pixels(apply_orient(img, OrientSpec{false, false, 0, 1e-6}), img));
}

TEST(ApplyOrient, HalfTurnFineAngle_MovesPixelsLikePoints)
{
    // 180 degrees about (W/2, H/2) sends pixel centres to pixel centres.
    const cv::Mat img = ramp(7, 5);
    const OrientSpec o{false, false, 0, 180.0};
    const cv::Mat out = apply_orient(img, o);
    // The mapping is (x, y) to (5 - x, 7 - y), which sends column 0 to 5 and row 0 to 7, just
    // outside the image, so both loops start at 1.
    for (int y = 1; y < 7; ++y)
        for (int x = 1; x < 5; ++x) {
            const auto p = orient_point(x, y, {7, 5}, o);
            // Rounded rather than cut off, since a coordinate such as 2.9999999 would otherwise
            // pick the neighbouring pixel.
            EXPECT_NEAR(out.at<float>(static_cast<int>(std::lround(p.y)), static_cast<int>(std::lround(p.x))),
                        img.at<float>(y, x), 1e-2);
        }
}

TEST(ApplyOrient, ColourRotation_BlackCornersInEveryChannel)
{
    cv::Mat img(40, 60, CV_32FC3, cv::Scalar(0.5, 0.6, 0.7));
    const cv::Mat out = apply_orient(img, OrientSpec{false, false, 0, 30.0});
    ASSERT_EQ(out.type(), CV_32FC3);
    // At 30 degrees this corner draws on a place outside the source, in whichever direction the
    // image turns.
    const cv::Vec3f corner = out.at<cv::Vec3f>(0, 0);
    EXPECT_EQ(corner, cv::Vec3f(0, 0, 0));
    const cv::Vec3f mid = out.at<cv::Vec3f>(20, 30);
    EXPECT_NEAR(mid[0], 0.5f, 1e-5);
    EXPECT_NEAR(mid[2], 0.7f, 1e-5);
}

TEST(CropBox, Table_DiscAndManual)
{
    struct Case {
        const char* what;
        ImageShape shape;
        std::optional<CropSpec> crop;
        std::optional<Disc> disc;
        std::optional<RegionRect> want;
    };
    using R4 = std::array<double, 4>;
    // A disc box has a half side of R plus the margin in percent, but at least 8: for R = 5 and 15
    // %, 5.75 is raised to 8 and gives 42 to 58. It may reach past the image, whereas a manual box
    // is clipped to it. Manual corners are fractions of width and height in either order: 0.9 and
    // 0.1 of 1000 give 100 to 900. A manual side under 8 px gives no box.
    const Case cases[] = {
        {"none", {500, 1000}, std::nullopt, Disc{250, 250, 100}, std::nullopt},
        {"mode none", {500, 1000}, CropSpec{}, Disc{250, 250, 100}, std::nullopt},
        {"unknown mode", {500, 1000}, CropSpec{"square", 15, std::nullopt}, Disc{250, 250, 100}, std::nullopt},
        {"disc ties to even", {1000, 1000}, CropSpec{"disc", 0, std::nullopt}, Disc{250.5, 300.5, 100},
         RegionRect{150, 200, 350, 400}},
        {"disc minimum half", {100, 100}, CropSpec{"disc", 15, std::nullopt}, Disc{50, 50, 5},
         RegionRect{42, 42, 58, 58}},
        {"disc past edge", {100, 100}, CropSpec{"disc", 0, std::nullopt}, Disc{20, 50, 30}, RegionRect{-10, 20, 50, 80}},
        {"disc without disc", {100, 100}, CropSpec{"disc", 15, std::nullopt}, std::nullopt, std::nullopt},
        {"manual swapped corners", {500, 1000}, CropSpec{"manual", 15, R4{0.9, 0.8, 0.1, 0.2}}, std::nullopt,
         RegionRect{100, 100, 900, 400}},
        {"manual clipped", {500, 1000}, CropSpec{"manual", 15, R4{-0.1, 0.0, 1.2, 1.0}}, std::nullopt,
         RegionRect{0, 0, 1000, 500}},
        {"manual 8 px", {100, 100}, CropSpec{"manual", 15, R4{0.1, 0.1, 0.18, 0.18}}, std::nullopt,
         RegionRect{10, 10, 18, 18}},
        {"manual 7 px", {100, 100}, CropSpec{"manual", 15, R4{0.1, 0.1, 0.17, 0.5}}, std::nullopt, std::nullopt},
        {"manual no rect", {100, 100}, CropSpec{"manual", 15, std::nullopt}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(crop_box(c.shape, c.crop, c.disc), c.want) << c.what;
}

TEST(ApplyCrop, BoxPastEdge_FillsBlack)
{
    // The added 1 leaves no zero in the image, so any zero in the output must be fill.
    const cv::Mat img = ramp(100, 100) + 1.0;
    const cv::Mat out = apply_crop(img, RegionRect{-10, 20, 50, 80});
    ASSERT_EQ(shape_of(out), (ImageShape{60, 60}));
    EXPECT_EQ(cv::countNonZero(out.colRange(0, 10)), 0);
    // The box starts 10 columns left of the image, so image column 0 lands in output column 10,
    // and box row 20 becomes row 0.
    EXPECT_EQ(out.at<float>(0, 10), img.at<float>(20, 0));
    EXPECT_EQ(out.at<float>(59, 59), img.at<float>(79, 49));

    // A box that misses the image altogether still gives a full-size result, all black.
    const cv::Mat outside = apply_crop(img, RegionRect{200, 200, 230, 220});
    EXPECT_EQ(shape_of(outside), (ImageShape{20, 30}));
    EXPECT_EQ(cv::countNonZero(outside), 0);

    const cv::Mat inside = apply_crop(img, RegionRect{5, 6, 17, 9});
    // A bare view of 12 out of 100 columns would not be continuous, so the result must have its
    // own storage.
    EXPECT_TRUE(inside.isContinuous());
    EXPECT_EQ(inside.at<float>(0, 0), img.at<float>(6, 5));
    EXPECT_EQ(apply_crop(img, std::nullopt).data, img.data);
}

TEST(OutputView, Table_ShapeMatchesView)
{
    struct Case {
        const char* what;
        ImageShape stack;
        std::optional<OrientSpec> o;
        std::optional<CropSpec> crop;
        std::optional<Disc> disc;
        ImageShape want;
    };
    using R4 = std::array<double, 4>;
    const CropSpec disc_crop{"disc", 10, std::nullopt};
    // Disc rows follow from the margin: 30 px plus 10 % is 33, doubled to 66. In the manual row
    // the turn makes the frame 151 high and 101 wide; half of that is 75.5 and 50.5, which round
    // to the even 76 and 50. A disc crop without a disc leaves the oriented image whole.
    const Case cases[] = {
        {"nothing", {101, 151}, std::nullopt, std::nullopt, std::nullopt, {101, 151}},
        {"odd turn", {101, 151}, OrientSpec{false, false, 1, 0}, std::nullopt, std::nullopt, {151, 101}},
        {"disc crop", {101, 151}, OrientSpec{true, false, 3, 0}, disc_crop, Disc{40, 60, 30}, {66, 66}},
        {"disc crop no disc", {101, 151}, OrientSpec{false, false, 1, 0}, disc_crop, std::nullopt, {151, 101}},
        {"manual after turn", {101, 151}, OrientSpec{false, false, 1, 7.5}, CropSpec{"manual", 0, R4{0, 0, 0.5, 0.5}},
         std::nullopt, {76, 50}},
        {"disc crop with angle", {101, 151}, OrientSpec{false, true, 2, -20}, disc_crop, Disc{75, 50, 20}, {44, 44}},
    };
    for (const auto& c : cases) {
        const cv::Mat img = ramp(c.stack.h, c.stack.w, 3);
        const cv::Mat view = output_view(img, c.stack, c.o, c.crop, c.disc);
        EXPECT_EQ(shape_of(view), c.want) << c.what;
        // The predicted shape must agree with the rendered view, since it is worked out without
        // the pixels.
        EXPECT_EQ(output_shape(c.stack, c.o, c.crop, c.disc), c.want) << c.what;
    }
}

TEST(OutputView, DiscCrop_CentresTheOrientedDisc)
{
    // A bright dot at the disc centre lands in the middle of the square.
    cv::Mat img(81, 121, CV_32F, cv::Scalar(0));
    img.at<float>(30, 90) = 1.0f;
    const OrientSpec o{true, false, 1, 0};
    const cv::Mat view = output_view(img, {81, 121}, o, CropSpec{"disc", 0, std::nullopt}, Disc{90, 30, 10});
    ASSERT_EQ(shape_of(view), (ImageShape{20, 20}));
    // The flip and turn transpose the dot from (90, 30) to (30, 90). The box then starts at (20,
    // 80), which puts the dot at (10, 10).
    EXPECT_EQ(view.at<float>(10, 10), 1.0f);
}

TEST(OutputDisc, Table_CentreLandsWhereTheViewPutsIt)
{
    // A bright dot at the disc centre: the view's brightest pixel is where
    // the disc is said to be in its pixels.
    cv::Mat img(81, 121, CV_32F, cv::Scalar(0));
    img.at<float>(30, 90) = 1.0f;
    const Disc disc{90, 30, 10};
    struct Case {
        std::optional<OrientSpec> orient;
        std::optional<CropSpec> crop;
    };
    // On the unturned image the box starts at 0.1 * 121 = 12.1 and 0.2 * 81 = 16.2, rounded to
    // (12, 16), so the dot is expected at (78, 14).
    const CropSpec manual{"manual", 15, std::array<double, 4>{0.1, 0.2, 0.9, 0.95}};
    for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{OrientSpec{true, false, 1, 0}, CropSpec{"disc", 30, {}}},
                          Case{OrientSpec{false, false, 2, 0}, manual}, Case{OrientSpec{false, true, 3, 0}, manual},
                          Case{std::nullopt, manual}}) {
        const cv::Mat view = output_view(img, {81, 121}, c.orient, c.crop, disc);
        cv::Point at;
        cv::minMaxLoc(view, nullptr, nullptr, nullptr, &at);
        // No case has a fine angle, so the centre stays on a whole pixel and can be matched to the
        // dot exactly.
        const std::optional<Disc> d = output_disc(disc, {81, 121}, c.orient, c.crop);
        ASSERT_TRUE(d);
        EXPECT_DOUBLE_EQ(d->cx, at.x) << (c.crop ? c.crop->mode : "none");
        EXPECT_DOUBLE_EQ(d->cy, at.y) << (c.crop ? c.crop->mode : "none");
        // Mirrors, turns and crops move the disc but do not scale it.
        EXPECT_EQ(d->R, disc.R);
    }
    EXPECT_FALSE(output_disc(std::nullopt, {81, 121}, OrientSpec{false, false, 1, 0}, manual));
}
