#pragma once
// The number fields of every page and dialog. They show numbers with a
// decimal point and no thousands separator, whatever the locale, and read a
// typed point or comma alike as the decimal mark: "321,5" is 321.5, never
// 3215. Whole-number fields take no separator at all ("1.000" is not 1000).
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
};

}  // namespace brennic::widgets
