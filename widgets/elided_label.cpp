#include "widgets/elided_label.h"

#include <QFontMetrics>
#include <QResizeEvent>
#include <QStringList>

namespace brennic::widgets {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    set_full_text(text);
}

void ElidedLabel::set_full_text(const QString& text)
{
    full_ = text;
    setToolTip(text);
    elide();
    updateGeometry();
}

QSize ElidedLabel::minimumSizeHint() const
{
    const QFontMetrics fm(font());
    // The height QLabel needs for the shown lines (the same count as the
    // full text's): line spacing alone clips the last line's descenders.
    const QMargins m = contentsMargins();
    return {fm.horizontalAdvance(QStringLiteral("M…M")) + m.left() + m.right(), QLabel::sizeHint().height()};
}

QSize ElidedLabel::sizeHint() const
{
    return minimumSizeHint();
}

void ElidedLabel::resizeEvent(QResizeEvent* e)
{
    QLabel::resizeEvent(e);
    elide();
}

void ElidedLabel::elide()
{
    const QFontMetrics fm(font());
    const int w = std::max(1, contentsRect().width());
    QStringList lines = full_.split(QLatin1Char('\n'));
    for (QString& line : lines)
        line = fm.elidedText(line, Qt::ElideMiddle, w);
    QLabel::setText(lines.join(QLatin1Char('\n')));
}

}  // namespace brennic::widgets
