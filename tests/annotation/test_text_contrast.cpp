// Every text drawn on the image reads on its backdrop, whatever lies
// behind it: at least 4.5 : 1 against the box over white and over black.
#include "annotation/drawing.h"
#include "annotation/measures.h"
#include "annotation/region.h"
#include "annotation/region_items.h"
#include "annotation/scene.h"
#include "tests/annotation/annot_support.h"
#include "tests/annotation/item_test_support.h"
#include "widgets/theme.h"

#include <QPainter>

namespace brennic::annotation::test {
namespace {

using widgets::composite;
using widgets::contrast_ratio;

TEST(TextContrast, EveryItemKind_ReadsOnItsBox)
{
    const std::pair<const char*, QColor> kinds[] = {
        {"region (default)", QColor("#ff3333")}, {"region dark blue", QColor("#102080")},
        {"region black", QColor("#000000")},     {"region yellow", QColor("#ffee00")},
        {"measure", MeasureBase::COLOR},          {"Earth", EARTH_TEXT},
        {"stamp", STAMP_TEXT},                    {"scale bar", SCALE_TEXT},
        {"grid letters", GRID_TEXT},
    };
    for (const auto& [kind, colour] : kinds) {
        const QColor shown = legible(colour);
        for (const QColor behind : {QColor(Qt::white), QColor(Qt::black), QColor(Qt::gray)})
            EXPECT_GE(contrast_ratio(shown, composite(TEXT_BOX, behind)), 4.5) << kind << " over " << behind.name().toStdString();
    }
    // A colour that reads already is kept.
    EXPECT_EQ(legible(QColor(Qt::white)), QColor(Qt::white));
    EXPECT_EQ(legible(STAMP_TEXT), STAMP_TEXT);
}

class LabelContrastTest : public QtTest {
protected:
    LabelContrastTest() { scene.set_base(widgets::test::solid(1000, 1000, Qt::white)); }
    AnnotScene scene;
};

// The region label as painted on a white disc: its brightest text pixel
// stands out from its box by at least 4.5 : 1.
TEST_F(LabelContrastTest, RegionLabel_OverAWhiteDisc)
{
    Annotation* a = scene.add_region(std::nullopt, nullptr, std::array<double, 4>{100, 100, 70, 50});
    LabelItem& label = *a->label;
    const double w = label.boundingRect().width() - 4, h = label.boundingRect().height() - 4;
    const int zoom = 3, origin = 10;
    const QImage img = render_item(label, zoom, QPoint(origin, origin),
                                   QSize(static_cast<int>(w * zoom) + 2 * origin, static_cast<int>(h * zoom) + 2 * origin));
    QImage on_white(img.size(), QImage::Format_RGB32);
    on_white.fill(Qt::white);
    QPainter(&on_white).drawImage(0, 0, img);
    const auto at = [&](double x, double y) { return QPoint(origin + static_cast<int>(x * zoom), origin + static_cast<int>(y * zoom)); };
    // The left padding, clear of the text.
    const QColor box = on_white.pixelColor(at(3, h / 2));
    double best = 1.0;
    const QPoint from = at(8, 4), to = at(w - 4, h - 4);
    for (int y = from.y(); y < to.y(); ++y)
        for (int x = from.x(); x < to.x(); ++x)
            best = std::max(best, contrast_ratio(on_white.pixelColor(x, y), box));
    EXPECT_GE(contrast_ratio(box, QColor(Qt::white)), 4.5) << box.name().toStdString();
    EXPECT_GE(best, 4.5) << "box " << box.name().toStdString();
}

}  // namespace
}  // namespace brennic::annotation::test
