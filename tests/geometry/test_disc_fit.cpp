/*
 * Renders solar discs of known centre and radius and checks that the fits recover them, refuse
 * images with no usable disc, and tell limb from uncovered mosaic ground. A SunSpec serves both as
 * the recipe for make_sun and as the expected answer, so it is adjusted before rendering and
 * compared against afterwards. An empty optional means nothing was found, while an unusable
 * channel count or mask size throws. Other tests feed computed points straight to the circle fits,
 * without an image.
 */
#include "geometry/circle_lsq.h"
#include "geometry/disc_fit.h"
#include "tests/support/synthetic_sun.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

using namespace brennic::geometry;
using namespace brennic::geometry::testing;

namespace {

// A recorded disc with bright prominences attached to the limb.
SunSpec realistic(int h, int w, double cx, double cy, double R)
{
    SunSpec s = recorded(h, w, cx, cy, R);
    s.blobs = {{30, 8, 5, 0.5}, {100, 15, 8, 0.4}, {200, 5, 3, 0.6}, {290, 20, 6, 0.5}};
    return s;
}

// ASSERT_TRUE returns from this helper only, not from the calling test, so a caller that goes on
// to use the disc must check it again.
void expect_disc_near(const std::optional<Disc>& d, const SunSpec& s, double tol, const char* what)
{
    ASSERT_TRUE(d.has_value()) << what;
    EXPECT_NEAR(d->cx, s.cx, tol) << what;
    EXPECT_NEAR(d->cy, s.cy, tol) << what;
    EXPECT_NEAR(d->R, s.R, tol) << what;
}

}  // namespace

TEST(FitDisc, SyntheticDiscs_WithinQuarterPixel)
{
    struct Case {
        const char* what;
        SunSpec sun;
        bool whole;  // the whole-disc fit applies too
        double tol = 0.25;
    };
    // The last three rows skip the whole-disc fit because much of the limb is missing: 250.4 - 500
    // puts the left limb at x = -249.6, and 760.3 + 500 = 1260.3 lies well below the 1000 rows.
    const Case cases[] = {
        {"centred 1000 px", realistic(1200, 1200, 600.3, 590.7, 500), true},
        {"off centre", realistic(1000, 1300, 450.4, 520.6, 500), true},
        {"radius 1000", realistic(2200, 2200, 1100.2, 1090.6, 1000), true},
        {"cut by left edge", realistic(1000, 1300, 250.4, 520.6, 500), false},
        {"cut by bottom edge", realistic(1000, 1300, 640.8, 760.3, 500), false},
        // Only a 106 degree arc shows: centre and radius trade off along the
        // arc's axis, while the limb itself stays within a quarter pixel.
        {"centre outside frame", realistic(1000, 1300, -300.5, 480.2, 500), false, 0.75},
    };
    for (const auto& c : cases) {
        const cv::Mat img = make_sun(c.sun);
        const auto d = fit_disc_checked(img);
        expect_disc_near(d, c.sun, c.tol, c.what);
        // With the centre at x = -300.5 the right limb stands at 199.5. There cx and R may each be
        // off by 0.75, but their errors must cancel to within 0.25 in the sum.
        if (d) {
            // The limb where the arc is widest, on the row of the centre.
            EXPECT_NEAR(d->cx + d->R, c.sun.cx + c.sun.R, 0.25) << c.what;
        }
        // The off-centre row also loses a sliver at the left (450.4 - 500 = -49.6) and at the
        // bottom (520.6 + 500 = 1020.6 of 1000 rows), yet the whole-disc fit must hold there too.
        if (c.whole)
            expect_disc_near(fit_disc_circle(img, 0.3), c.sun, c.tol, c.what);
    }
}

TEST(FitDisc, ColourImage_SameGeometryAsGrey)
{
    const cv::Mat g = make_sun(realistic(700, 900, 420.2, 330.9, 280));
    const cv::Mat bgr = to_bgr(g, 1.0, 1.0, 1.0);
    // Exact equality, with no tolerance: three equal channels must reduce to the very values of
    // the grey image.
    EXPECT_EQ(fit_disc_checked(bgr), fit_disc_checked(g));
    EXPECT_EQ(fit_disc_circle(bgr, 0.75), fit_disc_circle(g, 0.75));
    EXPECT_EQ(detect_disc(bgr), detect_disc(g));
}

