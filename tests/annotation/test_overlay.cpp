/*
 * Checks two steps that put annotations onto an image: blend_overlay lays a premultiplied ARGB
 * QImage over a float cv::Mat, and AnnotScene::render_overlay paints a scene's items into such a
 * QImage. The blend tests compare single pixels with hand-worked values, and a large result with
 * one blend_rows call over all its rows. The render tests add items to a scene, draw it at a size
 * other than its scene units, and probe pixels inside and outside the items.
 */
#include "annotation/overlay.h"
#include "annotation/scene.h"
#include "tests/annotation/annot_support.h"

#include <QGraphicsPixmapItem>

#include <cmath>
#include <stdexcept>

namespace brennic::annotation::test {
namespace {

QImage overlay_of(int w, int h, QRgb premultiplied)
{
    // A QImage starts with undefined pixels. fill() stores the number as it is in this format, so
    // the caller must pass colours already multiplied by alpha.
    QImage ov(w, h, QImage::Format_ARGB32_Premultiplied);
    ov.fill(premultiplied);
    return ov;
}

cv::Vec3f px(const cv::Mat& m, int y, int x)
{
    return m.at<cv::Vec3f>(y, x);
}

TEST(BlendOverlay, TransparentOpaqueAndHalfPixels)
{
    const cv::Mat grey(3, 2, CV_32F, cv::Scalar(0.3f));
    cv::Mat out = blend_overlay(grey, overlay_of(2, 3, 0));
    ASSERT_EQ(out.type(), CV_32FC3);
    EXPECT_EQ(px(out, 2, 1), cv::Vec3f(0.3f, 0.3f, 0.3f));

    const cv::Mat colour(3, 2, CV_32FC3, cv::Scalar(0.1f, 0.2f, 0.9f));
    out = blend_overlay(colour, overlay_of(2, 3, qRgba(200, 100, 50, 255)));
    // Channels come out in OpenCV's blue, green, red order, so index 0 holds the 50 of qRgba(200,
    // 100, 50).
    EXPECT_FLOAT_EQ(px(out, 0, 0)[0], 50 / 255.0f);
    EXPECT_FLOAT_EQ(px(out, 0, 0)[1], 100 / 255.0f);
    EXPECT_FLOAT_EQ(px(out, 0, 0)[2], 200 / 255.0f);

    // Premultiplied red 128 at alpha 128 over grey 0.5.
    const cv::Mat half(1, 1, CV_32F, cv::Scalar(0.5f));
    out = blend_overlay(half, overlay_of(1, 1, qRgba(128, 0, 0, 128)));
    // 128 / 255 = 0.50196 is both red and alpha. The base keeps 1 - 0.50196 = 0.49804 of its 0.5,
    // which is 0.2490, and red adds 0.50196 to reach 0.7510.
    EXPECT_NEAR(px(out, 0, 0)[0], 0.2490, 1e-4);
    EXPECT_NEAR(px(out, 0, 0)[1], 0.2490, 1e-4);
    EXPECT_NEAR(px(out, 0, 0)[2], 0.7510, 1e-4);
}

TEST(BlendOverlay, ClipsBaseOutsideUnitRange)
{
    cv::Mat base(2, 2, CV_32FC3, cv::Scalar(-1.0f, 2.0f, 0.5f));
    // NaN fails every ordered comparison, so a clip can let it through; the blend has to turn it
    // into 0.
    base.at<cv::Vec3f>(1, 1) = cv::Vec3f(NAN, 0.25f, 0.25f);
    const cv::Mat out = blend_overlay(base, overlay_of(2, 2, 0));
    EXPECT_EQ(px(out, 0, 0), cv::Vec3f(0.0f, 1.0f, 0.5f));
    EXPECT_EQ(px(out, 1, 1)[0], 0.0f);
}

TEST(BlendOverlay, StripsEqualOneSerialPass)
{
    const int w = 37, h = 600;
    cv::Mat base(h, w, CV_32FC3);
    cv::randu(base, -0.2, 1.2);
    QImage ov(w, h, QImage::Format_ARGB32_Premultiplied);
    cv::RNG rng(7);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Alpha is drawn first and bounds the colours, because a premultiplied component may
            // not exceed its alpha.
            const int a = rng.uniform(0, 256);
            ov.setPixel(x, y, qRgba(rng.uniform(0, a + 1), rng.uniform(0, a + 1),
                                    rng.uniform(0, a + 1), a));
        }
    const cv::Mat parallel = blend_overlay(base, ov);
    cv::Mat serial(h, w, CV_32FC3);
    blend_rows(base, ov, serial, 0, h);
    EXPECT_EQ(cv::norm(parallel, serial, cv::NORM_INF), 0.0);
    // Grey bases give three equal channels.
    cv::Mat grey(h, w, CV_32F);
    cv::randu(grey, 0.0, 1.0);
    const cv::Mat g = blend_overlay(grey, overlay_of(w, h, 0));
    std::vector<cv::Mat> ch;
    cv::split(g, ch);
    EXPECT_EQ(cv::norm(ch[0], grey, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(ch[2], grey, cv::NORM_INF), 0.0);
}

TEST(BlendOverlay, WrongSizeFailsBeforeAnything)
{
    const cv::Mat base(10, 10, CV_32FC3, cv::Scalar(0.5f));
    // One side is wrong at a time, so a check of only the width or only the height would fail
    // here.
    EXPECT_THROW(blend_overlay(base, overlay_of(10, 9, 0)), std::invalid_argument);
    EXPECT_THROW(blend_overlay(base, overlay_of(9, 10, 0)), std::invalid_argument);
}

class RenderTest : public QtTest {
protected:
    AnnotScene scene;
};

TEST_F(RenderTest, ItemsAloneWithoutBackgroundOrMarks_StateRestored)
{
    scene.set_base(widgets::test::solid(2000, 1000, Qt::blue));
    // The render shrinks 1000 x 500 units to 200 x 100 pixels, a factor of 0.2, so the item covers
    // pixels 20 to 40.
    auto* item = new PlainItem(100, 100, 100, 100);  // (100..200) of 1000 x 500
    scene.addItem(item);
    item->setSelected(true);
    const QImage ov = scene.render_overlay(200, 100);
    ASSERT_EQ(ov.size(), QSize(200, 100));
    EXPECT_EQ(ov.format(), QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(ov.pixelColor(30, 30), QColor(255, 0, 0));
    EXPECT_EQ(qAlpha(ov.pixel(5, 5)), 0);    // no background
    EXPECT_EQ(qAlpha(ov.pixel(17, 17)), 0);  // no selection mark
    // The selection is dropped and stays dropped, while the background and the flags below are as
    // before the call.
    EXPECT_FALSE(item->isSelected());
    EXPECT_TRUE(scene.bg_item->isVisible());
    EXPECT_TRUE(scene.draw_bg);
    EXPECT_FALSE(scene.exporting);
}

TEST_F(RenderTest, StretchesImageRectOntoTarget_WorksWithoutBackground)
{
    auto* item = new PlainItem(0, 0, 500, 500);  // left-top quarter of 1000 x 1000
    scene.addItem(item);
    // With no base the scene is 1000 x 1000 units. Width scales by 0.4 and height by 0.1, so the
    // item ends at pixel 200 across and 50 down.
    const QImage ov = scene.render_overlay(400, 100);
    EXPECT_EQ(ov.pixelColor(190, 40), QColor(255, 0, 0));
    EXPECT_EQ(qAlpha(ov.pixel(210, 40)), 0);
    EXPECT_EQ(qAlpha(ov.pixel(190, 60)), 0);
}

}  // namespace
}  // namespace brennic::annotation::test
