/*
 * Turns wheel, key and resize events into zooming, fitting and signals for the owner. Zoom changes
 * by wheel or set_scale go through zoom_at, which limits them and clears _fit; fit_view sets it
 * again. While _fit is true, showing or resizing the view fits the image anew, so a zoom chosen by
 * hand survives a resize.
 */
#include "annotation/view.h"

#include "annotation/scene.h"

#include <QKeyEvent>
#include <QPointer>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace brennic::annotation {

AnnotView::AnnotView(AnnotScene* scene, QWidget* parent) : QGraphicsView(scene, parent)
{
    setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing
                   | QPainter::SmoothPixmapTransform);
    setDragMode(QGraphicsView::ScrollHandDrag);
    setTransformationAnchor(QGraphicsView::AnchorViewCenter);
    setResizeAnchor(QGraphicsView::AnchorViewCenter);
    setCacheMode(QGraphicsView::CacheNone);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setBackgroundBrush(QColor("#141416"));
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    setMinimumSize(320, 320);
}

AnnotScene* AnnotView::annot_scene() const
{
    return qobject_cast<AnnotScene*>(scene());
}

double AnnotView::zoom() const
{
    const AnnotScene* s = annot_scene();
    const double k = s ? s->k : 1.0;
    return transform().m11() / std::max(k, 1e-9);
}

void AnnotView::zoom_at(double factor, std::optional<QPointF> pos)
{
    const AnnotScene* s = annot_scene();
    const double k = s ? s->k : 1.0;
    const double cur = transform().m11();
    // The limits scale with k because zoom() divides by it: with k = 2 the transform may reach 64.
    // From 60, a factor of 1.5 asks for 90 and gets 64, so f is about 1.07.
    const double target = std::clamp(cur * factor, 0.02 * k, 32 * k);
    const double f = target / cur;
    // At a limit f is 1: nothing moves, no signal goes out and _fit stays.
    if (!std::isfinite(f) || std::fabs(f - 1.0) < 1e-6)
        return;
    const ViewportAnchor old = transformationAnchor();
    setTransformationAnchor(AnchorViewCenter);
    if (pos) {
        // Keep the scene point under `pos` (viewport pixels) where it is;
        // the mouse anchor would use the cursor, not the given point.
        const QPointF under = mapToScene(pos->toPoint());
        scale(f, f);
        const QPointF centre = QRectF(viewport()->rect()).center();
        // A point 200 pixels right of the centre at a new scale of 2 lies 100 scene units from it,
        // so the view centres 100 units to its left.
        centerOn(under - (*pos - centre) / transform().m11());
    } else {
        scale(f, f);
    }
    setTransformationAnchor(old);
    _fit = false;
    emit zoomChanged(zoom());
}

void AnnotView::set_scale(double s)
{
    // zoom_at wants a factor: from 0.5 to 2 it is 4.
    zoom_at(s / std::max(zoom(), 1e-9));
}

void AnnotView::fit_view()
{
    const AnnotScene* s = annot_scene();
    if (!s)
        return;
    resetTransform();
    fitInView(s->img_rect, Qt::KeepAspectRatio);
    _fit = true;
    centerOn(s->img_rect.center());
    emit zoomChanged(zoom());
}

void AnnotView::wheelEvent(QWheelEvent* event)
{
    const double dy = event->angleDelta().y();
    // One notch of 120 gives 1.15, two give about 1.32, and a purely sideways turn gives 1, which
    // zoom_at ignores.
    zoom_at(std::pow(1.15, dy / 120.0), event->position());
    event->accept();
}

void AnnotView::resizeEvent(QResizeEvent* event)
{
    QGraphicsView::resizeEvent(event);
    if (_fit)
        fit_view();
}

void AnnotView::showEvent(QShowEvent* event)
{
    QGraphicsView::showEvent(event);
    if (_fit) {
        QPointer<AnnotView> self(this);
        // Waits for the event loop, so that the fit uses the viewport's size after layout.
        QTimer::singleShot(0, this, [self] {
            if (self)
                self->fit_view();
        });
    }
}

void AnnotView::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Delete:
    case Qt::Key_Backspace:
        emit deleteRequested();
        event->accept();
        return;
    case Qt::Key_R:
        // With a modifier held the key goes on to the base class.
        if (event->modifiers() == Qt::NoModifier) {
            emit addRequested();
            event->accept();
            return;
        }
        break;
    case Qt::Key_Escape:
        if (scene())
            scene()->clearSelection();
        event->accept();
        return;
    default:
        break;
    }
    QGraphicsView::keyPressEvent(event);
}

}  // namespace brennic::annotation