TEST(FitDisc, StrongLimbDarkening_CentreExactRadiusAtThresholdLevel)
{
    // White light: the limb falls to 40 % of the centre, so the 30 % level
    // lies inside the edge once blurred; the centre is unaffected.
    SunSpec s = realistic(1200, 1200, 600.3, 590.7, 500);
    s.limb_u = 0.6;
    const auto d = fit_disc_checked(make_sun(s));
    ASSERT_TRUE(d);
    EXPECT_NEAR(d->cx, s.cx, 0.25);
    EXPECT_NEAR(d->cy, s.cy, 0.25);
    // The fitted radius must fall short of 500, but by less than 2 px.
    EXPECT_LT(d->R, s.R);
    EXPECT_GT(d->R, s.R - 2.0);
}

TEST(FitDiscChecked, Refusals_GiveNoDisc)
{
    struct Case {
        const char* what;
        cv::Mat img;
    };
    SunSpec tiny = realistic(200, 200, 100, 100, 19);
    tiny.blobs.clear();
    SunSpec ring = realistic(800, 800, 400, 400, 300);
    ring.dark_centre = true;
    // The centre is over 7000 px from the frame and the radius is 10, so no part of the disc
    // shows.
    SunSpec sky = realistic(400, 400, -5000, -5000, 10);
    sky.blobs.clear();
    // A zone near the disc centre: no limb in view, the darkening nearly flat.
    SunSpec zone = realistic(400, 400, -20000, 200, 21000);
    // On the row of the centre the limb is at x = -20000 + 21000 = 1000, some 600 columns past the
    // right edge, so the frame holds nothing but disc.
    zone.blobs.clear();
    const Case cases[] = {
        {"flat", cv::Mat(300, 300, CV_32F, cv::Scalar(0.4))},
        {"sky only", make_sun(sky)},
        {"disc too small", make_sun(tiny)},
        {"dark centre", make_sun(ring)},
        {"zone without limb", make_sun(zone)},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(fit_disc_checked(c.img).has_value()) << c.what;

    // Just above the size floor the same kind of disc is found.
    SunSpec small = tiny;
    // Only the radius differs from the refused disc: 19 is turned down and 30 accepted, so the
    // floor has to stay between them.
    small.R = 30;
    EXPECT_TRUE(fit_disc_checked(make_sun(small)).has_value());
}

TEST(FitDiscChecked, ShortArc_NeedsMinArc)
{
    // The limb cuts 16.3 degrees either side of the axis: a 32.5 degree arc.
    SunSpec s = realistic(600, 600, -480, 300, 500);
    // The limb reaches x = -480 + 500 = 20 and leaves the frame sqrt(500² - 480²) = 140 px above
    // and below the centre, on rows 160 and 440.
    s.blobs.clear();
    const cv::Mat img = make_sun(s);
    // The same arc is refused with a minimum of 35 degrees and accepted with 25, so the refusal
    // comes from the arc length alone.
    EXPECT_FALSE(raw_fit_disc_checked(img, 0.3, 35.0).has_value());
    const auto d = raw_fit_disc_checked(img, 0.3, 25.0);
    ASSERT_TRUE(d);
    // The tolerance is wide because so short an arc pins the radius down poorly.
    EXPECT_NEAR(d->R, 500, 5.0);
}

TEST(DetectDisc, UniformDisc_WithinTwoPixels)
{
    // The size is given as height then width, but the centre as x then y.
    SunSpec s = plain_disc(1200, 1600, 800, 600, 400);
    const auto d = detect_disc(make_sun(s));
    ASSERT_TRUE(d);
    EXPECT_NEAR(d->cx, 800, 2.0);
    EXPECT_NEAR(d->cy, 600, 2.0);
    EXPECT_NEAR(d->R, 400, 2.0);
}

TEST(DetectDisc, FlatImage_GivesNone)
{
    EXPECT_FALSE(detect_disc(cv::Mat(100, 100, CV_32F, cv::Scalar(0.7))).has_value());
    EXPECT_FALSE(fit_disc_circle(cv::Mat(100, 100, CV_32F, cv::Scalar(0.7))).has_value());
}

TEST(DetectDisc, FourChannelImage_Throws)
{
    const cv::Mat bgra(50, 50, CV_32FC4, cv::Scalar::all(0.5));
    // A channel count the fits cannot take is a caller's error and throws, unlike an image without
    // a disc, which gives an empty result.
    EXPECT_THROW(detect_disc(bgra), std::invalid_argument);
    EXPECT_THROW(fit_disc_checked(bgra), std::invalid_argument);
}

TEST(DetectDisc, TwoRegions_LargerWins)
{
    SunSpec s = plain_disc(400, 700, 200, 200, 120);
    cv::Mat img = make_sun(s);
    // The second region has a quarter of the area and stays apart from the first: columns 321 to
    // 489 between them are sky.
    cv::circle(img, cv::Point(550, 200), 60, cv::Scalar(0.85), cv::FILLED);
    const auto d = detect_disc(img);
    ASSERT_TRUE(d);
    EXPECT_NEAR(d->cx, 200, 2.0);
    EXPECT_NEAR(d->R, 120, 2.0);
}

TEST(DetectDisc, DarkSpotInside_KeepsOutline)
{
    SunSpec s = plain_disc(400, 400, 200, 200, 150);
    cv::Mat img = make_sun(s);
    const auto plain = detect_disc(img);
    // The spot lies wholly inside, reaching about 61 px from the centre of a 150 px disc. A
    // centroid over the bright pixels alone would move cx by 30 * 25² / (150² - 25²) = 0.86 px,
    // far more than the 0.05 allowed below.
    cv::circle(img, cv::Point(230, 180), 25, cv::Scalar(0.05), cv::FILLED);
    const auto spotted = detect_disc(img);
    ASSERT_TRUE(plain && spotted);
    // Compared with the fit of the unspotted image rather than the true disc, so that only the
    // effect of the spot is measured.
    EXPECT_NEAR(spotted->cx, plain->cx, 0.05);
    EXPECT_NEAR(spotted->R, plain->R, 0.05);
}

TEST(DiscIsBright, Table_AcceptsOnlyBrightDiscs)
{
    SunSpec s = realistic(600, 800, 400, 300, 200);
    s.blobs.clear();
    const cv::Mat sun = make_sun(s);
    SunSpec r = s;
    r.dark_centre = true;
    const cv::Mat ring = make_sun(r);
    cv::Mat hole(600, 800, CV_32F, cv::Scalar(0.8));
    cv::circle(hole, cv::Point(400, 300), 200, cv::Scalar(0.05), cv::FILLED);
    const cv::Mat flat(600, 800, CV_32F, cv::Scalar(0.3));
    // The corners are 500 * sqrt(2) = 707 px from the middle, so a circle of radius 800 runs
    // entirely outside this image.
    const cv::Mat big(1000, 1000, CV_32F, cv::Scalar(0.8));

    struct Case {
        const char* what;
        // Null stands for the colour image, which is built after the table.
        const cv::Mat* img;
        std::optional<Disc> disc;
        bool want;
    };
    // Two rows sit just past the radius limits: 9.9 is under 10, and 2401 is over three times the
    // longer side, 3 * 800 = 2400.
    const Case cases[] = {
        {"true disc", &sun, Disc{400, 300, 200}, true},
        {"no disc", &sun, std::nullopt, false},
        {"radius below 10", &sun, Disc{400, 300, 9.9}, false},
        {"radius beyond 3 sides", &sun, Disc{400, 300, 2401}, false},
        {"dark centre", &ring, Disc{400, 300, 200}, false},
        {"dark disc on bright sky", &hole, Disc{400, 300, 200}, false},
        {"flat image", &flat, Disc{400, 300, 200}, false},
        {"no ring inside the image", &big, Disc{500, 500, 800}, false},
        {"colour disc", nullptr, Disc{400, 300, 200}, true},
    };
    const cv::Mat colour = to_bgr(sun);
    for (const auto& c : cases)
        EXPECT_EQ(disc_is_bright(c.img ? *c.img : colour, c.disc), c.want) << c.what;
}

TEST(DiscSkyLevel, ConstantImage_GivesItsValue)
{
    EXPECT_NEAR(disc_sky_level(cv::Mat(500, 300, CV_32F, cv::Scalar(0.125))), 0.125, 1e-6);
    SunSpec s;
    s.sky = 0.07;
    EXPECT_NEAR(disc_sky_level(make_sun(s)), 0.07, 1e-4);
}

TEST(CircleFromPoints, Table_CircleOrNone)
{
    using P = cv::Point2d;
    struct Case {
        const char* what;
        std::vector<P> pts;
        std::optional<Disc> want;
    };
    const double nan = std::nan("");
    // Collinear points are not refused. Their circle is centred on the centroid (100, 0), and R²
    // is the mean squared distance from it, (10000 + 0 + 10000) / 3 = 6666.7, so R is about 81.65.
    // The rows at 10.01 and 9.99 bracket the smallest radius accepted, 10.
    const Case cases[] = {
        {"no points", {}, std::nullopt},
        {"one point", {P(1, 2)}, std::nullopt},
        {"two points", {P(1, 2), P(30, 40)}, std::nullopt},
        {"three points", {P(150, 100), P(100, 150), P(50, 100)}, Disc{100, 100, 50}},
        {"collinear", {P(0, 0), P(100, 0), P(200, 0)}, Disc{100, 0, std::sqrt(20000.0 / 3.0)}},
        {"radius 10.01", {P(10.01, 0), P(0, 10.01), P(-10.01, 0)}, Disc{0, 0, 10.01}},
        {"radius 9.99", {P(9.99, 0), P(0, 9.99), P(-9.99, 0)}, std::nullopt},
        {"not finite", {P(150, 100), P(100, nan), P(50, 100)}, std::nullopt},
        {"four on a circle", {P(30, 0), P(0, 30), P(-30, 0), P(0, -30)}, Disc{0, 0, 30}},
    };
    for (const auto& c : cases) {
        const auto got = circle_from_points(c.pts);
        // Stops the test on a mismatch, so that c.want holds a value whenever got does.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
        if (got) {
            EXPECT_NEAR(got->cx, c.want->cx, 1e-9) << c.what;
            EXPECT_NEAR(got->cy, c.want->cy, 1e-9) << c.what;
            EXPECT_NEAR(got->R, c.want->R, 1e-9) << c.what;
        }
    }
}

TEST(CircleFromPoints, NoisyArc_AlgebraicFit)
{
    // Clicks along a quarter of the limb, a pixel off either way.
    std::vector<cv::Point2d> pts;
    for (int i = 0; i <= 8; ++i) {
        const double t = i * CV_PI / 16;
        // Even points lie at radius 399 and odd ones at 401, from 0 to 90 degrees in steps of
        // 11.25.
        const double r = 400 + ((i % 2) ? 1.0 : -1.0);
        pts.emplace_back(512 + r * std::cos(t), 380 + r * std::sin(t));
    }
    const auto d = circle_from_points(pts);
    ASSERT_TRUE(d);
    EXPECT_NEAR(d->cx, 512, 3.0);
    EXPECT_NEAR(d->cy, 380, 3.0);
    EXPECT_NEAR(d->R, 400, 3.0);
}

TEST(IterateCircle, KeepCount_AtTheFloorGoesOn)
{
    std::vector<cv::Point2d> pts;
    for (int i = 0; i < 100; ++i) {
        const double t = i * 2 * CV_PI / 100;
        pts.emplace_back(300 + 150 * std::cos(t), 200 + 150 * std::sin(t));
    }
    // The second argument is the fewest points that may remain in the fit. All 100 lie on the
    // circle, so a floor of 100 is just met and 101 cannot be.
    const auto fit = detail::iterate_circle(pts, 100);
    ASSERT_TRUE(fit);
    EXPECT_NEAR(fit->a, 300, 1e-9);
    EXPECT_NEAR(fit->b, 200, 1e-9);
    EXPECT_NEAR(fit->r, 150, 1e-9);
    EXPECT_FALSE(detail::iterate_circle(pts, 101).has_value());
}

TEST(IterateCircle, AttachedOutliers_AreDropped)
{
    std::vector<cv::Point2d> pts;
    for (int i = 0; i < 360; ++i) {
        const double t = i * CV_PI / 180;
        // A loop standing 25 px off the limb over 30 degrees.
        const double r = (i >= 40 && i < 70) ? 425 : 400;
        pts.emplace_back(512 + r * std::cos(t), 480 + r * std::sin(t));
    }
    const auto fit = detail::iterate_circle(pts, 50);
    ASSERT_TRUE(fit);
    EXPECT_NEAR(fit->a, 512, 1e-6);
    EXPECT_NEAR(fit->b, 480, 1e-6);
    // So tight a match needs all 30 loop points gone: a single one left in, 25 px off, would pull
    // the least-squares circle away.
    EXPECT_NEAR(fit->r, 400, 1e-6);
    // The flags follow the order of the input points, and 0 marks a point left out of the fit.
    for (int i = 40; i < 70; ++i)
        EXPECT_EQ(fit->keep[static_cast<std::size_t>(i)], 0);
}

TEST(FitDisc, SmallFloatImage_LeftUnchangedByEveryFit)
{
    SunSpec s = plain_disc(300, 400, 200, 150, 100);
    s.noise = 0.01;
    const cv::Mat img = make_sun(s);
    // A plain Mat copy would share the pixels and change along with them, so the reference has to
    // be a clone.
    const cv::Mat before = img.clone();
    ASSERT_TRUE(detect_disc(img).has_value());
    // Checked after each fit in turn, so a failure shows which one wrote to its input.
    EXPECT_EQ(cv::norm(img, before, cv::NORM_INF), 0.0);
    ASSERT_TRUE(fit_disc_circle(img).has_value());
    EXPECT_EQ(cv::norm(img, before, cv::NORM_INF), 0.0);
    ASSERT_TRUE(fit_disc_checked(img).has_value());
    EXPECT_EQ(cv::norm(img, before, cv::NORM_INF), 0.0);
}

TEST(FitDisc, MosaicGround_NotTakenForLimb)
{
    // A disc cut by the frame on the right, in an image whose upper left
    // and lower right corners no panel covers (0 there): the outline along
    // the uncovered ground is not limb.
    const SunSpec s = realistic(1000, 1300, 900.4, 560.6, 520);
    // The disc runs past the right edge (900.4 + 520 = 1420.4 of 1300) and the bottom (560.6 + 520
    // = 1080.6 of 1000).
    cv::Mat img = make_sun(s);
    cv::Mat covered(img.size(), CV_8U, cv::Scalar(1));
    const std::vector<cv::Point> ground[2] = {{{0, 0}, {520, 0}, {0, 420}}, {{1300, 1000}, {1300, 560}, {760, 1000}}};
    for (const auto& g : ground)
        cv::fillConvexPoly(covered, g, cv::Scalar(0));
    img.setTo(0, covered == 0);
    const auto plain = fit_disc_checked(img, 0.3, 8.0);
    // Guards the scene itself: without the mask the fit must find nothing or miss the radius by 2
    // px or more. Otherwise the covered fit below would prove nothing about the mask.
    EXPECT_FALSE(plain && std::abs(plain->R - s.R) < 2.0);
    expect_disc_near(fit_disc_covered(img, covered), s, 0.5, "covered");
    // Everything covered: the ordinary checked fit of the same arc.
    const cv::Mat whole = make_sun(s);
    // With nothing masked out the two fits must agree exactly, not just closely.
    EXPECT_EQ(fit_disc_covered(whole, cv::Mat(whole.size(), CV_8U, cv::Scalar(1)), 0.3, 35.0),
              fit_disc_checked(whole));
    EXPECT_THROW(fit_disc_covered(whole, cv::Mat(10, 10, CV_8U, cv::Scalar(1))), std::invalid_argument);
}

TEST(FitDisc, MosaicGroundOverTheCentre_NotTakenForADarkCentre)
{
    // Three staggered panels over the upper left of a disc whose centre lies
    // past the lower right corner: the ground that no panel covers (0) holds
    // everything within 0.3 R of the centre that the frame shows. It is no
    // dark centre; with the limb moved out of the panels, nothing is found.
    struct Case {
        double cx, cy;
        bool limb;
    };
    // In the second scene the nearest covered pixel is about 912 px from the centre, beyond the
    // radius of 680, so the panels show no part of the disc. The third centre is farther still.
    for (const Case& c : {Case{860.3, 820.6, true}, Case{1250, 1210, false}, Case{1500, 1450, false}}) {
        const SunSpec s = realistic(790, 850, c.cx, c.cy, 680);
        cv::Mat img = make_sun(s);
        cv::Mat covered(img.size(), CV_8U, cv::Scalar(0));
        // For the first scene 0.3 R is 204 px, while the nearest panel corner, (600, 540), is
        // about 382 px from the centre.
        for (const cv::Rect& p : {cv::Rect(0, 410, 440, 380), cv::Rect(160, 160, 440, 380), cv::Rect(410, 0, 440, 380)})
            covered(p).setTo(1);
        img.setTo(0, covered == 0);
        const auto d = fit_disc_covered(img, covered);
        if (!c.limb) {
            EXPECT_FALSE(d.has_value()) << c.cx;
            continue;
        }
        expect_disc_near(d, s, 0.5, "staircase");
        // Without the mask the zeros around the centre count as a dark centre and the disc is
        // rejected; the mask takes them out of the judgement.
        EXPECT_FALSE(disc_is_bright(img, d));
        EXPECT_TRUE(disc_is_bright(img, d, covered));
    }
    const cv::Mat whole = make_sun(realistic(790, 850, 860.3, 820.6, 680));
    const auto d = fit_disc_checked(whole);
    ASSERT_TRUE(d.has_value());
    // A mask that covers everything must not change the verdict.
    EXPECT_EQ(disc_is_bright(whole, d, cv::Mat(whole.size(), CV_8U, cv::Scalar(1))), disc_is_bright(whole, d));
    EXPECT_THROW(disc_is_bright(whole, d, cv::Mat(10, 10, CV_8U, cv::Scalar(1))), std::invalid_argument);
}
