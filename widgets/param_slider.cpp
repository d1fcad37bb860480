/*
 * Builds the slider row and converts between parameter values and whole slider positions. A slider
 * move reaches _upd through valueChanged, which rewrites the text and then emits changed;
 * set_silent blocks that path and writes the text itself. The text is made from the value read
 * back from the slider, so it shows the rounded and clamped value, not the one asked for.
 */
#include "widgets/param_slider.h"

#include "core/numeric.h"
#include "core/text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>

#include <algorithm>

namespace brennic::widgets {

// For "{:+.1f} px" the field is "+.1f": signed, one decimal, with " px" kept after it. A pattern
// without a field yields the bare number and loses its other text.
QString format_param(const QString& fmt, double v)
{
    const qsizetype open = fmt.indexOf(QStringLiteral("{:"));
    const qsizetype close = open < 0 ? -1 : fmt.indexOf(QLatin1Char('}'), open);
    if (close < 0)
        return QString::fromStdString(fmt_repr(v));
    QString field = fmt.mid(open + 2, close - open - 2);
    const bool sign = field.startsWith(QLatin1Char('+'));
    if (sign)
        field.remove(0, 1);
    int decimals = 6;  // "{:f}" alone
    if (field.startsWith(QLatin1Char('.'))) {
        const qsizetype f = field.indexOf(QLatin1Char('f'));
        bool ok = false;
        const int d = field.mid(1, f < 0 ? -1 : f - 1).toInt(&ok);
        if (ok && d >= 0 && d <= 17)
            decimals = d;
    }
    const std::string num = sign ? fmt_signed(v, decimals) : fmt_fixed(v, decimals);
    return fmt.left(open) + QString::fromStdString(num) + fmt.mid(close + 1);
}

ResetSlider::ResetSlider(int default_pos) : QSlider(Qt::Horizontal), _default(default_pos) {}

void ResetSlider::mouseDoubleClickEvent(QMouseEvent*)
{
    setValue(_default);
}

ParamSlider::ParamSlider(const QString& key_, const QString& text, double lo, double hi,
                         double init_, const QString& fmt_, double scale_, const QString& tip)
    : key(key_), fmt(fmt_), scale(scale_), init(init_)
{
    auto* lay = new QHBoxLayout(this);
    lay->setContentsMargins(0, 1, 0, 1);
    lbl = new QLabel(text);
    lbl->setMinimumWidth(112);
    sl = new ResetSlider(position(init));
    // The range must come before the value: a new QSlider spans 0..99 and would clamp a starting
    // position of 150 to 99.
    sl->setRange(position(lo), position(hi));
    sl->setValue(position(init));
    val = new QLabel;
    val->setMinimumWidth(58);
    val->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    lay->addWidget(lbl);
    lay->addWidget(sl, 1);
    lay->addWidget(val);
    if (!tip.isEmpty()) {
        const QString t = tip + QStringLiteral("\n(doble clic = valor inicial)");
        for (QWidget* w : {static_cast<QWidget*>(this), static_cast<QWidget*>(lbl),
                           static_cast<QWidget*>(sl), static_cast<QWidget*>(val)})
            w->setToolTip(t);
    }
    // Connected after the first setValue; the direct call then fills the text, and its changed
    // signal has no listener yet.
    connect(sl, &QSlider::valueChanged, this, &ParamSlider::_upd);
    _upd();
}

// With scale 10, 0.25 becomes 2.5 and goes to 2, while 0.35 becomes 3.5 and goes to 4.
int ParamSlider::position(double v) const
{
    const double r = num::round_half_even(v * scale);
    // Out-of-range and NaN values would make the conversion undefined; the
    // slider clamps whatever is left to its own range.
    if (!(r == r))
        return 0;
    return static_cast<int>(std::clamp(r, -1e9, 1e9));
}

double ParamSlider::value() const
{
    return sl->value() / scale;
}

void ParamSlider::set_silent(double v)
{
    {
        const QSignalBlocker block(sl);
        sl->setValue(position(v));
    }
    val->setText(format_param(fmt, value()));
}

void ParamSlider::reset_silent()
{
    set_silent(init);
}

void ParamSlider::_upd()
{
    val->setText(format_param(fmt, value()));
    emit changed();
}

}  // namespace brennic::widgets
