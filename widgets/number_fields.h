#pragma once
// The number fields of every page and dialog. They show numbers with a
// decimal point and no thousands separator, whatever the locale, and read a
// typed point or comma alike as the decimal mark: "321,5" is 321.5, never
// 3215. Whole-number fields read no thousands separator ("1.000" is not
// 1000): a typed decimal keeps its whole part ("32,5" is 32).
// GUI thread only.
#include <QDoubleSpinBox>
#include <QSpinBox>

namespace brennic::widgets {

class DecimalSpinBox : public QDoubleSpinBox {
public:
    explicit DecimalSpinBox(QWidget* parent = nullptr);

    QValidator::State validate(QString& input, int& pos) const override;
    double valueFromText(const QString& text) const override;
};

class WholeSpinBox : public QSpinBox {
public:
    explicit WholeSpinBox(QWidget* parent = nullptr);

    QValidator::State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;

private:
    // Positions in the field's text, prefix and suffix excluded.
    qsizetype number_start(const QString& text) const;
    qsizetype number_end(const QString& text) const;
    qsizetype decimal_mark(const QString& text) const;  // -1: none
    QString whole_part(const QString& text) const;
};

}  // namespace brennic::widgets
