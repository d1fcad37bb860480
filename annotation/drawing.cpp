/*
 * Provides the number format, fonts, text backdrop and zoom measure that the annotation items draw
 * with. The functions keep no state of their own.
 */
#include "annotation/drawing.h"

#include "widgets/theme.h"

#include <QPainter>
#include <QStyleOptionGraphicsItem>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace brennic::annotation {

// Ignores the alpha of c. Each step mixes the original colour, not the previous result, with 5%
// more white: a channel of 0.2 is 0.6 at step 10. Step 20 is pure white, which ends the search.
QColor legible(const QColor& c)
{
    const QColor behind = widgets::composite(TEXT_BOX, QColor(Qt::white));
    QColor out(c.red(), c.green(), c.blue());
    for (int step = 1; step <= 20 && widgets::contrast_ratio(out, behind) < 4.5; ++step) {
        const double t = step / 20.0;
        out = QColor::fromRgbF(static_cast<float>(c.redF() + t * (1 - c.redF())),
                               static_cast<float>(c.greenF() + t * (1 - c.greenF())),
                               static_cast<float>(c.blueF() + t * (1 - c.blueF())));
    }
    return out;
}

void draw_text_box(QPainter* p, const QRectF& r)
{
    p->save();
    p->setPen(Qt::NoPen);
    p->setBrush(TEXT_BOX);
    p->drawRoundedRect(r, 4, 4);
    p->restore();
}

QString fmt_int(double n)
{
    if (!std::isfinite(n))
        return QStringLiteral("—");
    const double t = std::trunc(n);
    // Also catches values such as -0.4, whose truncation is a negative zero, so no "-0" appears.
    if (t == 0.0)
        return QStringLiteral("0");
    // Fixed notation with no decimals writes the exact digits of the double,
    // where an integer conversion would overflow beyond 64 bits.
    char buf[400];
    // The largest finite double has 309 digits, so the buffer suffices.
    const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(t), std::chars_format::fixed, 0);
    const std::string digits(buf, res.ptr);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3 + 1);
    if (t < 0)
        out.push_back('-');
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A dot goes in where a multiple of three digits remains: 1392700 gets them at i = 1 and i
        // = 4. The test on i keeps 123456 from starting with one.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out.push_back('.');
        out.push_back(digits[i]);
    }
    return QString::fromStdString(out);
}

QFont _font(double px, bool bold, bool mono)
{
    QFont f;
    if (mono) {
        f.setFamilies({"Consolas", "Menlo", "DejaVu Sans Mono", "Courier New"});
        f.setStyleHint(QFont::Monospace);
    } else {
        f.setFamilies({"Segoe UI", "Helvetica Neue", "Arial", "DejaVu Sans"});
    }
    // QFont needs a pixel size above zero, so 0.7 becomes 1.
    f.setPixelSize(std::max(1, static_cast<int>(std::trunc(px))));
    f.setBold(bold);
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

double _lod_px(const QPainter* painter)
{
    const double lod =
        QStyleOptionGraphicsItem::levelOfDetailFromTransform(painter->worldTransform());
    return 1.0 / std::max(lod, 1e-06);
}

}  // namespace brennic::annotation
