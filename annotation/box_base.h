#pragma once
// A rectangle the user drags whole or reshapes by eight handles. Position =
// top-left corner in scene design units; the box is (0, 0, w, h) in item
// coordinates. Subclasses paint it, store `_px` first and end with
// `_draw_handles` while selected. GUI thread only.
#include <QGraphicsItem>
#include <QPointF>

#include <array>
#include <optional>
#include <string>
#include <utility>

namespace brennic::annotation {

class BoxBase : public QGraphicsItem {
public:
    BoxBase(double x, double y, double w, double h);

    static constexpr double MIN = 8.0;
    static constexpr double MARGIN = 40.0;
    static Qt::CursorShape cursor_for(const std::string& key);

    // The handles in their fixed order: tl, t, tr, r, br, b, bl, l.
    std::array<std::pair<const char*, QPointF>, 8> _hpts() const;
    // The handle within 7 screen pixels of p (item coordinates); none when
    // the box is not selected.
    std::optional<std::string> _handle_at(QPointF p) const;
    void _draw_handles(QPainter* p, const QColor& col) const;

    QRectF boundingRect() const override;
    QPainterPath shape() const override;

    // Runs after every change of geometry.
    virtual void on_geom() {}
    void _changed();

    struct Resize {
        std::string key;
        QPointF p0;
        double w0 = 0, h0 = 0;
        QPointF s0;
    };

    double w;
    double h;
    double _px = 1.0;  // design units per screen pixel as of the last paint
    std::optional<Resize> _rs;

protected:
    void hoverMoveEvent(QGraphicsSceneHoverEvent* e) override;
    void mousePressEvent(QGraphicsSceneMouseEvent* e) override;
    void mouseMoveEvent(QGraphicsSceneMouseEvent* e) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent* e) override;
    QVariant itemChange(GraphicsItemChange change, const QVariant& value) override;
};

}  // namespace brennic::annotation
