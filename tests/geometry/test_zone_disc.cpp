#include "geometry/disc_fit.h"
#include "tests/support/synthetic_sun.h"

#include <gtest/gtest.h>

using namespace brennic::geometry;
using namespace brennic::geometry::testing;

namespace {

// A zone stack rendered from the true disc in stack pixels.
cv::Mat zone_stack(int h, int w, double cx, double cy, double R)
{
    return make_sun(recorded(h, w, cx, cy, R));
}

}  // namespace

TEST(ZoneDisc, MissingInputs_GiveNone)
{
    const cv::Mat stack(400, 400, CV_32F, cv::Scalar(0));
    EXPECT_FALSE(zone_disc_for_stack(stack, std::nullopt, RegionRect{0, 0, 10, 10}, 1.0));
    EXPECT_FALSE(zone_disc_for_stack(stack, Disc{1, 2, 3}, std::nullopt, 1.0));
}

TEST(ZoneDisc, NoRefit_ReturnsMappedDisc)
{
    // A black stack has no limb to refit: the mapped frame disc comes back.
    const cv::Mat stack(400, 400, CV_32F, cv::Scalar(0));
    const auto d = zone_disc_for_stack(stack, Disc{1000, 1000, 900}, RegionRect{1800, 900, 2000, 1100}, 2.0);
    EXPECT_EQ(d, (Disc{-1600, 200, 1800}));
}

TEST(ZoneDisc, LimbOutsideZone_GivesNone)
{
    const cv::Mat stack(400, 400, CV_32F, cv::Scalar(0));
    EXPECT_FALSE(zone_disc_for_stack(stack, Disc{1000, 1000, 900}, RegionRect{2900, 900, 3100, 1100}, 2.0));
    // A zone wholly inside the disc shows no limb either.
    EXPECT_FALSE(zone_disc_for_stack(stack, Disc{1000, 1000, 900}, RegionRect{900, 900, 1100, 1100}, 2.0));
}

TEST(ZoneDisc, Table_CorrectionAcrossVisibleArc)
{
    // Frame disc (500, 500, 400), zone corner (300, 0), scale 1: mapped disc
    // (200, 500, 400) with its right-hand arc in the 700 x 1000 stack, so the
    // correction runs along +x.
    struct Case {
        const char* what;
        Disc truth;  // disc rendered into the stack
        Disc want;
    };
    const Case cases[] = {
        {"limb 3 px farther out", {203, 500, 400}, {203, 500, 400}},
        {"smaller refit keeps mapped radius", {203, 500, 390}, {193, 500, 400}},
        {"refit disagrees", {300, 500, 400}, {200, 500, 400}},
    };
    for (const auto& c : cases) {
        const cv::Mat stack = zone_stack(1000, 700, c.truth.cx, c.truth.cy, c.truth.R);
        const auto d = zone_disc_for_stack(stack, Disc{500, 500, 400}, RegionRect{300, 0, 1000, 1000}, 1.0);
        ASSERT_TRUE(d) << c.what;
        EXPECT_NEAR(d->cx, c.want.cx, 0.3) << c.what;
        EXPECT_NEAR(d->cy, c.want.cy, 0.3) << c.what;
        EXPECT_EQ(d->R, c.want.R) << c.what;
    }
}

TEST(ZoneDisc, ScaledZone_MapsIntoStackPixels)
{
    // Scale 2, corner (700, 300): the frame disc maps to (-400, 400, 800) and
    // its limb crosses the middle of the 800 x 800 stack; the stack shows it
    // 2 stack pixels farther right.
    const cv::Mat stack = zone_stack(800, 800, -398, 400, 800);
    const auto d = zone_disc_for_stack(stack, Disc{500, 500, 400}, RegionRect{700, 300, 1100, 700}, 2.0);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->R, 800.0);
    EXPECT_NEAR(d->cx, -398, 0.3);
    EXPECT_NEAR(d->cy, 400, 0.3);
}

TEST(ZoneDisc, WholeDiscInsideZone_TakenAsFitted)
{
    // The stack shows the disc 2 px off the mapped one; with every sample
    // visible there is no arc direction, so the mapped disc stands.
    const cv::Mat stack = zone_stack(600, 600, 302, 299, 200);
    const auto d = zone_disc_for_stack(stack, Disc{400, 400, 200}, RegionRect{100, 100, 700, 700}, 1.0);
    EXPECT_EQ(d, (Disc{300, 300, 200}));
}
