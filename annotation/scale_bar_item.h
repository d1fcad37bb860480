#pragma once
// The scale bar: a dark box, top-left corner at its position, holding a bar
// of a round length in arc-seconds, kilometres or both, from the scene's
// scale. Design units throughout. GUI thread only.
#include <QFont>
#include <QGraphicsItem>
#include <QString>

#include <array>

namespace brennic::annotation {

class ScaleBarItem : public QGraphicsItem {
public:
    // Index into MODES; refresh shows arc-seconds only for values other
    // than 1 and 2.
    static constexpr std::array<const char*, 3> MODES = {"arcsec", "km", "both"};

    explicit ScaleBarItem(int mode = 2);

    // Bar length, label and box size from the scene's scale_cb and img_rect;
    // the top-left corner stays.
    void refresh();

    QRectF boundingRect() const override;
    void paint(QPainter* p, const QStyleOptionGraphicsItem* opt, QWidget* widget = nullptr) override;

    int mode;
    QFont _font;
    double bar = 100.0;
    QString text;
    double w = 140.0;
    double h = 44.0;

protected:
    QVariant itemChange(GraphicsItemChange change, const QVariant& value) override;
};

}  // namespace brennic::annotation
