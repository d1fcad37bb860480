/*
 * Draws a rectangle or ellipse that measures an area on the Sun and lets the user reshape and turn
 * it. The item position is the shape's centre; the caption is computed from the size, the scale
 * and, when _mu() gives a value, the foreshortening. A press on a handle stores the transform and
 * size of that moment in _drag, and later moves are worked out from that snapshot. Painting stores
 * _px, on which the handle positions and hit tests depend.
 */
#include "annotation/drawing.h"
#include "annotation/measures.h"
#include "annotation/scene.h"
#include "core/numeric.h"
#include "core/text.h"

#include "annotation/grid_item.h"

#include <QCursor>
#include <QGraphicsSceneHoverEvent>
#include <QGraphicsSceneMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace brennic::annotation {

namespace {

constexpr double RAD = std::numbers::pi / 180.0;

// Floored remainder: the result has the divisor's sign.
double fmod_floor(double a, double m)
{
    // std::fmod keeps the sign of a, so -10 by 180 gives -10, which the shift turns into 170. This
    // needs a positive m.
    const double r = std::fmod(a, m);
    return r < 0 ? r + m : r;
}

}  // namespace

// A shape name other than "rect" or "ellipse" becomes "rect", and both sides are raised to at
// least MIN.
AreaMeasure::AreaMeasure(double cx, double cy, double w_, double h_, double ang,
                         const std::string& shape)
    : kind(shape == "rect" || shape == "ellipse" ? shape : "rect"),
      w(std::max(MIN, w_)),
      h(std::max(MIN, h_))
{
    // Every field the caption reads is set before the first position change.
    setPos(cx, cy);
    setRotation(ang);
    refresh_caption();
}

double AreaMeasure::area_units() const
{
    return kind == "ellipse" ? w * h * (std::numbers::pi / 4.0) : w * h;
}

// Cosine of the angle between the line of sight and the surface normal, from the distance to the
// grid's centre in solar radii. With R = 400 and a distance of 240, rho is 0.6 and the result 0.8.
// From 0.95 outwards there is none, which keeps the factor 1 / mu below about 3.21.
std::optional<double> AreaMeasure::_mu() const
{
    const auto* sc = dynamic_cast<const AnnotScene*>(scene());
    if (!sc || !sc->grid)
        return std::nullopt;
    const GridItem* g = sc->grid;
    // The negated comparison also rejects a NaN radius.
    if (!(g->R > 0))
        return std::nullopt;
    const double rho = std::hypot(pos().x() - g->pos().x(), pos().y() - g->pos().y()) / g->R;
    if (!(rho < 0.95))
        return std::nullopt;
    return std::sqrt(1.0 - rho * rho);
}

void AreaMeasure::refresh_caption()
{
    const AnnLang& L = _lang();
    const auto k = km_per_unit();
    if (!k) {
        _set_caption({QString::fromStdString(L["noscale"])});
        return;
    }
    const double area = area_units() * *k * *k;
    const double half = SUN_DIAM_KM / 2.0;
    // Share of the visible hemisphere's surface, 2πr², in millionths.
    const double msh = area / (2.0 * std::numbers::pi * half * half) * 1000000.0;
    QStringList lines{
        fmt_int(num::round_half_even(w * *k)) + QStringLiteral(" × ")
            + fmt_int(num::round_half_even(h * *k)) + QStringLiteral(" km"),
        QStringLiteral("~") + fmt_int(num::round_half_even(area)) + QStringLiteral(" km²"),
        QStringLiteral("~") + fmt_msh(msh) + QStringLiteral(" MSH"),
    };
    if (const auto mu = _mu())
        lines << QStringLiteral("~") + fmt_msh(msh / *mu) + QStringLiteral(" MSH ")
                     + QString::fromStdString(L["corr"]) + QStringLiteral(" (μ=")
                     + QString::fromStdString(fmt_fixed(*mu, 2)) + QStringLiteral(")");
    _set_caption(lines);
}

