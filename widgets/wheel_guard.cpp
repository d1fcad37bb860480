#include "widgets/wheel_guard.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QPointer>
#include <QScrollBar>
#include <QWheelEvent>

namespace brennic::widgets {

namespace {

// The value control an event for `obj` belongs to: the control itself, or
// the control whose line edit (spin boxes, editable combos) received it.
QWidget* value_control(QObject* obj)
{
    auto is_control = [](QObject* o) {
        return qobject_cast<QComboBox*>(o) || qobject_cast<QAbstractSpinBox*>(o) || qobject_cast<QAbstractSlider*>(o);
    };
    if (is_control(obj))
        return static_cast<QWidget*>(obj);
    if (obj && is_control(obj->parent()) && obj->isWidgetType())
        return static_cast<QWidget*>(obj->parent());
    return nullptr;
}

QAbstractScrollArea* enclosing_area(QWidget* w)
{
    for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
        if (auto* area = qobject_cast<QAbstractScrollArea*>(p))
            return area;
    return nullptr;
}

class WheelGuard : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* obj, QEvent* e) override
    {
        const QEvent::Type t = e->type();
        if (t != QEvent::Wheel && t != QEvent::Polish)
            return false;
        QWidget* control = value_control(obj);
        // A scroll bar is itself a slider: it always takes the wheel.
        if (!control || qobject_cast<QScrollBar*>(control))
            return false;
        if (t == QEvent::Polish) {
            // The wheel must not give focus; click and Tab still do.
            if (control == obj && control->focusPolicy() == Qt::WheelFocus)
                control->setFocusPolicy(Qt::StrongFocus);
            return false;
        }
        if (control->hasFocus())
            return false;
        QAbstractScrollArea* area = enclosing_area(control);
        if (!area)
            return false;
        const auto* we = static_cast<QWheelEvent*>(e);
        QWidget* target = area->viewport();
        const QPointF pos = target->mapFromGlobal(we->globalPosition());
        QWheelEvent copy(pos, we->globalPosition(), we->pixelDelta(), we->angleDelta(), we->buttons(),
                         we->modifiers(), we->phase(), we->inverted(), we->source());
        QCoreApplication::sendEvent(target, &copy);
        return true;
    }
};

}  // namespace

void install_wheel_guard(QApplication& app)
{
    static QPointer<WheelGuard> guard;
    if (guard && guard->parent() == &app)
        return;
    guard = new WheelGuard(&app);
    app.installEventFilter(guard);
}

}  // namespace brennic::widgets
