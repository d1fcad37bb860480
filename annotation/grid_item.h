#pragma once
// The heliographic grid over the solar disc: position = disc centre in
// design units, item rotation = rot (clockwise on screen), lines drawn for
// the tilt b0. Inert unless adjust mode is on; then it moves, and its radius
// and rotation handles drag R and rot. GUI thread only.
#include "annotation/grid_lines.h"

#include <QFont>
#include <QGraphicsItem>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace brennic::annotation {

class GridItem : public QGraphicsItem {
public:
    // Stores the values as given, without the limits of set_params.
    explicit GridItem(double R, double rot = 0.0, double b0 = 0.0);

    void set_adjust(bool on);
    // Each given value replaces its field: R at least 5 image pixels (5 / k
    // design units; 5 units outside a scene), rot wrapped into
    // [-180, 180), b0 clipped to [-90, 90]; then the scene's grid_changed.
    void set_params(std::optional<double> R = std::nullopt, std::optional<double> rot = std::nullopt,
                    std::optional<double> b0 = std::nullopt);

    // "rot" then "rad", item coordinates.
    std::vector<std::pair<QString, QPointF>> _handle_pts() const;
    // The lines for the current R and b0, cached on (R to 3 decimals, b0 to
    // 4 decimals); shared with the cache, so read only.
    const GridPaths& _paths();

    QRectF boundingRect() const override;
    QPainterPath shape() const override;
    void paint(QPainter* p, const QStyleOptionGraphicsItem* opt, QWidget* widget = nullptr) override;

    double R;
    double rot;
    double b0;
    bool adjust = false;
    double _px = 1.0;   // design units per screen pixel as of the last paint
    QString _drag;      // "rot", "rad", or empty: no handle dragged
    std::optional<std::pair<std::pair<double, double>, GridPaths>> _cache;
    QFont _font;

protected:
    void hoverMoveEvent(QGraphicsSceneHoverEvent* e) override;
    void mousePressEvent(QGraphicsSceneMouseEvent* e) override;
    void mouseMoveEvent(QGraphicsSceneMouseEvent* e) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent* e) override;
    QVariant itemChange(GraphicsItemChange change, const QVariant& value) override;

private:
    // The first handle within 11 screen pixels of p (bound included), or empty.
    QString handle_at(QPointF p) const;
};

}  // namespace brennic::annotation
