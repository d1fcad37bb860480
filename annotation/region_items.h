#pragma once
// The three scene items of an active region: the box around the group, the
// movable label and the leader line between them. Design units; each item
// points back to its record through `ann`. GUI thread only.
#include "annotation/box_base.h"
#include "annotation/region.h"

#include <QFont>
#include <QGraphicsLineItem>
#include <QStringList>

namespace brennic::annotation {

class RegionBox : public BoxBase, public RegionPart {
public:
    RegionBox(Annotation* ann, double x, double y, double w = 70, double h = 50);
    void on_geom() override;
    void paint(QPainter* p, const QStyleOptionGraphicsItem* opt, QWidget* widget = nullptr) override;
};

class LabelItem : public QGraphicsItem, public RegionPart {
public:
    LabelItem(Annotation* ann, double x, double y);
    // Title and sub-lines from the record, and the box size to hold them.
    void relayout();
    QRectF boundingRect() const override;
    void paint(QPainter* p, const QStyleOptionGraphicsItem* opt, QWidget* widget = nullptr) override;

    double w = 10.0;
    double h = 10.0;
    QFont f_t;
    QFont f_s;
    QString title;
    QStringList subs;
    double _ht = 0, _at = 0, _hs = 0, _as = 0;

protected:
    QVariant itemChange(GraphicsItemChange change, const QVariant& value) override;
};

// Line in scene coordinates (the item stays at the origin); takes no mouse
// button, so presses reach the items below.
class LeaderItem : public QGraphicsLineItem, public RegionPart {
public:
    explicit LeaderItem(Annotation* ann);
    void restyle();
};

}  // namespace brennic::annotation
