/*
 * Checks the dark theme by what it paints and by its palette, then the small widget helpers and
 * the conversion of OpenCV images to QImage. Widget tests first call themed_app, which creates the
 * application and applies the theme once; button colours are then read from grabbed pixels,
 * readability from contrast ratios. The ToQImage tests feed float images with values outside 0 to
 * 1, NaN, strided views and odd sizes, and hold the result against known bytes or against to_u8.
 */
#include "sources/pixels.h"
#include "widgets/helpers.h"
#include "widgets/theme.h"

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QScrollArea>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace brennic::widgets;

namespace {

QApplication& themed_app()
{
    static int argc = 1;
    static char name[] = "test_theme";
    static char* argv[] = {name, nullptr};
    // The static initialiser runs on the first call alone, so the theme is applied once, to an
    // application already there or to a new one that is left undeleted.
    static QApplication* a = [] {
        auto* app = QApplication::instance() ? static_cast<QApplication*>(QApplication::instance())
                                             : new QApplication(argc, argv);
        apply_theme(*app);
        return app;
    }();
    return *a;
}

// Colour at the middle of the left padding, clear of the text.
QColor button_fill(QPushButton* b)
{
    b->resize(120, 40);
    // The buttons of most tests are not shown, so the theme's style is put in force by hand before
    // the grab.
    b->ensurePolished();
    const QImage img = b->grab().toImage();
    return img.pixelColor(6, img.height() / 2);
}

}  // namespace

