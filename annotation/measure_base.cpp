/*
 * Supplies what the measures share: caption metrics and drawing, handle squares, and change
 * tracking. A position change reaches _changed through itemChange; the subclass then rebuilds its
 * text in refresh_caption and hands it to _set_caption, whose stored sizes serve _cap_size and
 * _draw_caption.
 */
#include "annotation/drawing.h"
#include "annotation/measures.h"
#include "annotation/scene.h"
#include "core/numeric.h"
#include "core/text.h"

#include <QCursor>
#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>

namespace brennic::annotation {

QString fmt_msh(double v)
{
    // The decimals are chosen before rounding, so 99.96 gives 100.0 while 100 gives 100.
    return QString::fromStdString(fmt_fixed(v, v >= 100 ? 0 : 1));
}

double _snap(double deg)
{
    // 22.5 is 1.5 steps and goes to 30; 37.5 is 2.5 steps and also goes to 30.
    return num::round_half_even(deg / 15.0) * 15.0;
}

MeasureBase::MeasureBase() : _font(annotation::_font(12, true, true))
{
    setZValue(Z_MEASURE);
    setFlags(FLAGS_MOVABLE);
    setAcceptHoverEvents(true);
    setCursor(Qt::SizeAllCursor);
}

const AnnLang& MeasureBase::_lang() const
{
    const auto* s = dynamic_cast<const AnnotScene*>(scene());
    return ann_lang(s ? s->lang : std::string("es"));
}

std::optional<double> MeasureBase::km_per_unit() const
{
    const auto* s = dynamic_cast<const AnnotScene*>(scene());
    return s ? s->km_per_unit() : std::nullopt;
}

void MeasureBase::_set_caption(const QStringList& lines)
{
    const QFontMetricsF fm(_font);
    // The caption size feeds the bounding rectangle of a measure, so the scene is told before the
    // sizes change.
    prepareGeometryChange();
    _cap = lines;
    _cap_w = 0.0;
    for (const QString& l : _cap)
        _cap_w = std::max(_cap_w, fm.horizontalAdvance(l));
    _lh = fm.ascent() + fm.descent();
    _asc = fm.ascent();
    update();
}

std::pair<double, double> MeasureBase::_cap_size() const
{
    return {_cap_w, _lh * _cap.size()};
}

void MeasureBase::_draw_caption(QPainter* p, double x, double y) const
{
    p->setFont(_font);
    if (!_cap.isEmpty())
        draw_text_box(p, QRectF(x - 4, y - 2, _cap_w + 8, _lh * _cap.size() + 4));
    p->setPen(legible(COLOR));
    // drawText places text by its baseline, so the first line starts one ascent below the
    // caption's top.
    double base = y + _asc;
    for (const QString& l : _cap) {
        p->drawText(QPointF(x, base), l);
        base += _lh;
    }
}

void MeasureBase::_draw_square(QPainter* p, double x, double y) const
{
    const double s = 7 * _px;
    p->setPen(QPen(QColor("#111111"), _px));
    p->setBrush(COLOR);
    p->drawRect(QRectF(x - s / 2, y - s / 2, s, s));
}

void MeasureBase::_changed()
{
    // The caption is refreshed even outside a scene; only the dirty mark needs one.
    on_geom();
    if (auto* s = dynamic_cast<AnnotScene*>(scene()))
        s->mark_dirty();
}

QVariant MeasureBase::itemChange(GraphicsItemChange change, const QVariant& value)
{
    if (change == ItemPositionHasChanged)
        _changed();
    return QGraphicsItem::itemChange(change, value);
}

void MeasureBase::mouseReleaseEvent(QGraphicsSceneMouseEvent* e)
{
    // The handle gesture ends before the base class handles the release, whichever button was let
    // go.
    _end_drag();
    QGraphicsItem::mouseReleaseEvent(e);
}

}  // namespace brennic::annotation
