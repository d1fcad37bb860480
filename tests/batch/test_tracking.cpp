/*
 * Checks how images of the Sun are measured against a position reference and shifted onto it.
 * Synthetic discs and a smooth random texture go through track_image, whose note tells what was
 * done, or through measure_offset, whose tx and ty are the shift that brings the image into place.
 * TrackState carries the reference between calls, so in "first" mode their order matters, while
 * "frame" mode aims at the middle of the image and stores no reference. The last tests call the
 * image helpers directly.
 */
#include "batch/tracking.h"

#include "tests/support/synthetic_sun.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

using namespace brennic;
using namespace brennic::batch;

namespace {

cv::Mat disc_image(int w, int h, double cx, double cy, double R)
{
    geometry::testing::SunSpec s;
    s.w = w;
    s.h = h;
    s.cx = cx;
    s.cy = cy;
    s.R = R;
    s.limb_u = 0.3;
    return geometry::testing::make_sun(s);
}

// A zone of chromosphere without any limb: smooth random texture.
cv::Mat texture(int w, int h, unsigned seed)
{
    cv::Mat n(h, w, CV_32F);
    cv::RNG rng(seed);
    rng.fill(n, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::GaussianBlur(n, n, cv::Size(0, 0), 4.0);
    cv::normalize(n, n, 0.2, 0.8, cv::NORM_MINMAX);
    return n;
}

// The fitted centre of `img`, read through a reference at the origin.
cv::Point2d fitted_centre(const cv::Mat& img)
{
    // The measured shift is reference minus centre, so with the reference at 0, 0 it is the centre
    // negated, and the signs are turned back on return. Tests that check rounding start from this
    // fit, since an error of a few hundredths of a pixel in the drawn centre would change a note.
    TrackReference ref;
    ref.center = cv::Point2d(0, 0);
    const auto m = measure_offset(img, &ref, "first");
    EXPECT_TRUE(m.has_value());
    return {-m->tx, -m->ty};
}

}  // namespace

TEST(Tracking, FirstImage_BecomesReferenceUnchanged)
{
    const cv::Mat img = disc_image(400, 300, 150, 140, 90);
    TrackState st;
    auto [out, note] = track_image(img, "first", st);
    EXPECT_EQ(note, "(referencia de posición)");
    // Compares buffer addresses, not pixels: an image that needs no shift must come back as the
    // same data, without resampling.
    EXPECT_EQ(out.data, img.data);
    ASSERT_TRUE(st.ref && st.ref->center);
    EXPECT_NEAR(st.ref->center->x, 150, 0.5);

    auto [again, note2] = track_image(img, "first", st);
    EXPECT_EQ(note2, "(ya centrada)");
    EXPECT_EQ(again.data, img.data);
}

TEST(Tracking, Notes_RoundHalfEvenAndKeepSigns)
{
    const cv::Mat img = disc_image(400, 300, 200, 150, 90);
    const cv::Point2d c = fitted_centre(img);
    struct Case {
        double dx, dy;
        std::string note;
    };
    // The limit here is 0.4 * 300 = 120 px, so 150 is refused, and that note drops the decimals
    // (-3.2 gives -3). A shift of 0.049 on both axes counts as centred, while 0.04, 0.06 still
    // moves the image; -0.04 prints as -0.0, keeping its sign.
    const Case cases[] = {
        {12.345, -3.0, "(movida +12.3, -3.0 px por disco)"},
        {0.3, -0.04, "(movida +0.3, -0.0 px por disco)"},
        {0.04, 0.06, "(movida +0.0, +0.1 px por disco)"},
        {0.049, 0.049, "(ya centrada)"},
        {150.0, -3.2, "(sin centrar: desplazamiento absurdo de 150,-3 px)"},
    };
    for (const auto& k : cases) {
        TrackState st;
        st.ref = TrackReference{cv::Point2d(c.x + k.dx, c.y + k.dy), cv::Mat()};
        auto [out, note] = track_image(img, "first", st);
        EXPECT_EQ(note, k.note) << k.dx << "," << k.dy;
    }
}

TEST(Tracking, JumpLimit_IsFourTenthsOfTheShorterSide)
{
    const cv::Mat img = disc_image(400, 300, 200, 150, 60);
    const cv::Point2d c = fitted_centre(img);
    TrackState st;
    // 0.4 * 300 = 120 px, so 119.9 passes and 120.2 does not. Comparing rfind(text, 0) with 0
    // tests that the note starts with the text.
    st.ref = TrackReference{cv::Point2d(c.x + 119.9, c.y), cv::Mat()};
    EXPECT_EQ(track_image(img, "first", st).second.rfind("(movida +119.9", 0), 0u);
    st.ref = TrackReference{cv::Point2d(c.x + 120.2, c.y), cv::Mat()};
    EXPECT_EQ(track_image(img, "first", st).second.rfind("(sin centrar: desplazamiento absurdo", 0), 0u);
}

TEST(Tracking, FrameMode_CentresWholeDiscAndRefusesCutDisc)
{
    // The middle of 400 x 300 is 200, 150; a disc at 170, 160 therefore moves by +30, -10.
    const cv::Mat img = disc_image(400, 300, 170, 160, 80);
    TrackState st;
    auto [out, note] = track_image(img, "frame", st);
    EXPECT_EQ(note.rfind("(movida +30.0, -10.0 px por disco", 0), 0u) << note;
    EXPECT_FALSE(st.ref.has_value());
    const auto m = measure_offset(out, nullptr, "frame");
    ASSERT_TRUE(m);
    EXPECT_NEAR(m->tx, 0.0, 0.3);
    EXPECT_NEAR(m->ty, 0.0, 0.3);

    // Centre 60 minus radius 100 puts the left edge at -40, outside the image.
    const cv::Mat cut = disc_image(400, 300, 60, 150, 100);
    EXPECT_EQ(track_image(cut, "frame", st).second, "(sin centrar: el disco no se ve entero)");
    const cv::Mat dark = cv::Mat::zeros(300, 400, CV_32F);
    EXPECT_EQ(track_image(dark, "frame", st).second, "(sin centrar: el disco no se ve entero)");
    TrackState first;
    track_image(dark, "first", first);
    EXPECT_EQ(track_image(dark, "first", first).second, "(sin centrar: no se ha encontrado el Sol)");
}

TEST(Tracking, ZoneWithoutLimb_MeasuredByCorrelation)
{
    const cv::Mat big = texture(520, 420, 3);
    const cv::Mat a = big(cv::Rect(40, 40, 400, 300)).clone();
    // Content 6 px to the left; the neutral bottom strip pins y at 0.
    const cv::Mat b = big(cv::Rect(46, 40, 400, 300)).clone();
    TrackState st;
    track_image(a, "first", st);
    // A deep copy, because assigning a cv::Mat shares its pixels and would hide a measurement that
    // changed the reference in place.
    const cv::Mat corr_before = st.ref->corr.clone();
    const auto m = measure_offset(b, &*st.ref, "first");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->method, "correlación");
    EXPECT_NEAR(m->tx, 6.0, 0.3);
    EXPECT_NEAR(m->ty, 0.0, 0.3);
    EXPECT_EQ(cv::norm(st.ref->corr, corr_before, cv::NORM_INF), 0.0);
    const auto m2 = measure_offset(b, &*st.ref, "first");
    EXPECT_EQ(m2->tx, m->tx);
}

