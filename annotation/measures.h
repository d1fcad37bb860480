#pragma once
// Distance and area measures of the annotation layer, with captions in km,
// Earth diameters and millionths of the solar hemisphere. Geometry in design
// units; handle sizes and grab radii in screen pixels times `_px` (design
// units per screen pixel as of the last paint). GUI thread only.
#include "annotation/constants.h"

#include <QColor>
#include <QFont>
#include <QGraphicsItem>
#include <QStringList>
#include <QTransform>

#include <array>
#include <optional>
#include <string>
#include <utility>

namespace brennic::annotation {


// Area in MSH: no decimals from 100 up, one below; exact-value rounding.
QString fmt_msh(double v);
// Nearest multiple of 15 degrees, halves to even; not wrapped.
double _snap(double deg);

class MeasureBase : public QGraphicsItem {
public:
    MeasureBase();

    static inline const QColor COLOR{"#00d2d3"};
    static constexpr double MARGIN = 40.0;

    // The scene's caption vocabulary ("es" outside a scene).
    const AnnLang& _lang() const;
    // The scene's km per design unit; none outside a scene or without scale.
    std::optional<double> km_per_unit() const;

    virtual void refresh_caption() = 0;
    // `exact`: full precision instead of the stored 3 decimals.
    virtual Json to_dict(bool exact = false) const = 0;

    void _set_caption(const QStringList& lines);
    std::pair<double, double> _cap_size() const;
    void _draw_caption(QPainter* p, double x, double y) const;
    void _draw_square(QPainter* p, double x, double y) const;
    void on_geom() { refresh_caption(); }
    void _changed();

    double _px = 1.0;
    QFont _font;
    QStringList _cap{QString()};
    double _cap_w = 0.0;
    double _lh = 14.0;
    double _asc = 11.0;

protected:
    QVariant itemChange(GraphicsItemChange change, const QVariant& value) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent* e) override;
    // Ends the subclass's handle gesture.
    virtual void _end_drag() = 0;
};

class LineMeasure : public MeasureBase {
public:
    LineMeasure(double x1, double y1, double x2, double y2);

    static constexpr const char* kind = "line";
    static constexpr double GRAB = 8.0;

    double length() const;
    // The second end at the first one plus `span`; the first end stays.
    void set_span(QPointF span);
    void refresh_caption() override;
    // line, x1, y1, x2, y2.
    Json to_dict(bool exact = false) const override;
    QRectF _cap_rect() const;
    // 1 or 2: the end within GRAB screen pixels (the first wins); none when
    // not selected.
    std::optional<int> _end_at(QPointF pos) const;

    QRectF boundingRect() const override;
    QPainterPath shape() const override;
    void paint(QPainter* p, const QStyleOptionGraphicsItem* opt, QWidget* widget = nullptr) override;

    QPointF d;                 // second end minus first end
    std::optional<int> _drag;  // the end being dragged

protected:
    void hoverMoveEvent(QGraphicsSceneHoverEvent* e) override;
    void mousePressEvent(QGraphicsSceneMouseEvent* e) override;
    void mouseMoveEvent(QGraphicsSceneMouseEvent* e) override;
    void _end_drag() override { _drag.reset(); }
};

class AreaMeasure : public MeasureBase {
public:
    // Any shape other than "rect" or "ellipse" is a "rect"; w and h at
    // least MIN; ang in degrees, clockwise on screen.
    AreaMeasure(double cx, double cy, double w, double h, double ang = 0.0,
                const std::string& shape = "ellipse");

    static constexpr double MIN = 8.0;
    static constexpr double ROT_OFF = 26.0;
    static constexpr double ROT_UP = 300.0;
    static constexpr std::array<std::pair<int, int>, 8> HANDLES{
        {{-1, -1}, {0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}}};

    // The rotation handle, or the resize handle (sx, sy).
    struct Handle {
        bool rot = false;
        int sx = 0, sy = 0;
        bool operator==(const Handle&) const = default;
    };

    double area_units() const;
    // Foreshortening at the centre from the grid's disc; none without a
    // grid, with R <= 0 or at rho >= 0.95.
    std::optional<double> _mu() const;
    void refresh_caption() override;
    // kind, cx, cy, w, h, ang.
    Json to_dict(bool exact = false) const override;
    QRectF _rect() const;
    QRectF _cap_off() const;
    QPointF _rot_pt() const;
    std::optional<Handle> _handle_at(QPointF pos) const;
    Qt::CursorShape _cursor_for(const std::optional<Handle>& h) const;

    QRectF boundingRect() const override;
    QPainterPath shape() const override;
    void paint(QPainter* p, const QStyleOptionGraphicsItem* opt, QWidget* widget = nullptr) override;

    struct Drag {
        Handle h;
        QTransform tf;
        QTransform inv;
        double w = 0;
        double hh = 0;
    };

    std::string kind;
    double w;
    double h;
    std::optional<Drag> _drag;

protected:
    void hoverMoveEvent(QGraphicsSceneHoverEvent* e) override;
    void mousePressEvent(QGraphicsSceneMouseEvent* e) override;
    void mouseMoveEvent(QGraphicsSceneMouseEvent* e) override;
    void _end_drag() override { _drag.reset(); }
};

}  // namespace brennic::annotation
