#include "geometry/radius_map.h"
#include "processing/nlm.h"
#include "processing/pixel_ops.h"
#include "processing/strips.h"
#include "runner.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <vector>

namespace brennic::processing {
namespace {

cv::Mat sample(int h, int w, bool logs)
{
    cv::Mat m(h, w, CV_32F);
    cv::randu(m, 0.0, 1.0);
    if (logs) {
        m = m * 3.0f + 1e-4f;
        cv::log(m, m);
    }
    return m;
}

TEST(Strips, BlursAndBoxesSplit_GiveTheWholeImagePixels)
{
    Strips st(8);
    const StripScope scope(st);
    for (const bool logs : {false, true})
        for (const cv::Size sz : {cv::Size(301, 257), cv::Size(97, 700)}) {
            const cv::Mat m = sample(sz.height, sz.width, logs);
            for (const double sigma : {1.0, 1.6, 6.0, 16.0, 40.0, 60.0}) {
                cv::Mat whole, split;
                cv::GaussianBlur(m, whole, cv::Size(0, 0), sigma, sigma);
                gaussian_blur(m, split, sigma);
                EXPECT_EQ(cv::norm(whole, split, cv::NORM_INF), 0.0) << sigma << " " << sz;
            }
            for (const int r : {1, 3, 5}) {
                cv::Mat whole, split;
                cv::boxFilter(m, whole, -1, cv::Size(2 * r + 1, 2 * r + 1), cv::Point(-1, -1), true, cv::BORDER_REFLECT);
                box_filter(m, split, r, cv::BORDER_REFLECT);
                EXPECT_EQ(cv::norm(whole, split, cv::NORM_INF), 0.0) << r << " " << sz;
            }
        }
}

// A distance map made by strips is the one made whole, and is cached alike.
TEST(Strips, RadiusMapSplit_TheWholeMap)
{
    Strips st(8);
    const StripScope scope(st);
    for (const cv::Size sz : {cv::Size(301, 257), cv::Size(97, 700), cv::Size(500, 1), cv::Size(1, 300)}) {
        geometry::clear_radius_map_cache();
        const cv::Mat whole = geometry::radius_map(sz.height, sz.width, 120.3, 77.8).clone();
        geometry::clear_radius_map_cache();
        const cv::Mat split = strip_radius_map(sz.height, sz.width, 120.3, 77.8);
        EXPECT_EQ(cv::norm(whole, split, cv::NORM_INF), 0.0) << sz;
        EXPECT_EQ(geometry::radius_map(sz.height, sz.width, 120.3, 77.8).data, split.data) << sz;
    }
    geometry::clear_radius_map_cache();
}

// Values gathered by strips come in row order, every step-th kept, as one
// pass over the rows gives them; counts by strips add up the same.
TEST(Strips, GatherAndCountSplit_AsOnePass)
{
    for (const int threads : {0, 1, 3, 8}) {
        const testing::MaybeStrips runner(threads);
        for (const int rows : {0, 1, 31, 33, 700, 1500}) {
            // Row y holds y % 5 values, so some strips hold none.
            const auto fill = [](int y, std::vector<float>& out) {
                for (int k = 0; k < y % 5; ++k)
                    out.push_back(static_cast<float>(y * 10 + k));
            };
            std::vector<float> all;
            for (int y = 0; y < rows; ++y)
                fill(y, all);
            for (const std::size_t step : {1, 2, 3, 7}) {
                std::vector<float> want;
                for (std::size_t i = 0; i < all.size(); i += step)
                    want.push_back(all[i]);
                EXPECT_EQ(gather_rows(rows, fill, step), want) << rows << " " << step << " " << threads;
            }
            EXPECT_EQ(count_rows(rows, [](int y) { return static_cast<std::size_t>(y % 5); }), all.size()) << rows;
        }
    }
}

// Resizes with the library's loops on the runner's threads: the pixels of
// one thread, for the kinds and scales the stages use, on odd sizes, grey
// and colour, down and up.
TEST(Strips, ResizeOnThreads_TheOneThreadPixels)
{
    cv::Mat grey(777, 1001, CV_32F), small(47, 61, CV_32F), colour;
    cv::randu(grey, 0.0, 1.0);
    cv::randu(small, 0.5, 2.0);
    cv::merge(std::vector<cv::Mat>{grey, grey * 0.5f, grey * 0.9f}, colour);
    struct Case {
        const char* name;
        const cv::Mat& src;
        cv::Size dsize;
        double f;
        int interpolation;
    };
    const Case cases[] = {{"area 0.175", grey, {}, 0.175, cv::INTER_AREA},
                          {"area 0.35", grey, {}, 0.35, cv::INTER_AREA},
                          {"area 1/4", grey, {}, 0.25, cv::INTER_AREA},
                          {"area to a size", grey, {200, 155}, 0.0, cv::INTER_AREA},
                          {"area colour", colour, {}, 0.7071, cv::INTER_AREA},
                          {"linear up", small, {1001, 777}, 0.0, cv::INTER_LINEAR},
                          {"linear colour", colour, {1403, 1090}, 0.0, cv::INTER_LINEAR},
                          {"cubic up", small, {1001, 777}, 0.0, cv::INTER_CUBIC}};
    for (const Case& c : cases) {
        cv::Mat want, got;
        cv::resize(c.src, want, c.dsize, c.f, c.f, c.interpolation);
        Strips st(8);
        const StripScope scope(st);
        strip_resize(c.src, got, c.dsize, c.f, c.f, c.interpolation);
        ASSERT_EQ(got.size(), want.size()) << c.name;
        EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0) << c.name;
    }
}

// Short kernels, both passes in each strip: the library's pixels for every
// short size, the borders the fast passes take, odd widths (a tail of
// columns), widths below one vector and images of two strips.
TEST(Strips, ShortBlursByStrips_GiveTheWholeImagePixels)
{
    Strips st(8);
    const StripScope scope(st);
    for (const cv::Size sz : {cv::Size(301, 257), cv::Size(97, 700), cv::Size(64, 64), cv::Size(1001, 65), cv::Size(5, 200)}) {
        const cv::Mat m = sample(sz.height, sz.width, true);
        for (const int border : {cv::BORDER_REFLECT_101, cv::BORDER_REFLECT, cv::BORDER_REPLICATE})
            for (const double sigma : {0.5, 0.7, 1.0, 1.2, 1.5, 1.75}) {
                cv::Mat whole, split;
                cv::GaussianBlur(m, whole, cv::Size(0, 0), sigma, sigma, border);
                gaussian_blur(m, split, sigma, border);
                EXPECT_EQ(cv::norm(whole, split, cv::NORM_INF), 0.0) << sigma << " " << sz << " " << border;
            }
    }
}

TEST(Strips, FixedBounds_AndNoSplitInsideAStrip)
{
    for (const int threads : {1, 3, 8}) {
        Strips st(threads);
        const StripScope scope(st);
        std::atomic<int> count{0}, nested{0};
        st.rows(100, [&](int y0, int y1) {
            EXPECT_EQ(y0 % Strips::kRows, 0);
            EXPECT_EQ(y1, std::min(100, y0 + Strips::kRows));
            ++count;
            // A filter called from a strip runs whole, on this thread.
            cv::Mat m(80, 10, CV_32F, cv::Scalar(1)), out;
            gaussian_blur(m, out, 1.0);
            nested += out.rows == 80;
        });
        EXPECT_EQ(count.load(), 4);
        EXPECT_EQ(nested.load(), 4);
    }
    EXPECT_EQ(current_strips(), nullptr);
}

}  // namespace
}  // namespace brennic::processing