TEST(Tracking, ReducedCopy_From901Pixels)
{
    EXPECT_EQ(_track_gray(cv::Mat::zeros(500, 900, CV_8U)).second, 1.0);
    // One pixel over 900 is enough to shrink the copy to 900 columns; three 16-bit channels become
    // one float channel.
    auto [g, s] = _track_gray(cv::Mat::zeros(500, 901, CV_16UC3));
    EXPECT_LT(s, 1.0);
    EXPECT_EQ(g.type(), CV_32F);
    EXPECT_EQ(g.cols, 900);

    // Alpha is 0, yet white must still read as 1: transparency does not darken the grey value.
    cv::Mat four(10, 10, CV_8UC4, cv::Scalar(255, 255, 255, 0));
    auto [g4, s4] = _track_gray(four);
    EXPECT_NEAR(g4.at<float>(5, 5), 1.0f, 1e-6);
}

TEST(Tracking, CorrImage_NeutralisesBottomStrip)
{
    cv::Mat g(900, 10, CV_32F);
    // Rows 450 to 899 are 1, so both rows sampled below start equal. The strip begins at 828 =
    // 0.92 * 900, and the input must keep its own values.
    for (int y = 0; y < g.rows; ++y)
        g.row(y).setTo(y < 450 ? 0.0f : 1.0f);
    const cv::Mat c = _corr_img(g);
    EXPECT_EQ(c.at<float>(827, 0), 1.0f);
    EXPECT_EQ(c.at<float>(828, 0), 0.5f);
    EXPECT_EQ(g.at<float>(828, 0), 1.0f);
}

TEST(Tracking, Translate_KeepsTypeAndBlackMargin)
{
    cv::Mat u8(50, 60, CV_8UC3, cv::Scalar(200, 200, 200));
    const cv::Mat m = translate_image(u8, 5.5, -2.0);
    EXPECT_EQ(m.type(), CV_8UC3);
    EXPECT_EQ(m.at<cv::Vec3b>(20, 2), cv::Vec3b(0, 0, 0));
    cv::Mat f(50, 60, CV_32F, cv::Scalar(1.0f));
    // A half-pixel shift across these sharp edges makes an interpolator with negative weights
    // overshoot; the result must still stay within 0 to 1.
    f(cv::Rect(20, 0, 20, 50)).setTo(0.0f);
    double lo, hi;
    cv::minMaxLoc(translate_image(f, 0.5, 0.0), &lo, &hi);
    EXPECT_GE(lo, 0.0);
    EXPECT_LE(hi, 1.0);
}
