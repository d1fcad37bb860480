#include "widgets/image_view.h"

#include "qt_test_support.h"

#include <gtest/gtest.h>

namespace brennic::widgets {
namespace {

using test::count_pixels;
using test::ensure_app;
using test::grab;
using test::near;
using test::solid;

const QColor BG(20, 20, 22);
const QColor ACCENT_C(242, 163, 58);

bool is_red(QColor c) { return c.red() > 200 && c.green() < 40 && c.blue() < 40; }
bool is_blue(QColor c) { return c.blue() > 200 && c.red() < 40 && c.green() < 40; }

class PaintTest : public test::QtTest {
protected:
    void SetUp() override
    {
        ensure_app();
        view.resize(400, 320);
        // Shown, so that no pending resize refits a view placed by hand.
        view.show();
        QApplication::processEvents();
    }
    // 1000 x 500 in 400 x 320: scale 0.392, image at x 4..396, y 62..258.
    void compare_images()
    {
        view.set_images(solid(1000, 500, Qt::red), solid(1000, 500, Qt::blue), true);
    }
    ImageView view;
};

TEST_F(PaintTest, EmptyState_BackgroundAndNoOverlays)
{
    view.roi = RegionRect{0, 0, 100, 100};
    view.show_roi = true;
    view.limb_pts = {QPointF(20, 20)};
    const QImage img = grab(view);
    EXPECT_EQ(img.pixelColor(0, 0), BG);
    EXPECT_EQ(img.pixelColor(399, 319), BG);
    EXPECT_EQ(img.pixelColor(20, 20), BG);  // no limb point at (20, 20)
    // The centred text leaves the top band empty, and marks the middle.
    EXPECT_EQ(count_pixels(img, QRect(0, 0, 400, 60), [](QColor c) { return c != BG; }), 0);
    EXPECT_GT(count_pixels(img, QRect(0, 100, 400, 120), [](QColor c) { return c != BG; }), 0);
}

TEST_F(PaintTest, FittedImage_BackgroundAroundImage)
{
    view.set_images(solid(1000, 500, Qt::red));
    const QImage img = grab(view);
    EXPECT_EQ(img.pixelColor(200, 30), BG);   // above the image
    EXPECT_EQ(img.pixelColor(1, 160), BG);    // left margin
    EXPECT_TRUE(is_red(img.pixelColor(200, 160)));
    EXPECT_TRUE(is_red(img.pixelColor(5, 63)));
    EXPECT_TRUE(is_red(img.pixelColor(394, 256)));
}

TEST_F(PaintTest, Comparison_BeforeLeftAfterRightDividerAndHandle)
{
    compare_images();
    view.ap_overlay = ApOverlay{64, {{0, 0, true}, {500, 250, true}}};
    const QImage img = grab(view);
    EXPECT_TRUE(is_blue(img.pixelColor(100, 100)));
    EXPECT_TRUE(is_blue(img.pixelColor(190, 240)));
    EXPECT_TRUE(is_red(img.pixelColor(300, 100)));
    EXPECT_TRUE(is_red(img.pixelColor(210, 240)));
    // Divider at x = 200 over the whole height, also outside the image.
    EXPECT_GT(count_pixels(img, QRect(199, 40, 2, 1),
                           [](QColor c) { return c.red() > 200 && c.green() > 200 && c.blue() > 200; }),
              0);
    // Handle disc in the accent colour at mid-height.
    EXPECT_TRUE(near(img.pixelColor(200, 160 + 9), ACCENT_C, 6));
    EXPECT_TRUE(near(img.pixelColor(200 - 9, 160 - 7), ACCENT_C, 6));
    // Corner labels: dark boxes at top left and top right.
    EXPECT_LT(img.pixelColor(14, 14).red(), 15);
    EXPECT_LT(img.pixelColor(400 - 14, 14).red(), 15);
    // The alignment overlay is not drawn in the split view.
    EXPECT_EQ(count_pixels(img, QRect(0, 0, 400, 320),
                           [](QColor c) { return c.green() > 150 && c.red() < 100 && c.blue() < 180; }),
              0);
}

TEST_F(PaintTest, ComparisonPannedPastDivider_HidesBefore)
{
    compare_images();
    view.fit = false;
    view.off = QPointF(-250, 62);  // image at -250..142, divider at -54
    const QImage img = grab(view);
    EXPECT_EQ(count_pixels(img, img.rect(), is_blue), 0);
    EXPECT_GT(count_pixels(img, img.rect(), is_red), 1000);
}

TEST_F(PaintTest, SpaceHold_ShowsBeforeUnlessComparing)
{
    view.set_images(solid(1000, 500, Qt::red), solid(1000, 500, Qt::blue), false);
    view._hold = true;
    QImage img = grab(view);
    EXPECT_TRUE(is_blue(img.pixelColor(300, 160)));
    EXPECT_LT(img.pixelColor(14, 14).red(), 15);  // "ANTES" label box

    view.set_images(solid(1000, 500, Qt::red));
    img = grab(view);
    EXPECT_TRUE(is_red(img.pixelColor(300, 160)));
    EXPECT_EQ(img.pixelColor(14, 14), BG);  // no label without a before image

    compare_images();
    img = grab(view);
    EXPECT_TRUE(is_blue(img.pixelColor(100, 160)));
    EXPECT_TRUE(is_red(img.pixelColor(300, 160)));
}

TEST_F(PaintTest, SmoothingBelowTwo_HardBlocksFromTwo)
{
    QImage checker(40, 40, QImage::Format_Grayscale8);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x)
            checker.scanLine(y)[x] = ((x + y) & 1) ? 255 : 0;
    view.set_images(checker);
    view.off = QPointF(10.3, 10.3);
    const auto greys = [](QColor c) { return c.red() > 30 && c.red() < 225; };
    view.scale = 2.0;
    EXPECT_EQ(count_pixels(grab(view), QRect(20, 20, 60, 60), greys), 0);
    view.scale = 1.99;
    EXPECT_GT(count_pixels(grab(view), QRect(20, 20, 60, 60), greys), 100);
}

TEST_F(PaintTest, LowZoom_ShowsWholeImageAtItsPlace)
{
    // A left half black, right half white image at 4 % zoom.
    QImage img(5000, 2500, QImage::Format_RGB888);
    img.fill(Qt::black);
    for (int y = 0; y < 2500; ++y)
        memset(img.scanLine(y) + 3 * 2500, 255, 3 * 2500);
    view.set_images(img);
    view.scale = 0.04;
    view.off = QPointF(50, 60);  // image at x 50..250, y 60..160
    const QImage out = grab(view);
    EXPECT_EQ(out.pixelColor(60, 100), QColor(0, 0, 0));
    EXPECT_EQ(out.pixelColor(240, 100), QColor(255, 255, 255));
    EXPECT_EQ(out.pixelColor(45, 100), BG);
    EXPECT_EQ(out.pixelColor(255, 100), BG);
    EXPECT_EQ(out.pixelColor(150, 165), BG);
    // The edge between the halves sits at x = 150.
    EXPECT_LT(out.pixelColor(148, 100).red(), 60);
    EXPECT_GT(out.pixelColor(152, 100).red(), 195);
}

TEST_F(PaintTest, LowZoomNewImageSameSize_ShowsNewPixels)
{
    view.set_images(solid(4000, 2000, Qt::black));
    view.scale = 0.05;
    view.fit = false;
    view.off = QPointF(0, 0);
    EXPECT_EQ(grab(view).pixelColor(100, 50), QColor(0, 0, 0));
    view.set_images(solid(4000, 2000, Qt::white));
    ASSERT_EQ(view.scale, 0.05);
    EXPECT_EQ(grab(view).pixelColor(100, 50), QColor(255, 255, 255));
    view.set_images(solid(4000, 2000, Qt::red), solid(4000, 2000, Qt::green), false);
    view._hold = true;
    EXPECT_EQ(grab(view).pixelColor(100, 50), QColor(0, 255, 0));
}

TEST_F(PaintTest, Roi_DrawnOnlyWhenShown)
{
    view.set_images(solid(200, 100, Qt::black));
    view.scale = 1.0;
    view.off = QPointF(50, 50);
    view.roi = RegionRect{20, 20, 120, 80};  // widget 70..170, 70..130
    const auto green = [](QColor c) { return c.green() > 200 && c.red() < 60 && c.blue() > 60 && c.blue() < 150; };
    EXPECT_EQ(count_pixels(grab(view), view.rect(), green), 0);
    view.show_roi = true;
    const QImage img = grab(view);
    EXPECT_GT(count_pixels(img, QRect(70, 68, 100, 4), green), 30);   // top edge, dashed
    EXPECT_LT(count_pixels(img, QRect(70, 68, 100, 4), green), 400);
    EXPECT_EQ(count_pixels(img, QRect(80, 80, 80, 40), green), 0);    // no fill
}

TEST_F(PaintTest, LimbOverlay_CircleAndPoints)
{
    view.set_images(solid(200, 200, Qt::black));
    view.scale = 1.0;
    view.off = QPointF(0, 0);
    view.limb_circle = LimbCircle{100, 100, 60};
    view.limb_pts = {QPointF(40, 100), QPointF(160, 100)};
    const QImage img = grab(view);
    const auto cyan = [](QColor c) { return c.blue() > 150 && c.green() > 150 && c.red() < 60; };
    // Dashed ring of radius 60: many cyan pixels, none inside or far outside.
    EXPECT_GT(count_pixels(img, QRect(30, 30, 140, 140), cyan), 150);
    EXPECT_EQ(count_pixels(img, QRect(60, 60, 80, 80), cyan), 0);
    EXPECT_EQ(count_pixels(img, QRect(0, 0, 30, 30), cyan), 0);
    EXPECT_TRUE(near(img.pixelColor(40, 100), ACCENT_C, 4));
    EXPECT_TRUE(near(img.pixelColor(160, 100), ACCENT_C, 4));
}

TEST_F(PaintTest, ApOverlay_SquaresOrPointsBySide)
{
    view.set_images(solid(4000, 4000, Qt::black));
    view.off = QPointF(0, 0);
    const auto green = [](QColor c) { return c.green() > 100 && c.red() < 60; };
    // Box at image (1000, 1000) with the square flag, box at (2000, 1000) without.
    view.ap_overlay = ApOverlay{64, {{1000, 1000, true}, {2000, 1000, false}}};

    view.scale = 0.05;  // side 3.2: both are points at their centres
    QImage img = grab(view);
    EXPECT_EQ(count_pixels(img, QRect(48, 48, 6, 6), green), 1);
    EXPECT_EQ(count_pixels(img, QRect(98, 48, 6, 6), green), 1);

    view.scale = 0.1;  // side 6.4: the flagged box becomes a square outline
    img = grab(view);
    EXPECT_GT(count_pixels(img, QRect(99, 99, 9, 9), green), 12);
    EXPECT_EQ(count_pixels(img, QRect(199, 99, 9, 9), green), 1);
}

TEST_F(PaintTest, ApOverlay_SkipsBoxesBeyondOneSide)
{
    view.set_images(solid(400, 400, Qt::black));
    view.scale = 1.0;
    view.off = QPointF(0, 0);
    const auto green = [](QColor c) { return c.green() > 100 && c.red() < 60; };
    view.ap_overlay = ApOverlay{100, {{-100, 100, true}}};  // right edge touches x = 0
    EXPECT_GT(count_pixels(grab(view), QRect(0, 100, 2, 100), green), 50);
    view.ap_overlay = ApOverlay{100, {{-100.5, 100, true}}};
    EXPECT_EQ(count_pixels(grab(view), QRect(0, 100, 2, 100), green), 0);
}

}  // namespace
}  // namespace brennic::widgets
