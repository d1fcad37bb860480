#include "widgets/number_fields.h"

#include <QLocale>

namespace brennic::widgets {

namespace {

// A point for the decimals and no group separator, neither shown nor read.
QLocale number_locale()
{
    QLocale l = QLocale::c();
    l.setNumberOptions(QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator);
    return l;
}

QString comma_as_point(QString text)
{
    text.replace(QLatin1Char(','), QLatin1Char('.'));
    return text;
}

}  // namespace

DecimalSpinBox::DecimalSpinBox(QWidget* parent) : QDoubleSpinBox(parent)
{
    setLocale(number_locale());
}

QValidator::State DecimalSpinBox::validate(QString& input, int& pos) const
{
    // The text keeps the comma the user typed; only its reading changes.
    QString read = comma_as_point(input);
    return QDoubleSpinBox::validate(read, pos);
}

double DecimalSpinBox::valueFromText(const QString& text) const
{
    return QDoubleSpinBox::valueFromText(comma_as_point(text));
}

WholeSpinBox::WholeSpinBox(QWidget* parent) : QSpinBox(parent)
{
    setLocale(number_locale());
}

QValidator::State WholeSpinBox::validate(QString& input, int& pos) const
{
    // QSpinBox drops group separators from a number it cannot read, so a
    // typed "1.000" or "1,000" is refused here, before it becomes 1000.
    QString body = input;
    if (!prefix().isEmpty() && body.startsWith(prefix()))
        body.remove(0, prefix().size());
    if (!suffix().isEmpty() && body.endsWith(suffix()))
        body.chop(suffix().size());
    if (body.contains(QLatin1Char('.')) || body.contains(QLatin1Char(',')))
        return QValidator::Invalid;
    return QSpinBox::validate(input, pos);
}

}  // namespace brennic::widgets