namespace {

// WCAG contrast ratio of two opaque colours.
double contrast(const QColor& a, const QColor& b)
{
    // Relative luminance: each channel is made linear, then weighted by how bright the eye sees
    // it. White gives 1 and black 0, so their contrast is (1 + 0.05) / (0 + 0.05) = 21.
    const auto lum = [](const QColor& c) {
        const auto lin = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
    };
    const double la = lum(a), lb = lum(b);
    // The brighter colour goes on top, so the order of the arguments does not matter and the
    // result is at least 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace

TEST(Theme, PlaceholdersReadable_DisabledFieldsDimmed)
{
    themed_app();
    const QPalette pal = QApplication::palette();
    const QColor base = pal.color(QPalette::Active, QPalette::Base);
    // 4.5 is the WCAG AA minimum for normal text. The next check keeps the placeholder dimmer than
    // typed text, so an empty field does not look filled in.
    EXPECT_GE(contrast(pal.color(QPalette::Active, QPalette::PlaceholderText), base), 4.5);
    EXPECT_LT(contrast(pal.color(QPalette::Active, QPalette::PlaceholderText), base),
              contrast(pal.color(QPalette::Active, QPalette::Text), base));
    EXPECT_LT(contrast(pal.color(QPalette::Disabled, QPalette::Text), base),
              contrast(pal.color(QPalette::Active, QPalette::Text), base));
}

TEST(Theme, KindMarksOfTheMosaicListHaveGlyphs)
{
    themed_app();
    const QFont f = QApplication::font();
    // Both marks lie beyond the 16-bit range and take two QChars each, so the pair has to be
    // looked up as one character.
    EXPECT_TRUE(has_glyphs(QStringLiteral("🎞"), f));
    EXPECT_TRUE(has_glyphs(QStringLiteral("🖼"), f));
    EXPECT_TRUE(has_glyphs(QStringLiteral("Vídeo: a.ser"), f));
    EXPECT_FALSE(has_glyphs(QString(QChar(0xE000)), f));  // private use: no font of the system draws it
}

TEST(Theme, PaletteRoles)
{
    themed_app();
    const QPalette pal = QApplication::palette();
    EXPECT_EQ(pal.color(QPalette::Active, QPalette::Window), QColor(36, 37, 42));
    EXPECT_EQ(pal.color(QPalette::Active, QPalette::Highlight), QColor(242, 163, 58));
    EXPECT_EQ(pal.color(QPalette::Active, QPalette::ButtonText), QColor(232, 233, 238));
    EXPECT_EQ(pal.color(QPalette::Disabled, QPalette::ButtonText), QColor(110, 112, 120));
    EXPECT_EQ(pal.color(QPalette::Disabled, QPalette::WindowText), QColor(110, 112, 120));
    // Qt keeps separate colours for windows without focus, so the field background is checked in
    // that group too.
    EXPECT_EQ(pal.color(QPalette::Inactive, QPalette::Base), QColor(26, 27, 31));
    EXPECT_EQ(QColor(ACCENT), QColor(242, 163, 58));
}

TEST(Theme, ButtonKindsPaintTheirLook)
{
    themed_app();
    QPushButton plain(QStringLiteral("a"));
    EXPECT_EQ(button_fill(&plain), QColor("#3b3d47"));

    QPushButton prim(QStringLiteral("a"));
    // The helper returns the button it was given, so it can wrap a new expression, as ghost does
    // further down.
    EXPECT_EQ(primary(&prim), &prim);
    EXPECT_EQ(button_fill(&prim), QColor("#f2a33a"));
    EXPECT_EQ(prim.cursor().shape(), Qt::PointingHandCursor);

    QPushButton checked(QStringLiteral("a"));
    checked.setCheckable(true);
    checked.setChecked(true);
    EXPECT_EQ(button_fill(&checked), QColor("#5a4a2c"));

    QPushButton seg(QStringLiteral("a"));
    // Same checked state as the button before, but the object name changes the fill from #5a4a2c
    // to the accent colour. Names and properties are set before button_fill polishes the button,
    // since Qt matches style sheet selectors at that point.
    seg.setObjectName(QStringLiteral("seg"));
    seg.setCheckable(true);
    seg.setChecked(true);
    EXPECT_EQ(button_fill(&seg), QColor("#f2a33a"));

    QPushButton stop(QStringLiteral("a"));
    stop.setProperty("stop", true);
    EXPECT_EQ(button_fill(&stop), QColor("#b3392f"));
}

TEST(Theme, DisabledTabLooksDisabled)
{
    themed_app();
    QTabWidget tabs;
    for (const char* t : {"Uno", "Dos", "Protuberancias"})
        tabs.addTab(new QWidget, QString::fromLatin1(t));
    // Tab 0 is the current one and may be painted differently, so the disabled tab 2 is compared
    // with tab 1, which is enabled and not selected.
    tabs.setTabEnabled(2, false);
    tabs.resize(500, 200);
    // Showing the widget and processing events lays out the tab bar, so tabRect gives real
    // positions.
    tabs.show();
    QApplication::processEvents();
    const QImage img = tabs.tabBar()->grab().toImage();
    // The brightest pixel of a tab is its text.
    const auto brightest = [&](int i) {
        // A tab may reach past the grabbed image, and pixels outside it cannot be read.
        const QRect r = tabs.tabBar()->tabRect(i).intersected(img.rect());
        int best = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                best = std::max(best, img.pixelColor(x, y).lightness());
        return best;
    };
    // Makes sure that text was painted at all. The disabled text then has to be more than 40
    // levels darker: beside 200, 159 passes and 160 fails.
    ASSERT_GT(brightest(1), 100);
    EXPECT_LT(brightest(2) + 40, brightest(1)) << brightest(2) << " vs " << brightest(1);
}

TEST(Theme, GhostDangerLooksLikeGhostAtRest)
{
    themed_app();
    // The two buttons share a parent, so a see-through fill shows the same background behind both.
    QWidget host;
    auto* lay = new QVBoxLayout(&host);
    auto* g = ghost(new QPushButton(QStringLiteral("a")));
    auto* d = ghost(new QPushButton(QStringLiteral("a")), true);
    lay->addWidget(g);
    lay->addWidget(d);
    // Without the flag the property is left unset, not set to false.
    EXPECT_FALSE(g->property("danger").isValid());
    EXPECT_TRUE(d->property("danger").toBool());
    EXPECT_EQ(button_fill(g), button_fill(d));
}

TEST(WidgetHelpers, LabelsGroupsAndScrollArea)
{
    themed_app();
    // The helpers return labels without a parent, so the test takes ownership of them.
    std::unique_ptr<QLabel> hint(hint_label(QStringLiteral("h")));
    EXPECT_TRUE(hint->wordWrap());
    EXPECT_TRUE(hint->property("hint").toBool());
    std::unique_ptr<QLabel> title(title_label(QStringLiteral("t")));
    EXPECT_FALSE(title->wordWrap());
    EXPECT_TRUE(title->property("title").toBool());

    auto [box, lay] = make_group(QStringLiteral("Grupo"));
    // The layout belongs to the box and goes with it, so just the box gets an owner.
    std::unique_ptr<QGroupBox> owner(box);
    EXPECT_EQ(box->title(), QStringLiteral("Grupo"));
    EXPECT_EQ(box->layout(), lay);
    EXPECT_EQ(lay->spacing(), 3);

    auto* page = new QWidget;
    // The scroll area takes over the page, so deleting the area deletes both.
    std::unique_ptr<QScrollArea> area(scrollable(page));
    EXPECT_EQ(area->widget(), page);
    EXPECT_TRUE(area->widgetResizable());
    EXPECT_EQ(area->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(area->frameShape(), QFrame::NoFrame);
}

TEST(ToQImage, GreyValuesRoundHalfUpAndSaturate)
{
    // Scaled by 255: 0.5 gives 127.5 and rounds to 128, 0.998 gives 254.49 and 254, 0.0019 gives
    // 0.48 and 0, 0.002 gives 0.51 and 1. Values below 0 or above 1 stop at 0 and 255, and NaN
    // becomes 0.
    const float vals[] = {0.5f, 0.998f, 0.999f, 0.0019f, 0.002f, -1.0f, 8.0f, NAN};
    const int want[] = {128, 254, 255, 0, 1, 0, 255, 0};
    cv::Mat m(1, 8, CV_32F);
    for (int i = 0; i < 8; ++i)
        m.at<float>(0, i) = vals[i];
    QImage img = to_qimage(m);
    ASSERT_EQ(img.format(), QImage::Format_Grayscale8);
    EXPECT_EQ(img.bytesPerLine(), 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(img.constScanLine(0)[i], want[i]) << "value " << vals[i];
    // A width of 1 shows that rows are packed: a QImage that allocates its own memory pads each
    // row to four bytes.
    cv::Mat column(3, 1, CV_32F, cv::Scalar(0.5));
    EXPECT_EQ(to_qimage(column).bytesPerLine(), 1);
    // The byte conversion used elsewhere has to round and saturate the same way.
    cv::Mat u8 = brennic::sources::to_u8(m);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(u8.at<uint8_t>(0, i), want[i]);
}

TEST(ToQImage, ColourIsReorderedAndOwnsItsPixels)
{
    QImage img;
    {
        cv::Mat m(1, 1, CV_32FC3, cv::Scalar(1.0, 0.0, 0.0));  // pure blue in B, G, R
        // The matrix is gone after this block, so the pixels read below have to be the image's
        // own.
        img = to_qimage(m);
    }
    ASSERT_EQ(img.format(), QImage::Format_RGB888);
    EXPECT_EQ(img.bytesPerLine(), 3);
    const uchar* p = img.constScanLine(0);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[1], 0);
    EXPECT_EQ(p[2], 255);

    // A strided view converts like a contiguous copy.
    cv::Mat big(4, 6, CV_32F);
    cv::randu(big, 0.0, 1.0);
    // Rows of the view are 3 values wide but 6 apart in memory; code that ignored the step would
    // pick up neighbouring pixels.
    cv::Mat view = big(cv::Rect(1, 1, 3, 2));
    QImage a = to_qimage(view), b = to_qimage(view.clone());
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.width(), 3);
}

TEST(ToQImage, LargeImagesInStrips_SameBytesAsTheByteConversion)
{
    // Odd sizes above the parallel threshold: strips end inside the image.
    cv::Mat colour(1201, 1003, CV_32FC3);
    // The range goes past both ends so that saturation happens throughout the image, and one NaN
    // is placed by hand inside it.
    cv::randu(colour, -0.2, 1.2);
    colour.at<cv::Vec3f>(600, 500)[1] = NAN;
    cv::Mat want;
    cv::cvtColor(brennic::sources::to_u8(colour), want, cv::COLOR_BGR2RGB);
    const QImage img = to_qimage(colour);
    ASSERT_EQ(img.format(), QImage::Format_RGB888);
    ASSERT_EQ(img.bytesPerLine(), 3 * 1003);
    // 3009 bytes a row without padding, compared row by row so that a failure names the place.
    for (int y = 0; y < want.rows; ++y)
        ASSERT_EQ(std::memcmp(img.constScanLine(y), want.ptr(y), 3 * 1003), 0) << "row " << y;

    cv::Mat grey(1100, 1001, CV_32F);
    cv::randu(grey, -0.2, 1.2);
    const cv::Mat g8 = brennic::sources::to_u8(grey);
    // The view starts at column 1 of the grey image, hence the offset of one byte into the full
    // conversion below.
    const QImage gi = to_qimage(grey(cv::Rect(1, 0, 1000, 1100)));
    ASSERT_EQ(gi.bytesPerLine(), 1000);
    for (int y = 0; y < g8.rows; ++y)
        ASSERT_EQ(std::memcmp(gi.constScanLine(y), g8.ptr(y) + 1, 1000), 0) << "row " << y;
}

// Links of every rich-text label (the community's «condiciones», its
// published-image link, the About dialog) and hint lines read on the dark
// window and fields.
TEST(Theme, LinksAndHints_ReadOnTheWindow)
{
    themed_app();
    const QPalette pal = QApplication::palette();
    // Nine pairs: three text roles, each on three backgrounds.
    for (const QPalette::ColorRole text : {QPalette::Link, QPalette::LinkVisited, QPalette::WindowText})
        for (const QPalette::ColorRole behind : {QPalette::Window, QPalette::Base, QPalette::AlternateBase})
            EXPECT_GE(contrast_ratio(pal.color(QPalette::Active, text), pal.color(QPalette::Active, behind)), 4.5)
                << text << " on " << behind;
    QLabel hint;
    // The property is set before polishing, because the label's own palette takes the hint colour
    // at that point.
    hint.setProperty("hint", true);
    hint.ensurePolished();
    EXPECT_GE(contrast_ratio(hint.palette().color(QPalette::WindowText), pal.color(QPalette::Window)), 4.5);
}

TEST(Theme, ContrastRatio_KnownPairs)
{
    EXPECT_DOUBLE_EQ(contrast_ratio(Qt::black, Qt::white), 21.0);
    EXPECT_DOUBLE_EQ(contrast_ratio(Qt::white, Qt::white), 1.0);
    // A grey just short of the 4.5 limit, where a small error in the formula would already show.
    EXPECT_NEAR(contrast_ratio(QColor("#777777"), Qt::white), 4.48, 0.01);
    // Black at alpha 128 over white leaves 255 × (1 − 128/255) = 127.
    EXPECT_EQ(composite(QColor(0, 0, 0, 128), Qt::white).red(), 127);
}
