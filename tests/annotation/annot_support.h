/*
 * Drives a graphics scene with synthetic mouse events and gives tests things to observe: recorded
 * signal emissions, and a box that marks its scene dirty when moved or resized. Drags and clicks
 * are sequences of scene_mouse calls, each delivered synchronously, so its direct effects are in
 * place when the call returns. A QApplication must exist first.
 */
#pragma once
// Plain items and scene events for the annotation tests.
#include "annotation/constants.h"
#include "annotation/scene.h"
#include "tests/widgets/qt_test_support.h"

#include <QApplication>
#include <QGraphicsRectItem>
#include <QGraphicsSceneMouseEvent>
#include <QPainter>

#include <tuple>
#include <type_traits>
#include <vector>

namespace brennic::annotation::test {

using widgets::test::QtTest;

// Records every emission of one signal with its arguments.
template <typename Sender, typename... Args>
class Spy {
public:
    Spy(Sender* sender, void (Sender::*signal)(Args...))
    {
        QObject::connect(sender, signal, &context_,
                         [this](Args... a) { calls.emplace_back(a...); });
    }
    int count() const { return static_cast<int>(calls.size()); }
    void clear() { calls.clear(); }
    // Arguments are stored decayed, as values, so a signal's reference parameters do not dangle
    // after the emission.
    std::vector<std::tuple<std::decay_t<Args>...>> calls;

private:
    // Receiver of the connection, which ends with it. Declared after calls, it is destroyed first,
    // so no emission can reach a dead vector.
    QObject context_;
};

// A movable box that reports its moves, and resizes from a 10-unit corner
// handle at its bottom right, as the annotation items do.
class PlainItem : public QGraphicsRectItem {
public:
    PlainItem(double x, double y, double w, double h) : QGraphicsRectItem(0, 0, w, h)
    {
        setPos(x, y);
        // Qt reports position changes to itemChange only when ItemSendsGeometryChanges is set, so
        // the dirty mark on a move depends on these flags.
        setFlags(FLAGS_MOVABLE);
        setBrush(QColor(255, 0, 0));
        setPen(Qt::NoPen);
        setZValue(Z_MEASURE);
    }
    // Latched by paint: later unselected paints do not reset it.
    bool painted_selected = false;

protected:
    QVariant itemChange(GraphicsItemChange change, const QVariant& value) override
    {
        if (change == ItemPositionHasChanged)
            dirty();
        return QGraphicsRectItem::itemChange(change, value);
    }
    void mousePressEvent(QGraphicsSceneMouseEvent* e) override
    {
        const QRectF r = rect();
        // On a 100 x 50 box a press at (95, 45) is about 7.1 from the corner and resizes; one at
        // (94, 42) is exactly 10 away and moves the box.
        resizing_ = QLineF(e->pos(), r.bottomRight()).length() < 10;
        if (resizing_)
            e->accept();
        else
            QGraphicsRectItem::mousePressEvent(e);
    }
    void mouseMoveEvent(QGraphicsSceneMouseEvent* e) override
    {
        if (!resizing_)
            return QGraphicsRectItem::mouseMoveEvent(e);
        prepareGeometryChange();
        // The corner jumps to the pointer, without keeping the offset of the press within the
        // handle.
        setRect(QRectF(QPointF(0, 0), e->pos()));
        dirty();
    }
    void paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) override
    {
        p->fillRect(rect(), QColor(255, 0, 0));
        if (isSelected()) {
            painted_selected = true;
            p->fillRect(rect().adjusted(-20, -20, 20, 20), QColor(0, 255, 0));
        }
    }

private:
    void dirty()
    {
        // The cast gives null both without a scene and in a plain QGraphicsScene; the box then
        // works without marking anything.
        if (auto* s = dynamic_cast<AnnotScene*>(scene()))
            s->mark_dirty();
    }
    bool resizing_ = false;
};

// Sends a mouse event at scene point p straight to the scene; `down` is
// where the button went down.
inline void scene_mouse(QGraphicsScene& scene, QEvent::Type type, QPointF p, QPointF down,
                        Qt::KeyboardModifiers mods = Qt::NoModifier,
                        Qt::MouseButton button = Qt::LeftButton)
{
    QGraphicsSceneMouseEvent ev(type);
    ev.setModifiers(mods);
    ev.setScenePos(p);
    ev.setScreenPos(p.toPoint());
    // Last and current position are equal, so a handler using their difference sees no motion; the
    // button-down point carries the drag's origin.
    ev.setLastScenePos(p);
    ev.setButtonDownScenePos(button, down);
    ev.setButtonDownScreenPos(button, down.toPoint());
    // As in Qt's own events, a move names no changed button but still holds one, and a release
    // names its button but holds none.
    ev.setButton(type == QEvent::GraphicsSceneMouseMove ? Qt::NoButton : button);
    ev.setButtons(type == QEvent::GraphicsSceneMouseRelease ? Qt::NoButton : Qt::MouseButtons(button));
    QApplication::sendEvent(&scene, &ev);
}

// Press at `from`, moves in `steps` to `to`, release there.
inline void drag(QGraphicsScene& scene, QPointF from, QPointF to, int steps = 5,
                 Qt::KeyboardModifiers mods = Qt::NoModifier)
{
    scene_mouse(scene, QEvent::GraphicsSceneMousePress, from, from, mods);
    // From x 0 to 50 in 5 steps the moves land on 10, 20 and so on to 50, so the release adds no
    // motion. With steps 0 no move is sent.
    for (int i = 1; i <= steps; ++i)
        scene_mouse(scene, QEvent::GraphicsSceneMouseMove, from + (to - from) * i / steps, from, mods);
    scene_mouse(scene, QEvent::GraphicsSceneMouseRelease, to, from, mods);
}

inline void click(QGraphicsScene& scene, QPointF p)
{
    scene_mouse(scene, QEvent::GraphicsSceneMousePress, p, p);
    scene_mouse(scene, QEvent::GraphicsSceneMouseRelease, p, p);
}

inline void double_click(QGraphicsScene& scene, QPointF p)
{
    // Only the double-click event is sent, without the presses and releases that surround a real
    // one.
    scene_mouse(scene, QEvent::GraphicsSceneMouseDoubleClick, p, p);
}

}  // namespace brennic::annotation::test
