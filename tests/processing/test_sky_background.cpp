#include "processing/sky_background.h"

#include "tests/processing/unchanged.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using brennic::processing::sky_background;
using brennic::processing::testing::Snapshot;

namespace {

constexpr int kSec = 24, kBin = 64;
constexpr double kReach = 0.34;

// A band laid out by hand: dist picks each pixel's ring whatever its place,
// and its place relative to the centre picks its sector.
struct Band {
    cv::Mat L, dist;
    double radius;
    cv::Point2d cen;

    Band(int h, int w, cv::Point2d c, double r)
        : L(h, w, CV_32F, cv::Scalar(0)), dist(h, w, CV_32F, cv::Scalar(0)), radius(r), cen(c)
    {
    }
    // Distance at the middle of ring k.
    float ring_dist(int k) const
    {
        const double kf = k + 0.5;
        return static_cast<float>(std::pow(kf / (kBin / std::sqrt(kReach)), 2) * radius);
    }
    double sf(int x, int y) const { return (std::atan2(y - cen.y, x - cen.x) + CV_PI) / (2 * CV_PI) * kSec; }
    void set(int x, int y, int ring, float v)
    {
        dist.at<float>(y, x) = ring_dist(ring);
        L.at<float>(y, x) = v;
    }
    // Every pixel well inside sector s, rings taken in turn.
    void fill_sector(int s, const std::vector<int>& rings, float v)
    {
        std::size_t i = 0;
        for (int y = 0; y < L.rows; ++y)
            for (int x = 0; x < L.cols; ++x) {
                const double f = sf(x, y);
                if (static_cast<int>(f) == s && f - s > 0.2 && f - s < 0.8)
                    set(x, y, rings[i++ % rings.size()], v);
            }
    }
    brennic::processing::SkyBackground run() const { return sky_background(L, dist, radius, cen); }
};

}  // namespace

TEST(SkyBackground, BandPixelCountAndConstantBand)
{
    // Far centre: the whole image lies in one sector; rings 10, 20, 30 in turn.
    for (const int n : {1999, 2000}) {
        Band b(40, 100, {-2000, 20 - 2000 * std::tan(7.5 * CV_PI / 180)}, 2000);
        for (int i = 0; i < n; ++i)
            b.set(i % 100, i / 100, 10 + 10 * (i % 3), 0.3f);
        for (int i = n; i < 4000; ++i)
            b.L.at<float>(i / 100, i % 100) = 0.9f;  // not in the band: ignored
        Snapshot inputs({b.L, b.dist});
        const auto r = b.run();
        inputs.expect_unchanged();
        if (n == 1999) {
            EXPECT_TRUE(r.bg.empty());
            EXPECT_EQ(r.sigma, 0.0f);
            continue;
        }
        ASSERT_FALSE(r.bg.empty());
        for (int i = 0; i < 4000; ++i) {
            const float v = r.bg.at<float>(i / 100, i % 100);
            if (i < n)
                EXPECT_NEAR(v, 0.3f, 1e-6) << i;
            else
                EXPECT_EQ(v, 0.0f) << i;
        }
        EXPECT_NEAR(r.sigma, 0.0f, 1e-6);
    }
}

TEST(SkyBackground, CellNeedsTwelveSamplesAndEvenCountTakesMiddleMean)
{
    for (const int samples : {11, 12}) {
        Band b(40, 100, {-2000, 20 - 2000 * std::tan(7.5 * CV_PI / 180)}, 2000);
        // The first band pixels of the row-major list form one cell of ring
        // 40; every second one is a sample, alternating 0.8 and 1.0.
        for (int i = 0; i < 2 * samples; ++i)
            b.set(i, 0, 40, i % 2 ? 0.9f : ((i / 2) % 2 ? 1.0f : 0.8f));
        for (int i = 100; i < 4000; ++i)
            b.set(i % 100, i / 100, 10 + 10 * (i % 3), 0.3f);
        const auto r = b.run();
        ASSERT_FALSE(r.bg.empty());
        const float v = r.bg.at<float>(0, 3);
        if (samples == 11)
            EXPECT_NEAR(v, 0.3f, 1e-5);
        else
            EXPECT_NEAR(v, 0.9f, 1e-4);
    }
}

TEST(SkyBackground, ThreeRingsNeeded)
{
    for (const bool third : {false, true}) {
        Band b(40, 100, {-2000, 20 - 2000 * std::tan(7.5 * CV_PI / 180)}, 2000);
        const std::vector<int> rings = third ? std::vector<int>{10, 20, 30} : std::vector<int>{10, 20};
        for (int i = 0; i < 4000; ++i)
            b.set(i % 100, i / 100, rings[static_cast<std::size_t>(i) % rings.size()], 0.3f);
        EXPECT_EQ(b.run().bg.empty(), !third);
    }
}

TEST(SkyBackground, SectorWithTwoCellsTakesThePooledProfile)
{
    // Sector 3 brighter; sectors 9 and 15 set the pooled profile at 0.3.
    for (const bool third : {false, true}) {
        Band b(240, 240, {120, 120}, 2000);
        b.fill_sector(9, {10, 20, 30}, 0.3f);
        b.fill_sector(15, {10, 20, 30}, 0.3f);
        b.fill_sector(3, third ? std::vector<int>{10, 20, 30} : std::vector<int>{10, 20}, 0.6f);
        // A probe in the middle of sector 3, ring 15, which no cell measures.
        const double a = (3.5 / kSec) * 2 * CV_PI - CV_PI;
        const int px = static_cast<int>(std::lround(120 + 60 * std::cos(a)));
        const int py = static_cast<int>(std::lround(120 + 60 * std::sin(a)));
        b.set(px, py, 15, 0.3f);
        const auto r = b.run();
        ASSERT_FALSE(r.bg.empty());
        const float v = r.bg.at<float>(py, px);
        if (third)
            EXPECT_GT(v, 0.4f);  // its own cells, interpolated and held
        else
            EXPECT_NEAR(v, 0.3f, 1e-5);
    }
}

TEST(SkyBackground, PixelAtAnglePiCountsInTheLastSector)
{
    // Left of the centre on its row: angle pi. Right of it: sectors 11, 12.
    Band b(101, 4200, {2100, 50}, 2000);
    int i = 0;
    for (int x = 0; x < 2100; ++x)
        b.set(x, 50, 10 + 10 * (i++ % 3), 0.7f);
    for (int y : {49, 50})
        for (int x = 2101; x < 4200; ++x)
            b.set(x, y, 10 + 10 * (i++ % 3), 0.2f);
    // Probes in the middle of the last sector (below left) and of sector 0
    // (above left).
    b.set(2060, 55, 20, 0.0f);
    b.set(2060, 45, 20, 0.0f);
    const auto r = b.run();
    ASSERT_FALSE(r.bg.empty());
    EXPECT_GT(r.bg.at<float>(55, 2060), r.bg.at<float>(45, 2060) + 0.03f);
    // On the row itself the model lies halfway between the two sectors.
    EXPECT_NEAR(r.bg.at<float>(50, 100), 0.3875f, 1e-5);
}
