/*
 * Pins down the collapsible section's visible contract: the arrow prefix on the header, the body's
 * visibility, and the toggled signal that accompanies a real change of state. Tests reach the
 * button, body and body layout directly and change state either by clicking or through
 * set_expanded.
 */
#include "widgets/collapsible_box.h"

#include "qt_test_support.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace brennic::widgets {
namespace {

using namespace test;

const QString OPEN = QStringLiteral("▾  ");
const QString CLOSED = QStringLiteral("▸  ");

class CollapsibleBoxTest : public test::QtTest {
protected:
    void SetUp() override { ensure_app(); }
};

TEST_F(CollapsibleBoxTest, Construction_ClosedOrOpen)
{
    CollapsibleBox closed(QStringLiteral("Calibración"));
    EXPECT_EQ(closed.btn->text(), CLOSED + QStringLiteral("Calibración"));
    // isHidden reads the widget's own hidden state. isVisible would be false for both boxes here,
    // since neither window is shown.
    EXPECT_TRUE(closed.body->isHidden());
    EXPECT_EQ(closed.btn->objectName(), QStringLiteral("collapse"));
    EXPECT_TRUE(closed.btn->isCheckable());
    EXPECT_EQ(closed.btn->cursor().shape(), Qt::PointingHandCursor);

    CollapsibleBox open(QStringLiteral("Histograma"), true);
    EXPECT_EQ(open.btn->text(), OPEN + QStringLiteral("Histograma"));
    EXPECT_FALSE(open.body->isHidden());
}

TEST_F(CollapsibleBoxTest, HeaderClicks_ToggleBodyAndPrefix)
{
    CollapsibleBox box(QStringLiteral("Limbo"));
    // Without this the body could not become visible after the click, because visibility also
    // depends on the ancestors.
    box.show();
    box.btn->click();
    EXPECT_TRUE(box.body->isVisible());
    EXPECT_EQ(box.btn->text(), OPEN + QStringLiteral("Limbo"));
    box.btn->click();
    EXPECT_FALSE(box.body->isVisible());
    EXPECT_EQ(box.btn->text(), CLOSED + QStringLiteral("Limbo"));
}

TEST_F(CollapsibleBoxTest, SetExpandedSameState_EmitsNothing)
{
    CollapsibleBox box(QStringLiteral("Limbo"), true);
    int toggles = 0;
    // Connected after construction, so the count starts at 0 whatever the initial opening emitted.
    QObject::connect(box.btn, &QPushButton::toggled, [&] { ++toggles; });
    box.set_expanded(true);
    EXPECT_EQ(toggles, 0);
    box.set_expanded(false);
    EXPECT_EQ(toggles, 1);
    EXPECT_TRUE(box.body->isHidden());
}

TEST_F(CollapsibleBoxTest, SetTitleWhileClosed_KeepsBodyHidden)
{
    CollapsibleBox box(QStringLiteral("Calibración"));
    box.set_title(QStringLiteral("Calibración ✓"));
    // The new title must be joined to the closed arrow again, not replace the whole button text.
    EXPECT_EQ(box.btn->text(), CLOSED + QStringLiteral("Calibración ✓"));
    EXPECT_TRUE(box.body->isHidden());
}

TEST_F(CollapsibleBoxTest, ContentAddedWhileClosed_ShowsOnOpen)
{
    CollapsibleBox box(QStringLiteral("Orientación"));
    box.show();
    auto* lbl = new QLabel(QStringLiteral("x"));
    // Adding the label to the layout gives it the body as parent, so it follows the body's
    // visibility and is deleted with it.
    box.body_lay->addWidget(lbl);
    EXPECT_FALSE(lbl->isVisible());
    box.set_expanded(true);
    EXPECT_TRUE(lbl->isVisible());
    const QMargins m = box.body_lay->contentsMargins();
    EXPECT_EQ(m, QMargins(6, 4, 0, 4));
    EXPECT_EQ(box.body_lay->spacing(), 3);
}

}  // namespace
}  // namespace brennic::widgets
