/*
 * Checks image fingerprints, the wrapper that runs a function on the luminance around a disc, and
 * the smoothstep curve. The wrapper cuts a window from the luminance, hands it to the callback and
 * puts the result back: directly for grey images, as a capped per-pixel gain for colour. Callbacks
 * here record what they receive or return simple values, so the window and the gain can be worked
 * out by hand. The strip test rebuilds these steps plainly and requires identical pixels for
 * several runner settings.
 */
#include "processing/helpers.h"
#include "processing/strips.h"
#include "sources/pixels.h"
#include "runner.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>


#include <vector>

namespace brennic::processing {
namespace {

TEST(Fingerprint, NoneCopyAndReusedBlock)
{
    EXPECT_FALSE(fp(cv::Mat()).has_value());
    cv::Mat a(300, 300, CV_32FC3, cv::Scalar(0.25, 0.5, 0.75));
    const auto fa = fp(a);
    ASSERT_TRUE(fa);
    EXPECT_EQ(fa->shape, (std::vector<int>{300, 300, 3}));
    // Each sampled pixel adds 0.25 + 0.5 + 0.75 = 1.5, so the sum is 37.5.
    EXPECT_DOUBLE_EQ(fa->sum, 25 * 1.5);  // 5 rows x 5 columns sampled
    EXPECT_EQ(*fp(a), *fa);
    // Equal content in another buffer counts as different: the fingerprint tells buffers apart,
    // not just pixels.
    EXPECT_NE(*fp(a.clone()), *fa);

    // The key keeps the buffer: a new array of equal content cannot take
    // the freed block's address while the fingerprint lives.
    auto held = fp(cv::Mat(300, 300, CV_32F, cv::Scalar(1)));
    // Each pass allocates and frees a block of the same size, giving the allocator repeated
    // chances to reuse an address.
    for (int i = 0; i < 20; ++i) {
        const cv::Mat b(300, 300, CV_32F, cv::Scalar(1));
        EXPECT_NE(*fp(b), *held);
    }
}

TEST(ApplyOnLuma, WindowFollowsRadiusAbove50)
{
    const cv::Mat img(400, 400, CV_32F, cv::Scalar(0.5));
    cv::Size seen;
    auto fn = [&](const cv::Mat& c) {
        seen = c.size();
        return cv::Mat(c.size(), CV_32F, cv::Scalar(1.0));
    };
    // A radius of exactly 50 still hands over the whole image; the window starts above it.
    cv::Mat out = apply_on_luma(img, geometry::Disc{200, 200, 50}, fn);
    EXPECT_EQ(seen, img.size());
    // The default margin is 1.3 radii: 1.3 * 50.5 = 65.65.
    out = apply_on_luma(img, geometry::Disc{200, 200, 50.5}, fn);
    // m = 65.65: rows and columns 134 .. 265.
    EXPECT_EQ(seen, cv::Size(132, 132));
    EXPECT_EQ(out.at<float>(200, 200), 1.0f);
    // Row 133 lies just outside the window and keeps the input's 0.5, while the callback's 1.0
    // fills the inside.
    EXPECT_EQ(out.at<float>(133, 200), 0.5f);
    EXPECT_EQ(out.at<float>(134, 134), 1.0f);
    EXPECT_EQ(out.at<float>(265, 265), 1.0f);
    EXPECT_EQ(out.at<float>(266, 265), 0.5f);
}

TEST(ApplyOnLuma, ColourGainOnBlackCappedAt30)
{
    cv::Mat img(60, 60, CV_32FC3, cv::Scalar(0, 0, 0));
    img(cv::Rect(0, 0, 30, 60)).setTo(cv::Scalar(0.1, 0.2, 0.3));
    const cv::Mat out = apply_on_luma(img, std::nullopt, [](const cv::Mat& c) {
        return cv::Mat(c.size(), CV_32F, cv::Scalar(0.5));
    });
    // Black: gain 0.5 / 0.001 capped at 30 times 0 stays 0.
    EXPECT_EQ(out.at<cv::Vec3f>(10, 45), cv::Vec3f(0, 0, 0));
    const cv::Vec3f v = out.at<cv::Vec3f>(10, 5);
    // Hue kept: channels scaled alike.
    EXPECT_NEAR(v[2] / v[0], 3.0, 1e-5);
    // L = 0.2185, so the gain is 0.5 / 0.2195, about 2.28 and well under the cap; green goes from
    // 0.2 to about 0.456.
    const float L = 0.114f * 0.1f + 0.587f * 0.2f + 0.299f * 0.3f;
    EXPECT_NEAR(v[1], 0.2 * 0.5 / (L + 0.001), 1e-5);
}

TEST(ApplyOnLuma, WindowOffImage_CopyWithoutCall)
{
    const cv::Mat img(100, 100, CV_32F, cv::Scalar(0.3));
    bool called = false;
    // The window ends near column -422, left of the image, so there is nothing to hand over.
    const cv::Mat out = apply_on_luma(img, geometry::Disc{-500, 50, 60}, [&](const cv::Mat& c) {
        called = true;
        return c;
    });
    EXPECT_FALSE(called);
    // The caller gets its own buffer, so writing to the result cannot alter the input.
    EXPECT_NE(out.data, img.data);
    EXPECT_EQ(cv::norm(out, img, cv::NORM_INF), 0.0);
}

// The copies and conversions made by strips: the whole-image calls' pixels,
// for grey, colour and 16-bit input, a view, a window cut by the image edge
// and a strip tail of one row.
TEST(ApplyOnLuma, ByStrips_TheWholeImageSteps)
{
    cv::Mat grey(353, 301, CV_32F);
    cv::randu(grey, 0.0, 1.0);
    cv::Mat u16, bgr;
    grey.convertTo(u16, CV_16U, 65535.0);
    cv::merge(std::vector<cv::Mat>{grey * 0.7f, grey, grey * 0.9f}, bgr);
    cv::Mat big(420, 400, CV_32F);
    cv::randu(big, 0.0, 1.0);
    // Wrapping the expression in a Mat evaluates it before the lambda returns.
    const auto fn = [](const cv::Mat& c) { return cv::Mat(c * 1.5f + 0.01f); };
    struct Case {
        const char* name;
        cv::Mat img;
        geometry::Disc disc;
    };
    // For the edge case m is 132, so the window is cut to columns 0 .. 172 and rows 198 .. 352.
    const Case cases[] = {{"grey", grey, {150.5, 170.2, 100}},  {"16-bit", u16, {150.5, 170.2, 100}},
                          {"colour", bgr, {150.5, 170.2, 100}}, {"view", big(cv::Rect(13, 21, 301, 353)), {140, 160, 90}},
                          {"edge", grey, {40.0, 330.0, 120}}};
    for (const Case& c : cases) {
        // The plain steps.
        cv::Mat want;
        // No scale is given, so 16-bit input keeps its 0 .. 65535 range as float.
        c.img.convertTo(want, CV_32F);
        const cv::Mat L = sources::to_gray(c.img);
        const double m = 1.1 * c.disc.R;
        const int y0 = std::max(0, static_cast<int>(std::trunc(c.disc.cy - m)));
        // The + 1 makes the end exclusive. For cy = 170.2 and m = 110 the rows are 60 .. 280.
        const int y1 = std::min(L.rows, static_cast<int>(std::trunc(c.disc.cy + m)) + 1);
        const int x0 = std::max(0, static_cast<int>(std::trunc(c.disc.cx - m)));
        const int x1 = std::min(L.cols, static_cast<int>(std::trunc(c.disc.cx + m)) + 1);
        const cv::Rect win(x0, y0, x1 - x0, y1 - y0);
        cv::Mat crop, fresh;
        L(win).convertTo(crop, CV_32F);
        fn(crop).convertTo(fresh, CV_32F);
        if (want.channels() == 1) {
            fresh.copyTo(want(win));
        } else {
            cv::Mat gain, g3;
            // The 0.001 keeps the divisor above zero on black pixels; the clamp after it bounds
            // the gain to 0 .. 30.
            cv::divide(fresh, crop + 0.001f, gain);
            gain = cv::min(cv::max(gain, 0.0f), 30.0f);
            cv::merge(std::vector<cv::Mat>{gain, gain, gain}, g3);
            // A header onto the same pixels, so multiplying into w updates want itself.
            cv::Mat w = want(win);
            cv::multiply(w, g3, w);
        }
        for (const int threads : {0, 1, 3, 8}) {
            const testing::MaybeStrips runner(threads);
            // The margin is passed explicitly as 1.1 and must match the factor used for m above.
            const cv::Mat got = apply_on_luma(c.img, c.disc, fn, 1.1);
            ASSERT_EQ(got.type(), want.type()) << c.name;
            EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0) << c.name << " " << threads;
        }
    }
}

TEST(Smoothstep, EndsMiddleAndHardStep)
{
    EXPECT_EQ(smoothstep(0.2, 0.2, 0.5), 0.0);
    EXPECT_NEAR(smoothstep(0.35, 0.2, 0.5), 0.5, 1e-12);
    EXPECT_EQ(smoothstep(0.5, 0.2, 0.5), 1.0);
    // With equal ends the curve becomes a step: 0 at the edge itself, 1 just above it, with no
    // division by zero width.
    EXPECT_EQ(smoothstep(0.3, 0.3, 0.3), 0.0);
    EXPECT_EQ(smoothstep(0.3000001, 0.3, 0.3), 1.0);
    const cv::Mat x = (cv::Mat_<float>(1, 3) << 0.2f, 0.35f, 0.6f);
    const cv::Mat y = smoothstep(x, 0.2, 0.5);
    EXPECT_EQ(y.at<float>(0), 0.0f);
    EXPECT_NEAR(y.at<float>(1), 0.5f, 1e-6);
    EXPECT_EQ(y.at<float>(2), 1.0f);
}

}  // namespace
}  // namespace brennic::processing
