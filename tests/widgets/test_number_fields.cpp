// The number fields read a typed point or comma as the decimal mark and
// never a thousands separator, under the program's locale and Spain's; a
// whole-number field keeps the whole part of a typed decimal.
#include "tests/widgets/qt_test_support.h"
#include "widgets/number_fields.h"

#include <QLineEdit>
#include <QLocale>

namespace brennic::widgets::test {

namespace {

// Types `text` over the number part of the field, as a user would, and
// finishes the edit.
void type_into(QAbstractSpinBox& sp, const QString& text)
{
    auto* edit = sp.findChild<QLineEdit*>();
    ASSERT_NE(edit, nullptr);
    sp.selectAll();
    edit->insert(text);
    sp.interpretText();
}

class NumberFieldsTest : public QtTest, public ::testing::WithParamInterface<QLocale::Country> {
protected:
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::Spanish, GetParam())); }
    void TearDown() override { QLocale::setDefault(before_); }
    QLocale before_;
};

TEST_P(NumberFieldsTest, DecimalField_PointAndCommaAreTheDecimalMark)
{
    struct Case {
        const char* typed;
        double value;  // 7.0: refused, the previous value stays
    } const cases[] = {
        {"321,5", 321.5}, {"321.5", 321.5}, {"12,5", 12.5},      {"-0,25", -0.25},
        {"1500,5", 1500.5}, {"1.500,5", 7.0}, {"1,500.5", 7.0}, {"3,2,1", 7.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        DecimalSpinBox sp;
        sp.setRange(-20000.0, 20000.0);
        sp.setDecimals(2);
        sp.setSuffix(QStringLiteral(" px"));
        sp.setValue(7.0);
        type_into(sp, QString::fromLatin1(c.typed));
        EXPECT_DOUBLE_EQ(sp.value(), c.value);
    }
    DecimalSpinBox sp;
    sp.setRange(0.0, 20000.0);
    sp.setDecimals(1);
    sp.setValue(12345.5);
    EXPECT_EQ(sp.text().toStdString(), "12345.5");  // a point and no grouping
}

TEST_P(NumberFieldsTest, WholeField_TakesNoSeparator_KeepsTheWholePart)
{
    struct Case {
        const char* typed;
        int value;  // 7: refused, the previous value stays
    } const cases[] = {{"1000", 1000}, {"1.000", 1}, {"1,000", 1}, {"12,5", 12},  {"-40", -40},
                       {"-40,9", -40}, {",5", 0},    {"3,2,1", 7}, {"12,5x", 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        WholeSpinBox sp;
        sp.setRange(-100000, 100000);
        sp.setSuffix(QStringLiteral(" %"));
        sp.setValue(7);
        type_into(sp, QString::fromLatin1(c.typed));
        EXPECT_EQ(sp.value(), c.value);
    }
    WholeSpinBox sp;
    sp.setRange(0, 100000);
    sp.setValue(65000);
    EXPECT_EQ(sp.text().toStdString(), "65000");
}

INSTANTIATE_TEST_SUITE_P(SpanishLocales, NumberFieldsTest,
                         ::testing::Values(QLocale::LatinAmerica, QLocale::Spain));

}  // namespace

}  // namespace brennic::widgets::test