Json AreaMeasure::to_dict(bool exact) const
{
    const auto out = [exact](double v) { return state_number(v, exact); };
    Json j = Json::object();
    j["kind"] = kind;
    j["cx"] = out(pos().x());
    j["cy"] = out(pos().y());
    j["w"] = out(w);
    j["h"] = out(h);
    j["ang"] = out(rotation());
    return j;
}

QRectF AreaMeasure::_rect() const
{
    return QRectF(-w / 2, -h / 2, w, h);
}

// Caption rectangle in unrotated axes around the centre. ex and ey are half the extents of the
// turned rectangle: w = 100, h = 40 at 90 degrees gives 20 and 50, so the caption starts at (-20,
// 56), below the shape at any angle.
QRectF AreaMeasure::_cap_off() const
{
    const double a = rotation() * RAD;
    const double c = std::fabs(std::cos(a)), s = std::fabs(std::sin(a));
    const double ex = c * w / 2 + s * h / 2;
    const double ey = s * w / 2 + c * h / 2;
    const auto [cw, ch] = _cap_size();
    return QRectF(-ex, ey + 6, cw, ch);
}

QPointF AreaMeasure::_rot_pt() const
{
    return QPointF(0, -h / 2 - ROT_OFF * _px);
}

std::optional<AreaMeasure::Handle> AreaMeasure::_handle_at(QPointF p) const
{
    if (!isSelected())
        return std::nullopt;
    const double r = 8 * _px;
    const QPointF rp = _rot_pt();
    if (std::hypot(p.x() - rp.x(), p.y() - rp.y()) <= r)
        return Handle{true, 0, 0};
    for (const auto& [sx, sy] : HANDLES)
        if (std::fabs(p.x() - sx * w / 2) <= r && std::fabs(p.y() - sy * h / 2) <= r)
            return Handle{false, sx, sy};
    return std::nullopt;
}

Qt::CursorShape AreaMeasure::_cursor_for(const std::optional<Handle>& hd) const
{
    if (!hd)
        return Qt::SizeAllCursor;
    if (hd->rot)
        return Qt::CrossCursor;
    const int sx = hd->sx, sy = hd->sy;
    // Direction of the handle as seen in the scene. Opposite handles share a cursor, hence the
    // remainder by 180. The corner (1, 1) of an unrotated square lies at 45 degrees and gets index
    // 1; turned by 45 it lies at 90 and gets index 2.
    const double a = fmod_floor(std::atan2(sy * h, sx * w) / RAD + rotation(), 180.0);
    static constexpr Qt::CursorShape shapes[] = {Qt::SizeHorCursor, Qt::SizeFDiagCursor,
                                                 Qt::SizeVerCursor, Qt::SizeBDiagCursor};
    // Angles from 157.5 give 4, which wraps to the horizontal cursor again.
    const int k = static_cast<int>(fmod_floor(std::floor((a + 22.5) / 45.0), 4.0));
    return shapes[k];
}

QRectF AreaMeasure::boundingRect() const
{
    const double m = MARGIN;
    const QRectF r(-w / 2 - m, -h / 2 - ROT_UP, w + 2 * m, h + ROT_UP + m);
    // The caption does not turn with the item, so its rectangle is turned back into item
    // coordinates here. The bounds therefore depend on the rotation as well as on the size.
    QTransform t;
    t.rotate(-rotation());
    const QRectF cap = t.mapRect(_cap_off());
    return r.united(cap.adjusted(-4, -4, 4, 4));
}

QPainterPath AreaMeasure::shape() const
{
    const double g = (isSelected() ? 7 : 2) * _px;
    const QRectF r = _rect().adjusted(-g, -g, g, g);
    QPainterPath path;
    if (kind == "ellipse")
        path.addEllipse(r);
    else
        path.addRect(r);
    if (isSelected()) {
        const double s = 8 * _px;
        QPainterPath extra;
        for (const auto& [sx, sy] : HANDLES)
            extra.addRect(QRectF(sx * w / 2 - s, sy * h / 2 - s, 2 * s, 2 * s));
        extra.addEllipse(_rot_pt(), s, s);
        // Under the default odd-even fill, handles simply appended to the body would punch holes
        // where they overlap it; united() merges the two.
        path = path.united(extra);
    }
    return path;
}

