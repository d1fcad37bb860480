/*
 * Checks the weight and distance planes that prominence_weight builds around the solar limb, from
 * a circle given by the caller or from one detected in the picture. The circle tests use black
 * images, so the expected figures follow from geometry alone, while the detection test draws a
 * synthetic sun. A Snapshot taken before the call shows afterwards whether the image was written
 * to.
 */
#include "processing/prominence_weight.h"

#include "geometry/radius_map.h"
#include "tests/processing/unchanged.h"
#include "tests/support/synthetic_sun.h"

#include <gtest/gtest.h>

#include <cmath>

using brennic::geometry::Disc;
using brennic::processing::prominence_weight;
using brennic::processing::testing::same_bits;
using brennic::processing::testing::Snapshot;

TEST(ProminenceWeight, CirclePath_WorkedFiguresAtR500)
{
    // Centre on a pixel, so the row through it holds exact limb distances.
    const cv::Mat L = cv::Mat::zeros(1301, 1301, CV_32F);
    const Disc disc{650, 650, 500};
    // The clone is a private copy: if radius_map handed out shared pixels, a write to them could
    // not hide by comparing the plane with itself.
    const cv::Mat rmap = brennic::geometry::radius_map(L.rows, L.cols, disc.cx, disc.cy).clone();
    Snapshot inputs({L});
    const auto g = prominence_weight(L, 0.5, disc);
    inputs.expect_unchanged();
    ASSERT_TRUE(g);
    EXPECT_TRUE(same_bits(rmap, brennic::geometry::radius_map(L.rows, L.cols, disc.cx, disc.cy)));
    EXPECT_EQ(g->radius, 500.0);
    EXPECT_EQ(g->centre, cv::Point2d(650, 650));
    const float* w = g->weight.ptr<float>(650);
    const float* d = g->dist.ptr<float>(650);
    struct Case { int beyond; double want; };
    for (const Case c : {Case{5, 0.581}, Case{7, 0.994}, Case{50, 0.741}})
        EXPECT_NEAR(w[1150 + c.beyond], c.want, 0.0006) << c.beyond << " px beyond the limb";
    // The gap of 0.5 is a percentage of the radius, 2.5 px at R 500, so 0, 1 and 2 px beyond the
    // limb still weigh nothing.
    for (int b : {-300, -1, 0, 1, 2, 150, 151})
        EXPECT_EQ(w[1150 + b], 0.0f) << b;
    EXPECT_EQ(d[650], 0.0f);
    EXPECT_EQ(d[1150 - 10], 0.0f);
    EXPECT_EQ(d[1150 + 10], 10.0f);
    // Nowhere outside the zone, anywhere in the image.
    double maxw;
    cv::minMaxLoc(g->weight, nullptr, &maxw);
    EXPECT_LE(maxw, 1.0);
}

TEST(ProminenceWeight, PathChoiceAndGapClipping)
{
    // A black image: detection finds nothing, the circle path needs no pixels.
    const cv::Mat black = cv::Mat::zeros(200, 200, CV_32F);
    // A radius of exactly 20 gets the same empty answer as no circle; 20.5 is enough for the
    // circle path.
    EXPECT_FALSE(prominence_weight(black, 0.5, Disc{100, 100, 20}));
    EXPECT_FALSE(prominence_weight(black, 0.5, std::nullopt));
    EXPECT_TRUE(prominence_weight(black, 0.5, Disc{100, 100, 20.5}));

    const Disc disc{100.3, 99.6, 60};
    const auto g7 = prominence_weight(black, 7, disc), g6 = prominence_weight(black, 6, disc);
    const auto gm = prominence_weight(black, -1, disc), g0 = prominence_weight(black, 0, disc);
    // Gaps are held to 0..6. The last check shows that the gap matters at all; without it a
    // function ignoring the gap would pass.
    EXPECT_TRUE(same_bits(g7->weight, g6->weight));
    EXPECT_TRUE(same_bits(gm->weight, g0->weight));
    EXPECT_FALSE(same_bits(g6->weight, g0->weight));
}

TEST(ProminenceWeight, Detection_FilamentInsideDiscIsFilled)
{
    using namespace brennic::geometry::testing;
    SunSpec s = plain_disc(300, 320, 161.2, 148.7, 90);
    s.sky = 0.02;
    cv::Mat L = make_sun(s);
    // A dark filament wholly inside the disc, as dark as the sky.
    cv::line(L, {130, 150}, {190, 130}, cv::Scalar(0.02), 5);
    Snapshot inputs({L});
    const auto g = prominence_weight(L, 0.5, std::nullopt);
    inputs.expect_unchanged();
    ASSERT_TRUE(g);
    EXPECT_NEAR(g->radius, 90.0, 1.5);
    EXPECT_NEAR(g->centre.x, 161.2, 0.5);
    EXPECT_NEAR(g->centre.y, 148.7, 0.5);
    // (140, 147) lies on the filament and (161, 149) beside the centre; a filament taken for sky
    // would get a distance above 0.
    for (const cv::Point p : {cv::Point(160, 143), cv::Point(140, 147), cv::Point(161, 149)}) {
        EXPECT_EQ(g->weight.at<float>(p), 0.0f) << p;
        EXPECT_EQ(g->dist.at<float>(p), 0.0f) << p;
    }
    // The zone beyond the limb is weighted.
    EXPECT_GT(g->weight.at<float>(149, 161 + 90 + 12), 0.5f);
    // The zone ends at 0.3 R, about 27 px here, so 12 px is inside it and 40 px is past it.
    EXPECT_EQ(g->weight.at<float>(149, 161 + 90 + 40), 0.0f);
}
