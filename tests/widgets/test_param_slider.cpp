/*
 * Builds sliders that hold a decimal range as whole slider positions and checks what they show and
 * report. Each test makes its own ParamSlider, drives it through set_silent, reset_silent, the
 * mouse or the inner slider sl, then reads back position, value and label text. Silent changes
 * must update position and label but emit no changed signal; user changes must emit it. One test
 * covers format_param by itself, with the process's numeric locale switched and put back
 * afterwards.
 */
#include "widgets/param_slider.h"

#include "qt_test_support.h"

#include <QLabel>

#include <clocale>

#include <gtest/gtest.h>

namespace brennic::widgets {
namespace {

using namespace test;

class ParamSliderTest : public test::QtTest {
protected:
    // Qt widgets cannot be constructed before a QApplication exists.
    void SetUp() override { ensure_app(); }
};

struct FmtCase {
    const char* fmt;
    double v;
    const char* want;
};

TEST_F(ParamSliderTest, FormatParam_PatternsWithPoint)
{
    // A comma locale must not leak into the texts.
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // Copies the name because the next setlocale call may overwrite the string that old points to.
    const std::string saved = old ? old : "C";
    std::setlocale(LC_NUMERIC, "es_ES.UTF-8");
    // Two rows are exact binary ties and fix the rounding as half to even: 0.375 with two decimals
    // gives 0.38, and 0.25 with one decimal gives 0.2, not 0.3.
    const FmtCase cases[] = {
        {"{:+.0f}", 25, "+25"},        {"{:+.0f}", -100, "-100"}, {"{:+.0f}", 0, "+0"},
        {"{:.0f} %", 50, "50 %"},      {"{:.1f} px", 1.5, "1.5 px"}, {"{:.2f} %", 0.375, "0.38 %"},
        {"{:.2f}", 2.6, "2.60"},       {"{:.1f}", 0.25, "0.2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_param(QString::fromUtf8(c.fmt), c.v), QString::fromUtf8(c.want)) << c.fmt;
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST_F(ParamSliderTest, Construction_ScaledPositionsAndLabel)
{
    // The last argument scales values to positions: with 10, the range 0.5 to 4 becomes 5 to 40
    // and the start value 1.5 becomes 15.
    ParamSlider s(QStringLiteral("k"), QStringLiteral("Radio"), 0.5, 4, 1.5,
                  QStringLiteral("{:.1f} px"), 10);
    EXPECT_EQ(s.sl->minimum(), 5);
    EXPECT_EQ(s.sl->maximum(), 40);
    EXPECT_EQ(s.sl->value(), 15);
    EXPECT_EQ(s.sl->_default, 15);
    EXPECT_EQ(s.val->text(), QStringLiteral("1.5 px"));
    EXPECT_DOUBLE_EQ(s.value(), 1.5);
    EXPECT_EQ(s.lbl->text(), QStringLiteral("Radio"));
    EXPECT_EQ(s.sl->orientation(), Qt::Horizontal);

    ParamSlider p(QStringLiteral("g"), QStringLiteral("Gamma"), 0, 2.6, 1, QStringLiteral("{:.2f}"), 100);
    EXPECT_EQ(p.sl->maximum(), 260);
}

TEST_F(ParamSliderTest, DefaultFormat_SignedWholeNumbers)
{
    ParamSlider s(QStringLiteral("b"), QStringLiteral("Brillo"), -100, 100, 0);
    EXPECT_EQ(s.val->text(), QStringLiteral("+0"));
    s.set_silent(-100);
    EXPECT_EQ(s.val->text(), QStringLiteral("-100"));
    s.set_silent(50);
    EXPECT_EQ(s.value(), 50.0);
}

TEST_F(ParamSliderTest, SetSilent_HalfEvenClampedNoSignal)
{
    ParamSlider s(QStringLiteral("b"), QStringLiteral("Brillo"), -100, 100, 0);
    int changed = 0;
    QObject::connect(&s, &ParamSlider::changed, [&] { ++changed; });
    // Ties go to the even position: 12.5 gives 12 and 13.5 gives 14. Rounding half up would give
    // 13 for the first.
    s.set_silent(12.5);
    EXPECT_EQ(s.sl->value(), 12);
    s.set_silent(13.5);
    EXPECT_EQ(s.sl->value(), 14);
    // The label must show the clamped +100, not the +1000 that was asked for.
    s.set_silent(1000);
    EXPECT_EQ(s.sl->value(), 100);
    EXPECT_EQ(s.val->text(), QStringLiteral("+100"));
    s.reset_silent();
    EXPECT_EQ(s.sl->value(), 0);
    EXPECT_EQ(s.val->text(), QStringLiteral("+0"));
    EXPECT_EQ(changed, 0);
    // Moving the inner slider does emit, which shows that the zero count above comes from the
    // silent calls and not from a dead connection.
    s.sl->setValue(7);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(s.val->text(), QStringLiteral("+7"));
}

TEST_F(ParamSliderTest, DoubleClick_ResetsOnlyWhenMoved)
{
    ParamSlider s(QStringLiteral("b"), QStringLiteral("Brillo"), -100, 100, 20);
    int changed = 0;
    QObject::connect(&s, &ParamSlider::changed, [&] { ++changed; });
    // The slider still stands at its initial 20, so this reset changes nothing and must not emit.
    double_click(*s.sl, QPointF(5, 5));
    EXPECT_EQ(changed, 0);
    s.set_silent(-40);
    double_click(*s.sl, QPointF(5, 5));
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(s.sl->value(), 20);
    EXPECT_EQ(s.val->text(), QStringLiteral("+20"));
}

TEST_F(ParamSliderTest, Tooltip_OnEveryPartOrNone)
{
    ParamSlider none(QStringLiteral("b"), QStringLiteral("Brillo"), -100, 100, 0);
    // The casts give the braced list a single element type; with mixed pointer types it could not
    // be deduced.
    for (QWidget* w : {static_cast<QWidget*>(&none), static_cast<QWidget*>(none.lbl),
                       static_cast<QWidget*>(none.sl), static_cast<QWidget*>(none.val)})
        EXPECT_TRUE(w->toolTip().isEmpty());
    ParamSlider tip(QStringLiteral("b"), QStringLiteral("Brillo"), -100, 100, 0, QStringLiteral("{:+.0f}"),
                    1, QStringLiteral("Sube el brillo"));
    const QString want = QStringLiteral("Sube el brillo\n(doble clic = valor inicial)");
    for (QWidget* w : {static_cast<QWidget*>(&tip), static_cast<QWidget*>(tip.lbl),
                       static_cast<QWidget*>(tip.sl), static_cast<QWidget*>(tip.val)})
        EXPECT_EQ(w->toolTip(), want);
}

TEST_F(ParamSliderTest, Drag_EmitsForEveryPosition)
{
    ParamSlider s(QStringLiteral("b"), QStringLiteral("Brillo"), 0, 100, 0);
    std::vector<double> seen;
    QObject::connect(&s, &ParamSlider::changed, [&] { seen.push_back(s.value()); });
    // Starts a drag. The value has to follow each position while the slider is held; if it changed
    // only on release, seen would hold just 5.
    s.sl->setSliderDown(true);
    for (int p = 1; p <= 5; ++p)
        s.sl->setSliderPosition(p);
    s.sl->setSliderDown(false);
    EXPECT_EQ(seen, (std::vector<double>{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace brennic::widgets