void AreaMeasure::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*)
{
    _px = _lod_px(p);
    QPen pen(COLOR, 1.5);
    pen.setDashPattern({3, 2});
    p->setPen(pen);
    p->setBrush(QColor(0, 210, 211, 31));
    if (kind == "ellipse")
        p->drawEllipse(_rect());
    else
        p->drawRect(_rect());
    p->save();
    p->rotate(-rotation());
    const QRectF cr = _cap_off();
    _draw_caption(p, cr.x(), cr.y());
    p->restore();
    if (!isSelected())
        return;
    for (const auto& [sx, sy] : HANDLES)
        _draw_square(p, sx * w / 2, sy * h / 2);
    const QPointF rp = _rot_pt();
    p->setPen(QPen(COLOR, _px));
    p->drawLine(QPointF(0, -h / 2), rp);
    p->setPen(QPen(QColor("#111111"), _px));
    p->setBrush(QColor("#ff9f43"));
    p->drawEllipse(rp, 5 * _px, 5 * _px);
}

void AreaMeasure::hoverMoveEvent(QGraphicsSceneHoverEvent* e)
{
    setCursor(_cursor_for(_handle_at(e->pos())));
    MeasureBase::hoverMoveEvent(e);
}

void AreaMeasure::mousePressEvent(QGraphicsSceneMouseEvent* e)
{
    if (e->button() == Qt::LeftButton) {
        if (const auto hd = _handle_at(e->pos())) {
            const QTransform tf = sceneTransform();
            _drag = Drag{*hd, tf, tf.inverted(), w, h};
            e->accept();
            return;
        }
    }
    MeasureBase::mousePressEvent(e);
}

void AreaMeasure::mouseMoveEvent(QGraphicsSceneMouseEvent* e)
{
    if (!_drag) {
        MeasureBase::mouseMoveEvent(e);
        return;
    }
    if (_drag->h.rot) {
        const QPointF c = scenePos();
        const QPointF sp = e->scenePos();
        // The rotation handle sits above the centre, where atan2 gives -90 degrees; adding 90
        // makes that position angle 0.
        double a = std::atan2(sp.y() - c.y(), sp.x() - c.x()) / RAD + 90.0;
        if (e->modifiers() & Qt::ShiftModifier)
            a = _snap(a);
        // Wraps into [-180, 180) after snapping, so 200 becomes -160 and a snapped 180 becomes
        // -180.
        a = fmod_floor(a + 180.0, 360.0) - 180.0;
        prepareGeometryChange();
        setRotation(a);
        _changed();
        return;
    }
    const int sx = _drag->h.sx, sy = _drag->h.sy;
    const QPointF q = _drag->inv.map(e->scenePos());
    const double w0 = _drag->w, h0 = _drag->hh;
    double nw = w0, nh = h0, cx = 0.0, cy = 0.0;
    if (sx > 0) {
        nw = std::max(MIN, q.x() + w0 / 2);
        // The centre shifts by half the growth so that the opposite edge stays put, even when MIN
        // takes over. With w0 = 100 and q.x() = 80, nw is 130 and cx is 15, and the left edge
        // remains at 15 - 65 = -50.
        cx = -w0 / 2 + nw / 2;
    } else if (sx < 0) {
        nw = std::max(MIN, w0 / 2 - q.x());
        cx = w0 / 2 - nw / 2;
    }
    if (sy > 0) {
        nh = std::max(MIN, q.y() + h0 / 2);
        cy = -h0 / 2 + nh / 2;
    } else if (sy < 0) {
        nh = std::max(MIN, h0 / 2 - q.y());
        cy = h0 / 2 - nh / 2;
    }
    prepareGeometryChange();
    // The size goes in before setPos(), which can notify itemChange() at once. The new centre is
    // mapped through the transform from the press, the frame it was computed in.
    w = nw;
    h = nh;
    setPos(_drag->tf.map(QPointF(cx, cy)));
    _changed();
}

}  // namespace brennic::annotation
