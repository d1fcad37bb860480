/*
 * Checks a cached per-pixel distance map: its values, the rounding of centres into cache keys, the
 * emptying of the table, and calls from several threads. The cached maps outlast the call that
 * made them, so the fixture clears the cache on both sides of each test, and the exact counts
 * expected from radius_map_cache_size() depend on that. Two results count as the same stored array
 * when their data pointers match.
 */
#include "geometry/radius_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

using namespace brennic::geometry;

class RadiusMap : public ::testing::Test {
protected:
    void SetUp() override { clear_radius_map_cache(); }
    void TearDown() override { clear_radius_map_cache(); }
};

TEST_F(RadiusMap, Values_AreDistancesFromPixelCentres)
{
    const cv::Mat m = radius_map(7, 9, 3.0, 2.5);
    ASSERT_EQ(m.type(), CV_32F);
    ASSERT_EQ(m.rows, 7);
    ASSERT_EQ(m.cols, 9);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 9; ++x)
            EXPECT_FLOAT_EQ(m.at<float>(y, x), std::hypot(x - 3.0f, y - 2.5f));
}

TEST_F(RadiusMap, Values_AreFloatSqrtOfSumOfSquaresBitForBit)
{
    // hypot differs from this in the last bit at about one pixel in six here.
    const float cx = 150.3f, cy = 99.7f;
    const cv::Mat m = radius_map(200, 300, cx, cy);
    int mismatches = 0;
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 300; ++x) {
            const float dx = static_cast<float>(x) - cx, dy = static_cast<float>(y) - cy;
            // Each unequal pixel adds 1, so a failure reports one count out of 60000 instead of
            // one message per pixel.
            mismatches += m.at<float>(y, x) != std::sqrt(dx * dx + dy * dy);
        }
    EXPECT_EQ(mismatches, 0);
}

TEST_F(RadiusMap, CentreOutsideImage_NoClamping)
{
    // The distance is sqrt(10² + 10²), about 14.14; a centre clamped to the image would give 0
    // here.
    const cv::Mat m = radius_map(5, 5, -10.0, -10.0);
    EXPECT_NEAR(m.at<float>(0, 0), std::sqrt(200.0), 1e-4);
}

TEST_F(RadiusMap, SameKey_SharesOneArray)
{
    // Keys keep one decimal of the centre, so 100.04 and 99.96 both become 100.0 and the second
    // call gets the array filled by the first.
    const cv::Mat a = radius_map(100, 120, 100.04, 50.0);
    const cv::Mat b = radius_map(100, 120, 99.96, 50.0);  // rounds to the same key
    EXPECT_EQ(a.data, b.data);
    EXPECT_EQ(radius_map_cache_size(), 1u);
    // The stored map is exact for the first centre.
    EXPECT_FLOAT_EQ(b.at<float>(50, 0), 100.04f);
    const cv::Mat c = radius_map(100, 120, 100.06, 50.0);  // rounds to 100.1
    EXPECT_NE(a.data, c.data);
    EXPECT_EQ(radius_map_cache_size(), 2u);
}

TEST_F(RadiusMap, HalfwayKey_RoundsByExactDouble)
{
    // 100.05 lies just below the half and rounds to 100.0, like 100.04.
    const cv::Mat a = radius_map(10, 10, 100.04, 0.0);
    const cv::Mat b = radius_map(10, 10, 100.05, 0.0);
    EXPECT_EQ(a.data, b.data);
}

TEST_F(RadiusMap, FifthKey_FlushesTableButHeldMapsStayValid)
{
    std::vector<cv::Mat> held;
    for (int i = 0; i < 4; ++i)
        held.push_back(radius_map(20, 30, i, 0.0));
    EXPECT_EQ(radius_map_cache_size(), 4u);
    radius_map(20, 30, 10.0, 0.0);
    EXPECT_EQ(radius_map_cache_size(), 1u);
    for (int i = 0; i < 4; ++i)
        EXPECT_FLOAT_EQ(held[static_cast<std::size_t>(i)].at<float>(0, 29), std::fabs(29.0f - i));
    // The flushed key is computed afresh.
    const cv::Mat again = radius_map(20, 30, 0.0, 0.0);
    // held[0] still owns the old buffer, so the allocator cannot reuse its address and different
    // pointers prove a new map.
    EXPECT_NE(again.data, held[0].data);
}

TEST_F(RadiusMap, EmptySize_GivesEmptyMapThatIsStored)
{
    const cv::Mat m = radius_map(0, 40, 1.0, 1.0);
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(radius_map_cache_size(), 1u);
}

TEST_F(RadiusMap, ConcurrentCallers_AllGetCorrectMaps)
{
    std::vector<std::thread> threads;
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &bad] {
            for (int i = 0; i < 200; ++i) {
                // Seven centres compete for a table of four keys, so the threads keep flushing
                // entries that others may be using.
                const double cx = (t + i) % 7;
                const cv::Mat m = radius_map(16, 16, cx, 3.0);
                if (std::fabs(m.at<float>(3, 15) - std::fabs(15.0f - static_cast<float>(cx))) > 1e-5f)
                    ++bad[static_cast<std::size_t>(t)];
            }
        });
    for (auto& th : threads)
        th.join();
    for (int b : bad)
        EXPECT_EQ(b, 0);
}
