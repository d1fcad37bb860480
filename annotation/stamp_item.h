#pragma once
// The data stamp: a dark panel of session-data lines, top-left corner at
// its position, sized to its lines in design units. GUI thread only.
#include <QFont>
#include <QGraphicsItem>
#include <QStringList>

namespace brennic::annotation {

class StampItem : public QGraphicsItem {
public:
    explicit StampItem(const QStringList& lines);

    // Shows the lines as given, one per row, and resizes the panel; the
    // top-left corner stays. An empty list lays out one empty line.
    void set_lines(const QStringList& lines);
    // Draws the panel smaller, never larger, so that it is at most
    // max_w × max_h; w and h follow. set_lines draws at full size again.
    void shrink_to(double max_w, double max_h);

    QRectF boundingRect() const override;
    void paint(QPainter* p, const QStyleOptionGraphicsItem* opt, QWidget* widget = nullptr) override;

    QFont _font;
    QStringList lines;
    double w = 10.0;
    double h = 10.0;
    double _lh = 0.0;   // line height, also the distance between baselines
    double _asc = 0.0;
    double _k = 1.0;    // drawing scale, below 1 only when shrunk to fit

protected:
    QVariant itemChange(GraphicsItemChange change, const QVariant& value) override;
};

}  // namespace brennic::annotation