namespace brennic::processing {
namespace {

TEST(Strips, NlmSplit_GivesTheWholeImagePixels)
{
    cv::Mat f(700, 333, CV_32F);
    cv::randn(f, 0.5, 0.05);
    cv::GaussianBlur(f, f, cv::Size(0, 0), 2.0);
    cv::Mat n(f.size(), CV_32F);
    cv::randn(n, 0.0, 0.01);
    cv::Mat u16;
    cv::Mat(cv::min(cv::max(f + n, 0.0), 1.0) * 65535.0).convertTo(u16, CV_16U);
    const cv::Mat whole = nlm_u16(u16, 900.0f);
    Strips st(8);
    const StripScope scope(st);
    const cv::Mat split = nlm_u16(u16, 900.0f);
    EXPECT_EQ(cv::norm(whole, split, cv::NORM_INF), 0.0);
    EXPECT_GT(cv::norm(whole, u16, cv::NORM_INF), 0.0);
}

}  // namespace
}  // namespace brennic::processing

namespace brennic::processing {
namespace {

// OpenCV's box filter keeps running column sums: after a few very bright
// rows their rounding is far above the faint rows' own, so a call started
// at another row gives other low bits. Thread counts must not.
TEST(Strips, BoxesGiveOnePixelsForAnyThreadCount)
{
    cv::Mat m(300, 97, CV_32F);
    cv::randu(m, 0.0, 1e-3);
    m.rowRange(20, 30) += 1e4f;
    for (const int r : {1, 4}) {
        cv::Mat whole;
        cv::boxFilter(m, whole, -1, cv::Size(2 * r + 1, 2 * r + 1), cv::Point(-1, -1), true, cv::BORDER_REFLECT);
        cv::Mat first;
        for (const int threads : {1, 3, 8}) {
            Strips st(threads);
            const StripScope scope(st);
            cv::Mat out;
            box_filter(m, out, r, cv::BORDER_REFLECT);
            if (first.empty())
                first = out;
            EXPECT_EQ(cv::norm(first, out, cv::NORM_INF), 0.0) << r << " " << threads;
            // Far from the bright rows, within the rounding of the sums.
            EXPECT_LT(cv::norm(whole.rowRange(60, 300), out.rowRange(60, 300), cv::NORM_INF), 1e-9) << r;
        }
    }
}

}  // namespace
}  // namespace brennic::processing
