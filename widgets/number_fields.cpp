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

// A typed decimal mark is kept in the text, so the digits after it are never
// joined to the whole part ("32,5" typed key by key must not become 325);
// finishing the edit keeps the whole part alone.
QValidator::State WholeSpinBox::validate(QString& input, int& pos) const
{
    const qsizetype mark = decimal_mark(input);
    if (mark < 0)
        return QSpinBox::validate(input, pos);
    const QStringView fraction = QStringView(input).mid(mark + 1, number_end(input) - mark - 1);
    for (QChar c : fraction)
        if (!c.isDigit())
            return QValidator::Invalid;
    QString whole = whole_part(input);
    int p = 0;
    return QSpinBox::validate(whole, p) == QValidator::Invalid ? QValidator::Invalid : QValidator::Intermediate;
}

void WholeSpinBox::fixup(QString& input) const
{
    // QSpinBox's own fixup drops group separators, which would turn "1.000"
    // or "1,000" into 1000.
    if (decimal_mark(input) >= 0)
        input = whole_part(input);
    else
        QSpinBox::fixup(input);
}

qsizetype WholeSpinBox::number_start(const QString& text) const
{
    return !prefix().isEmpty() && text.startsWith(prefix()) ? prefix().size() : 0;
}

qsizetype WholeSpinBox::number_end(const QString& text) const
{
    return !suffix().isEmpty() && text.endsWith(suffix()) ? text.size() - suffix().size() : text.size();
}

qsizetype WholeSpinBox::decimal_mark(const QString& text) const
{
    const qsizetype end = number_end(text);
    for (qsizetype i = number_start(text); i < end; ++i)
        if (text[i] == QLatin1Char('.') || text[i] == QLatin1Char(','))
            return i;
    return -1;
}

QString WholeSpinBox::whole_part(const QString& text) const
{
    const qsizetype start = number_start(text);
    QString digits = text.mid(start, decimal_mark(text) - start).trimmed();
    if (digits.isEmpty() || digits == QLatin1String("-") || digits == QLatin1String("+"))
        digits = QStringLiteral("0");  // ",5" is 0,5
    return text.left(start) + digits + text.mid(number_end(text));
}

}  // namespace brennic::widgets
