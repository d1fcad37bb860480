/*
 * Checks how HistogramWidget turns a float image into 256-bin counts, how counts become a polyline
 * and what is painted. The sampling and value tests call set_image and read _lum, _chans and _hi,
 * while the curve tests pass hand-made bins to the static curve function and need no image. The
 * paint tests render with grab and count the pixels that match a colour predicate. A value v lands
 * in bin v * 255 + 0.5, cut to an integer.
 */
#include "widgets/histogram.h"

#include "qt_test_support.h"

#include <gtest/gtest.h>

#include <numeric>

namespace brennic::widgets {
namespace {

using namespace test;

// The start value decides the type in which std::accumulate adds, so std::int64_t{0} keeps the sum
// in 64 bits whatever the bin type is.
std::int64_t total(const Hist256& h)
{
    return std::accumulate(h.begin(), h.end(), std::int64_t{0});
}

class HistogramTest : public test::QtTest {
protected:
    void SetUp() override
    {
        ensure_app();
        hw.resize(400, 104);
    }
    HistogramWidget hw;
};

TEST_F(HistogramTest, Construction_EmptyFields)
{
    EXPECT_EQ(hw.height(), 104);
    EXPECT_EQ(hw.minimumHeight(), 104);
    EXPECT_EQ(hw.maximumHeight(), 104);
    EXPECT_FALSE(hw._lum);
    EXPECT_TRUE(hw._chans.empty());
    EXPECT_EQ(hw._hi, 0.0);
    EXPECT_TRUE(hw._log);
    EXPECT_EQ(hw.cursor().shape(), Qt::PointingHandCursor);
    EXPECT_TRUE(hw.toolTip().startsWith(QStringLiteral("Histograma de la imagen procesada")));
}

struct SampleCase {
    int h, w;
    std::int64_t samples;
};

TEST_F(HistogramTest, Sampling_StepFromPixelCount)
{
    // The counts reveal one step for both directions: 999 x 1000 is read whole, 1000 x 1000 gives
    // 500 * 500 with step 2, and 3000 x 4000 gives 500 * 667 with step 6. 4000 / 6 rounds up
    // because the last, partial step still yields a sample.
    for (const SampleCase& c : {SampleCase{999, 1000, 999000}, SampleCase{1000, 1000, 250000},
                                SampleCase{3000, 4000, 500 * 667}, SampleCase{1, 1, 1},
                                SampleCase{7, 3, 21}}) {
        hw.set_image(cv::Mat(c.h, c.w, CV_32F, cv::Scalar(0.5)));
        ASSERT_TRUE(hw._lum);
        EXPECT_EQ(total(*hw._lum), c.samples) << c.h << "x" << c.w;
        EXPECT_EQ((*hw._lum)[128], c.samples);  // 0.5 * 255 + 0.5 = 128
    }
}

struct BinCase {
    float v;
    int bin;
    double hi;
};

TEST_F(HistogramTest, GreyValues_BinsAndClippedWhites)
{
    // 0.994 gives 253.97, bin 253, and is not clipped; 0.995 gives 254.2, bin 254, and already is,
    // so a pixel can count as clipped without reaching bin 255. Values outside 0..1 go to the end
    // bins, and NaN goes to bin 0.
    const BinCase cases[] = {{1.0f, 255, 100.0}, {0.994f, 253, 0.0}, {0.995f, 254, 100.0},
                             {1.7f, 255, 100.0}, {-0.3f, 0, 0.0},    {0.0f, 0, 0.0},
                             {std::nanf(""), 0, 0.0}};
    for (const auto& c : cases) {
        hw.set_image(cv::Mat(10, 20, CV_32F, cv::Scalar(c.v)));
        ASSERT_TRUE(hw._lum);
        EXPECT_EQ((*hw._lum)[c.bin], 200) << c.v;
        EXPECT_EQ(hw._hi, c.hi) << c.v;
        EXPECT_TRUE(hw._chans.empty());
    }
}

TEST_F(HistogramTest, ClippedShare_IsPercentOfSamples)
{
    cv::Mat img(10, 10, CV_32F, cv::Scalar(0.2));
    // Row 0 brings 10 clipped pixels and the 0.999 below one more: 11 of 100 samples, stored as
    // 11.0 percent and not as 0.11.
    img.row(0).setTo(1.0);
    img.at<float>(1, 0) = 0.999f;
    hw.set_image(img);
    EXPECT_DOUBLE_EQ(hw._hi, 11.0);
}

TEST_F(HistogramTest, Colour_ChannelsInRgbOrderOrEmptyWhenIdentical)
{
    // Uniform colour image: identical channels only when B == G == R.
    hw.set_image(cv::Mat(4, 5, CV_32FC3, cv::Scalar(1.0, 1.0, 1.0)));
    EXPECT_TRUE(hw._chans.empty());
    EXPECT_EQ((*hw._lum)[255], 20);
    EXPECT_EQ(hw._hi, 100.0);

    // OpenCV holds the channels as B, G, R but _chans is R, G, B, so the third value must appear
    // in _chans[0]: 0.8 * 255 + 0.5 = 204.5, bin 204. One differing channel is enough to keep all
    // three.
    cv::Mat two_equal(4, 5, CV_32FC3, cv::Scalar(0.2, 0.2, 0.8));  // B = G, R differs
    hw.set_image(two_equal);
    ASSERT_EQ(hw._chans.size(), 3u);
    EXPECT_EQ(hw._chans[0][204], 20);  // red 0.8
    EXPECT_EQ(hw._chans[1][51], 20);   // green 0.2
    EXPECT_EQ(hw._chans[2][51], 20);   // blue 0.2
    // Luminance counts pixels, not channel values.
    EXPECT_EQ(total(*hw._lum), 20);
    // The weighted sum is 0.0228 + 0.1174 + 0.2392 = 0.3794, which scales to 97.2 and gives bin
    // 97.
    const int lum_bin = static_cast<int>((0.114f * 0.2f + 0.587f * 0.2f + 0.299f * 0.8f) * 255.0f + 0.5f);
    EXPECT_EQ((*hw._lum)[lum_bin], 20);
}

TEST_F(HistogramTest, ColourSameHistogramsDifferentPixels_IsEmpty)
{
    // Channels hold the same values at different places: equal histograms.
    cv::Mat img(1, 2, CV_32FC3);
    img.at<cv::Vec3f>(0, 0) = cv::Vec3f(0.1f, 0.9f, 0.1f);
    img.at<cv::Vec3f>(0, 1) = cv::Vec3f(0.9f, 0.1f, 0.9f);
    hw.set_image(img);
    EXPECT_TRUE(hw._chans.empty());
}

TEST_F(HistogramTest, NoneOrEmpty_ClearsButKeepsShare)
{
    hw.set_image(cv::Mat(5, 5, CV_32F, cv::Scalar(1.0)));
    ASSERT_EQ(hw._hi, 100.0);
    // The empty image drops the bins but not the percentage, so _hi describes the current image
    // only while _lum is set.
    hw.set_image(cv::Mat());
    EXPECT_FALSE(hw._lum);
    EXPECT_TRUE(hw._chans.empty());
    EXPECT_EQ(hw._hi, 100.0);
}

TEST_F(HistogramTest, Curve_EndBinsDoNotSetScale)
{
    const QRectF plot(10, 10, 255, 100);
    Hist256 h{};
    h[0] = 5000;  // black background
    // This bin sets the scale because bin 0 is left out of the maximum; otherwise 5000 would press
    // the other bins flat.
    h[100] = 10;
    h[50] = 5;
    for (bool log : {true, false}) {
        const QPolygonF c = HistogramWidget::curve(h, plot, log);
        ASSERT_EQ(c.size(), 256);
        EXPECT_DOUBLE_EQ(c[0].y(), plot.top());    // clipped to the top
        EXPECT_DOUBLE_EQ(c[100].y(), plot.top());  // the largest middle bin
        EXPECT_DOUBLE_EQ(c[200].y(), plot.bottom());
        EXPECT_DOUBLE_EQ(c[0].x(), plot.left());
        EXPECT_DOUBLE_EQ(c[255].x(), plot.right());
    }
    // Bin 50 holds half of the maximum 10, so it lies halfway between y 110 and y 10. The
    // logarithmic scale lifts it to about y 35.3, since log1p(5) / log1p(10) is 0.747.
    EXPECT_DOUBLE_EQ(HistogramWidget::curve(h, plot, false)[50].y(), 60.0);
    EXPECT_DOUBLE_EQ(HistogramWidget::curve(h, plot, true)[50].y(),
                     110.0 - std::log1p(5.0) / std::log1p(10.0) * 100.0);
}

TEST_F(HistogramTest, Curve_AllBlackFallsBackToOverallMaximum)
{
    const QRectF plot(0, 0, 255, 50);
    Hist256 h{};
    // The middle bins are all zero here, so 777 itself has to serve as the maximum.
    h[0] = 777;
    const QPolygonF c = HistogramWidget::curve(h, plot, true);
    EXPECT_DOUBLE_EQ(c[0].y(), 0.0);
    for (int i = 1; i < 256; ++i)
        EXPECT_DOUBLE_EQ(c[i].y(), 50.0);
    const QPolygonF empty = HistogramWidget::curve(Hist256{}, plot, false);
    EXPECT_DOUBLE_EQ(empty[0].y(), 50.0);  // no division by zero
}

const auto reddish = [](QColor c) { return c.red() > 150 && c.red() > c.green() + 60 && c.red() > c.blue() + 60; };
const auto greenish = [](QColor c) { return c.green() > 120 && c.green() > c.red() + 50 && c.green() > c.blue() + 30; };
const auto bluish = [](QColor c) { return c.blue() > 150 && c.blue() > c.red() + 60 && c.blue() > c.green() + 30; };

TEST_F(HistogramTest, Paint_EmptyStateFrameOnly)
{
    const QImage img = grab(hw);
    const QColor inner(26, 27, 31);
    EXPECT_EQ(img.pixelColor(100, 30), inner);
    EXPECT_EQ(img.pixelColor(300, 80), inner);
    EXPECT_EQ(count_pixels(img, QRect(100, 10, 4, 60), [](QColor c) { return c.red() > 40 && c.red() < 60; }), 0);
}

TEST_F(HistogramTest, Paint_ColourCurvesOnlyForColour)
{
    const QRect plot_area = hw.plot_rect().toRect().adjusted(70, 14, -8, -2);
    cv::Mat grey(64, 64, CV_32F);
    // The ramp stays below 0.9, so no pixel is clipped and the red bar for clipped whites cannot
    // be counted as a red curve.
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            grey.at<float>(y, x) = (x + 64 * y) / 4096.0f * 0.9f;
    hw.set_image(grey);
    QImage img = grab(hw);
    EXPECT_EQ(count_pixels(img, plot_area, reddish), 0);
    EXPECT_EQ(count_pixels(img, plot_area, greenish), 0);
    EXPECT_EQ(count_pixels(img, plot_area, bluish), 0);

    cv::Mat colour;
    cv::merge(std::vector<cv::Mat>{grey * 0.3, grey * 0.6, grey}, colour);
    hw.set_image(colour);
    ASSERT_EQ(hw._chans.size(), 3u);
    img = grab(hw);
    EXPECT_GT(count_pixels(img, plot_area, reddish), 20);
    EXPECT_GT(count_pixels(img, plot_area, greenish), 20);
    EXPECT_GT(count_pixels(img, plot_area, bluish), 20);
}

TEST_F(HistogramTest, Paint_RedBarOnlyAboveTenthPercent)
{
    hw.set_image(cv::Mat(10, 10, CV_32F, cv::Scalar(0.3)));
    const QRectF plot = hw.plot_rect();
    const QRect bar(static_cast<int>(plot.right()) - 2, static_cast<int>(plot.top()) + 20, 1, 30);
    // Writing _hi directly works because painting reads the field. The limit is exclusive: 0.1
    // draws nothing, while 0.11 fills all 30 pixels of the 1 x 30 strip.
    hw._hi = 0.1;
    EXPECT_EQ(count_pixels(grab(hw), bar, reddish), 0);
    hw._hi = 0.11;
    EXPECT_EQ(count_pixels(grab(hw), bar, reddish), 30);
}

TEST_F(HistogramTest, AnyClick_TogglesScaleNamedInSpanish)
{
    EXPECT_EQ(hw.scale_label(), "logarítmica");
    press(hw, QPointF(10, 10));
    EXPECT_FALSE(hw._log);
    EXPECT_EQ(hw.scale_label(), "lineal");
    press(hw, QPointF(10, 10), Qt::RightButton);
    EXPECT_TRUE(hw._log);
    EXPECT_EQ(hw.scale_label(), "logarítmica");
}

}  // namespace
}  // namespace brennic::widgets
