/*
 * Drives ImageView through its own methods, without mouse or keys, and checks how scale, off and
 * fit change together. A widget point p maps to the image as (p - off) / scale, so a zoom has to
 * move off to keep its anchor on the same image point. In fit mode a new widget or image size
 * recomputes scale and off, and set_scale ends that mode. The fixture stores the emitted
 * zoomChanged values in zooms.
 */
#include "widgets/image_view.h"

#include "qt_test_support.h"

#include <gtest/gtest.h>

namespace brennic::widgets {
namespace {

using test::ensure_app;
using test::solid;

class ImageViewTest : public test::QtTest {
protected:
    void SetUp() override
    {
        ensure_app();
        QObject::connect(&view, &ImageView::zoomChanged, [this](double s) { zooms.push_back(s); });
    }
    ImageView view;
    std::vector<double> zooms;
};

TEST_F(ImageViewTest, Construction_DefaultState)
{
    EXPECT_TRUE(view.main.isNull());
    EXPECT_TRUE(view.before.isNull());
    EXPECT_FALSE(view.compare);
    EXPECT_EQ(view.scale, 1.0);
    EXPECT_EQ(view.off, QPointF(0, 0));
    EXPECT_TRUE(view.fit);
    EXPECT_EQ(view.split, 0.5);
    EXPECT_FALSE(view.roi);
    EXPECT_FALSE(view._drag);
    EXPECT_FALSE(view._hold);
    EXPECT_EQ(view.minimumSize(), QSize(320, 320));
    EXPECT_EQ(view.focusPolicy(), Qt::StrongFocus);
    EXPECT_TRUE(view.hasMouseTracking());
}

TEST_F(ImageViewTest, FitIn400x300_UsesMinimumHeight320)
{
    view.resize(400, 300);
    ASSERT_EQ(view.size(), QSize(400, 320));
    view.set_images(solid(1000, 500, Qt::gray));
    // The tighter ratio wins: min(400 / 1000, 320 / 500) = 0.4, and the factor 0.98 leaves a
    // margin, giving 0.392. The image is then drawn 392 x 196 and centred, so off is (8 / 2, 124 /
    // 2) = (4, 62).
    EXPECT_DOUBLE_EQ(view.scale, 0.98 * 0.4);
    EXPECT_NEAR(view.off.x(), 4.0, 1e-9);
    EXPECT_NEAR(view.off.y(), 62.0, 1e-9);
    ASSERT_FALSE(zooms.empty());
    EXPECT_DOUBLE_EQ(zooms.back(), view.scale);
}

struct FitCase {
    QSize widget, image;
    double scale, ox, oy;
};

TEST_F(ImageViewTest, DoFit_TableOfSizes)
{
    const FitCase cases[] = {
        {{1000, 800}, {2000, 1000}, 0.49, 10, 155},
        {{1000, 800}, {10, 10}, 78.4, 108, 8},  // a fit is not clamped
    };
    for (const auto& c : cases) {
        view.resize(c.widget);
        view.set_images(solid(c.image.width(), c.image.height(), Qt::gray));
        EXPECT_NEAR(view.scale, c.scale, 1e-12);
        EXPECT_NEAR(view.off.x(), c.ox, 1e-9);
        EXPECT_NEAR(view.off.y(), c.oy, 1e-9);
    }
}

TEST_F(ImageViewTest, SameSizeImage_KeepsZoomOtherSizeRefits)
{
    view.resize(400, 320);
    view.set_images(solid(1000, 500, Qt::gray));
    // A zoom far from the fitted one makes a refit visible. The same size must keep both it and
    // the offset; only the change to 800 x 500 returns to fit.
    view.set_scale(4.0);
    const QPointF off = view.off;
    view.set_images(solid(1000, 500, Qt::red));
    EXPECT_DOUBLE_EQ(view.scale, 4.0);
    EXPECT_EQ(view.off, off);
    EXPECT_FALSE(view.fit);
    view.set_images(solid(800, 500, Qt::red));
    EXPECT_TRUE(view.fit);
    EXPECT_DOUBLE_EQ(view.scale, 0.98 * 0.5);
}

TEST_F(ImageViewTest, CompareWithoutBefore_IsDropped)
{
    view.set_images(solid(100, 100, Qt::gray), QImage(), true);
    EXPECT_FALSE(view.compare);
    view.set_images(solid(100, 100, Qt::gray), solid(100, 100, Qt::red), true);
    EXPECT_TRUE(view.compare);
}

TEST_F(ImageViewTest, NoneAfterImage_EmptiesAndReturnsToFit)
{
    view.resize(400, 320);
    view.set_images(solid(100, 100, Qt::gray));
    view.set_scale(3.0);
    ASSERT_FALSE(view.fit);
    view.set_images(QImage());
    EXPECT_FALSE(view.has_image());
    EXPECT_TRUE(view.fit);
}

TEST_F(ImageViewTest, SetScale_ZoomsAboutCentreAndClamps)
{
    view.resize(400, 320);
    view.set_images(solid(1000, 500, Qt::gray));
    view.scale = 0.5;
    view.off = QPointF(10, 20);
    const QPointF c(200, 160);
    // The centre maps to ((200 - 10) / 0.5, (160 - 20) / 0.5) = (380, 280). Keeping it there at
    // scale 1 takes off = (-180, -120).
    const QPointF before = view.to_img(c);
    view.set_scale(1.0);
    EXPECT_DOUBLE_EQ(view.scale, 1.0);
    EXPECT_NEAR(view.to_img(c).x(), before.x(), 1e-9);
    EXPECT_NEAR(view.to_img(c).y(), before.y(), 1e-9);
    EXPECT_FALSE(view.fit);
    view.set_scale(64);
    EXPECT_EQ(view.scale, 32.0);
    EXPECT_EQ(zooms.back(), 32.0);
}

TEST_F(ImageViewTest, ZoomAt_KeepsImagePointUnderPosition)
{
    view.resize(500, 400);
    view.set_images(solid(300, 200, Qt::gray));
    // The factors build on each other from the fitted 1.633. The scale peaks at 4.9 and drops to
    // 0.49, so the limits 0.02 and 32 do not interfere.
    for (double factor : {1.15, 1 / 1.15, 3.0, 0.1, 1.0356}) {
        const QPointF p(123.5, 77.25);
        const QPointF ip = view.to_img(p);
        view.zoom_at(factor, p);
        EXPECT_NEAR(view.to_img(p).x(), ip.x(), 1e-9);
        EXPECT_NEAR(view.to_img(p).y(), ip.y(), 1e-9);
    }
}

TEST_F(ImageViewTest, ZoomAtLimits_ClampsButStillEmits)
{
    view.resize(400, 320);
    view.set_images(solid(100, 100, Qt::gray));
    // 30 * 1.15 = 34.5 is cut to 32. At the limit the scale no longer changes, so off must stay
    // too; moving it by the requested 1.15 would shift the image without enlarging it.
    view.scale = 30.0;
    view.zoom_at(1.15, QPointF(50, 50));
    EXPECT_EQ(view.scale, 32.0);
    const QPointF off = view.off;
    const size_t n = zooms.size();
    view.zoom_at(1.15, QPointF(50, 50));
    EXPECT_EQ(view.scale, 32.0);
    EXPECT_EQ(view.off, off);
    EXPECT_EQ(zooms.size(), n + 1);
    EXPECT_EQ(zooms.back(), 32.0);
    view.scale = 0.02;
    view.zoom_at(1 / 1.15);
    EXPECT_EQ(view.scale, 0.02);
}

TEST_F(ImageViewTest, NoImage_ZoomAndFitDoNothing)
{
    view.resize(400, 320);
    view.zoom_at(2.0, QPointF(10, 10));
    view._do_fit();
    EXPECT_EQ(view.scale, 1.0);
    EXPECT_EQ(view.off, QPointF(0, 0));
    EXPECT_TRUE(view.fit);
    EXPECT_TRUE(zooms.empty());
    view.fit = false;
    // Fit mode is switched on even when there is nothing to fit yet.
    view.fit_view();
    EXPECT_TRUE(view.fit);
}

TEST_F(ImageViewTest, ZeroWidthWidget_StillPositiveFit)
{
    // Below the minimum only through setGeometry on a hidden widget with
    // the minimum lifted.
    view.setMinimumSize(0, 0);
    view.resize(0, 800);
    view.set_images(solid(100, 100, Qt::gray));
    // For the scale a width of 0 counts as 1, so 0.98 * 1 / 100 = 0.0098 stays above zero. The
    // offset uses the real width: (0 - 0.98) / 2 = -0.49.
    EXPECT_NEAR(view.scale, 0.0098, 1e-12);
    EXPECT_NEAR(view.off.x(), -0.49, 1e-12);
}

TEST_F(ImageViewTest, ToImgAndDivider_FollowOffset)
{
    view.resize(400, 320);
    view.set_images(solid(200, 100, Qt::gray));
    EXPECT_EQ(view.to_img(view.off), QPointF(0, 0));
    EXPECT_LT(view.to_img(QPointF(view.off.x() - 1, 0)).x(), 0);
    for (double ox : {-300.0, 0.0, 57.5}) {
        view.off = QPointF(ox, 10);
        EXPECT_DOUBLE_EQ(view._divider_x(), ox + 200 * view.scale * 0.5);
    }
}

TEST_F(ImageViewTest, Resize_RefitsOnlyInFitMode)
{
    view.resize(400, 320);
    // Qt holds back the resize event of a hidden widget until it is shown, so without this the
    // resize below would not reach the view before the checks.
    view.show();
    view.set_images(solid(200, 100, Qt::gray));
    const size_t n = zooms.size();
    view.resize(600, 400);
    QApplication::processEvents();
    EXPECT_TRUE(view.fit);
    EXPECT_DOUBLE_EQ(view.scale, 0.98 * 3.0);
    EXPECT_GT(zooms.size(), n);

    view.set_scale(1.0);
    const QPointF off = view.off;
    view.resize(700, 500);
    QApplication::processEvents();
    EXPECT_EQ(view.scale, 1.0);
    EXPECT_EQ(view.off, off);
}

}  // namespace
}  // namespace brennic::widgets
