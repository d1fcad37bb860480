/*
 * Holds the 16-bit non-local means filter to the pixels of OpenCV's fastNlMeansDenoising, with no
 * tolerance. Seeded generators make the images, library_nlm gives the reference, and both nlm_u16
 * and _nlm_u16_portable are compared with it, alone and while a StripScope is active. Views, thin
 * images and masks are covered because the filter reads up to 9 pixels around each pixel: 7 for
 * the search window and 2 for the patch.
 */
#include "processing/nlm.h"
#include "processing/strips.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace brennic::processing {
namespace {

cv::Mat noisy_step(unsigned seed)
{
    cv::Mat img(64, 64, CV_16U, cv::Scalar(10000));
    img(cv::Rect(32, 0, 32, 64)).setTo(40000);
    // The noise has both signs, so it is added in float; the conversion back rounds and saturates
    // to 16 bits.
    cv::Mat n(img.size(), CV_32F);
    cv::RNG rng(seed);
    rng.fill(n, cv::RNG::NORMAL, 0.0, 800.0);
    cv::Mat f;
    img.convertTo(f, CV_32F);
    f += n;
    f.convertTo(img, CV_16U);
    return img;
}

double flat_sigma(const cv::Mat& u16)
{
    cv::Scalar mean, sd;
    // Columns 4 to 23 lie wholly on the dark side of the step at column 32; a region across it
    // would count the jump of 30000 as noise.
    cv::meanStdDev(u16(cv::Rect(4, 4, 20, 56)), mean, sd);
    return sd[0];
}

TEST(Nlm, NoisyStep_NoiseFallsEdgeStays)
{
    const cv::Mat img = noisy_step(3);
    const cv::Mat before = img.clone();
    // The strength is twice the noise sigma of 800, enough to average noise while the step of
    // 30000 stays far out of reach.
    const cv::Mat out = nlm_u16(img, 1600.0f);
    ASSERT_EQ(out.type(), CV_16UC1);
    ASSERT_EQ(out.size(), img.size());
    EXPECT_EQ(cv::norm(img, before, cv::NORM_INF), 0.0);
    EXPECT_LT(flat_sigma(out), 0.4 * flat_sigma(img));
    // Across the step the two sides keep their levels.
    EXPECT_NEAR(out.at<uint16_t>(32, 29), 10000, 1200);
    // Columns 29 and 34 are each the third from the step, so their 5-pixel patches end right at it
    // without crossing.
    EXPECT_NEAR(out.at<uint16_t>(32, 34), 40000, 1200);
}

TEST(Nlm, WeakStrength_ChangesLittle)
{
    const cv::Mat img = noisy_step(5);
    const cv::Mat out = nlm_u16(img, 1.0f);
    // With a strength of 1 against noise of 800, other patches get next to no weight and each
    // pixel keeps nearly its own value.
    EXPECT_GT(flat_sigma(out), 0.9 * flat_sigma(img));
}

// The library's filter with the same settings, the reference for every bit.
cv::Mat library_nlm(const cv::Mat& u16, float h)
{
    cv::Mat out;
    // OpenCV takes 16-bit input only with NORM_L1, and that overload wants the strength as a
    // vector, here one value for one channel.
    cv::fastNlMeansDenoising(u16, out, std::vector<float>{h}, 5, 15, cv::NORM_L1);
    return out;
}

cv::Mat to_u16(const cv::Mat& f)
{
    cv::Mat u;
    // Clipping comes before scaling, so -0.1 becomes 0 and 1.2 becomes 65535.
    cv::Mat(cv::min(cv::max(f, 0.0), 1.0) * 65535.0).convertTo(u, CV_16U);
    return u;
}

// Smooth structure with noise, the kind of plane the stages denoise.
cv::Mat textured(int rows, int cols, unsigned seed)
{
    cv::Mat f(rows, cols, CV_32F);
    cv::RNG rng(seed);
    rng.fill(f, cv::RNG::NORMAL, 0.5, 0.15);
    // The blur turns the first noise into soft structure; the second, added afterwards, stays
    // pixel-sized at about 1311 levels.
    cv::GaussianBlur(f, f, cv::Size(0, 0), 2.0);
    cv::Mat n(f.size(), CV_32F);
    rng.fill(n, cv::RNG::NORMAL, 0.0, 0.02);
    return to_u16(f + n);
}

// Any level next to any other: the largest distances and weights.
cv::Mat full_range(int rows, int cols, unsigned seed)
{
    cv::Mat u(rows, cols, CV_16U);
    // The upper bound is exclusive, so 65536 is needed for 65535 to occur.
    cv::RNG(seed).fill(u, cv::RNG::UNIFORM, 0, 65536);
    return u;
}

// Two flat levels with a sharp edge and sparse extremes.
cv::Mat edges(int rows, int cols, unsigned seed)
{
    cv::Mat u(rows, cols, CV_16U, cv::Scalar(900));
    u.colRange(cols / 3, cols).setTo(61000);
    cv::RNG rng(seed);
    // One draw for every 50 pixels, 252 for a 90 by 140 image; a position may be drawn twice.
    for (int i = 0; i < rows * cols / 50; ++i)
        u.at<uint16_t>(rng.uniform(0, rows), rng.uniform(0, cols)) = rng.uniform(0, 2) ? 65535 : 0;
    return u;
}

struct LibraryCase {
    std::string name;
    // Makes the image when its case runs. A returned view shares ownership of its parent's pixels,
    // so the parent outlives the lambda and still surrounds the view.
    std::function<cv::Mat()> make;
    float h;
};

TEST(Nlm, LibraryPixels_ForSizesContentsAndStrengths)
{
    // The sizes matter as much as the contents: an image of 8 by 9 is smaller than the 9-pixel
    // reach, so its border needs more than one reflection or every pixel it has.
    const std::vector<LibraryCase> cases{
        {"one pixel", [] { return full_range(1, 1, 1); }, 300.0f},
        {"thin row", [] { return textured(1, 37, 2); }, 900.0f},
        {"thin column", [] { return textured(29, 1, 3); }, 900.0f},
        {"tiny odd", [] { return textured(5, 7, 4); }, 2500.0f},
        {"below the border", [] { return full_range(8, 9, 5); }, 20000.0f},
        {"odd tile tails", [] { return textured(67, 301, 6); }, 1200.0f},
        {"weak", [] { return textured(40, 45, 7); }, 0.4f},
        {"strength one", [] { return edges(41, 39, 8); }, 1.0f},
        {"no strength", [] { return edges(23, 31, 9); }, 0.0f},
        {"strong", [] { return full_range(33, 70, 10); }, 60000.0f},
        {"very strong", [] { return full_range(20, 20, 11); }, 1e7f},
        {"edges", [] { return edges(90, 140, 12); }, 4000.0f},
        {"full range", [] { return full_range(50, 83, 13); }, 15000.0f},
        {"constant", [] { return cv::Mat(30, 30, CV_16U, cv::Scalar(12345)); }, 500.0f},
        {"a view", [] { return textured(60, 90, 14)(cv::Rect(3, 5, 71, 44)); }, 1500.0f},
    };
    for (const LibraryCase& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat img = c.make();
        const cv::Mat want = library_nlm(img, c.h);
        EXPECT_EQ(cv::norm(nlm_u16(img, c.h), want, cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(_nlm_u16_portable(img, c.h), want, cv::NORM_INF), 0.0);
    }
}

// The border of a view comes from the image around it as far as that
// reaches, on every side, as the library takes it; alone and by strips.
TEST(Nlm, ViewsAtAndNearTheirImageEdges_TheLibraryPixels)
{
    const cv::Mat big = textured(150, 120, 15);
    // The margins are chosen around the reach of 9: none at two opposite corners, 2 or 3 pixels on
    // every side, exactly 9 on every side, then a full row and a full column.
    for (const cv::Rect r : {cv::Rect(0, 0, 50, 70), cv::Rect(3, 2, 114, 146), cv::Rect(70, 80, 50, 70),
                             cv::Rect(9, 9, 102, 132), cv::Rect(0, 40, 120, 1), cv::Rect(60, 0, 1, 150)}) {
        const cv::Mat view = big(r);
        const cv::Mat want = library_nlm(view, 1500.0f);
        EXPECT_EQ(cv::norm(nlm_u16(view, 1500.0f), want, cv::NORM_INF), 0.0) << r;
        // The strips are declared before the scope, so the scope ends first and never refers to
        // destroyed strips.
        Strips st(8);
        const StripScope scope(st);
        EXPECT_EQ(cv::norm(nlm_u16(view, 1500.0f), want, cv::NORM_INF), 0.0) << r;
    }
}

TEST(Nlm, LibraryPixels_OverStripsOfAPipelineCall)
{
    const cv::Mat img = textured(300, 261, 15);
    const cv::Mat want = library_nlm(img, 700.0f);
    Strips st(4);
    const StripScope scope(st);
    EXPECT_EQ(cv::norm(nlm_u16(img, 700.0f), want, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(_nlm_u16_portable(img, 700.0f), want, cv::NORM_INF), 0.0);
}

// Only the wanted pixels are sure to be filtered; whole tiles without one
// may be skipped (0), and skipping changes no wanted pixel.
TEST(Nlm, WantedPixels_TheLibraryPixelsThere)
{
    const cv::Mat img = textured(150, 600, 16);
    const cv::Mat want = library_nlm(img, 800.0f);
    cv::Mat need(img.size(), CV_8U, cv::Scalar(0));
    cv::circle(need, cv::Point(420, 90), 25, cv::Scalar(255), cv::FILLED);
    // A lone pixel marked 1 instead of 255: any value but zero means wanted, and its tile must be
    // filtered for it alone.
    need.at<uint8_t>(3, 5) = 1;
    for (const cv::Mat& out : {nlm_u16(img, 800.0f, need), _nlm_u16_portable(img, 800.0f, need)}) {
        for (int y = 0; y < img.rows; ++y)
            for (int x = 0; x < img.cols; ++x)
                if (need.at<uint8_t>(y, x)) {
                    // Only wanted pixels are compared; the others may hold a filtered value or 0,
                    // and callers must not read them.
                    ASSERT_EQ(out.at<uint16_t>(y, x), want.at<uint16_t>(y, x)) << y << "," << x;
                }
        // Rows 96..127 of columns 0..255 hold no wanted pixel: skipped.
        EXPECT_EQ(cv::countNonZero(out(cv::Rect(0, 96, 256, 32))), 0);
    }
    // The mask has the wrong size and unset contents, so it has to be refused by its size.
    EXPECT_THROW(nlm_u16(img, 800.0f, cv::Mat(10, 10, CV_8U)), std::invalid_argument);
}

TEST(Nlm, WrongType_Throws)
{
    EXPECT_THROW(nlm_u16(cv::Mat(8, 8, CV_32F, cv::Scalar(0)), 10.0f), std::invalid_argument);
}

}  // namespace
}  // namespace brennic::processing
