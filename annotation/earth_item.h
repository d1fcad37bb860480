#pragma once
// The Earth to the scale of the grid's Sun: a disc at its position (design
// units) with its caption to the right. GUI thread only.
#include <QFont>
#include <QGraphicsItem>

namespace brennic::annotation {

class EarthItem : public QGraphicsItem {
public:
    EarthItem(double x, double y);

    // Radius from the scene's grid (of a Sun 220 units in radius without one).
    void refresh();
    // The caption in the scene's language ("es" outside a scene).
    QString caption() const;

    QRectF boundingRect() const override;
    QPainterPath shape() const override;
    void paint(QPainter* p, const QStyleOptionGraphicsItem* opt, QWidget* widget = nullptr) override;

    double r = 1.5;
    QFont _font;

protected:
    QVariant itemChange(GraphicsItemChange change, const QVariant& value) override;
};

}  // namespace brennic::annotation
