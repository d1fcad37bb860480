/*
 * Turns mouse, wheel and key events into changes of the view's state. A press picks one kind of
 * drag and stores it in _drag; each move then applies that kind until a release clears it. With no
 * drag under way, a move sets nothing but the cursor. PanView wraps the move handler to announce
 * drags.
 */
#include "widgets/image_view.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace brennic::widgets {

namespace {
constexpr double DIVIDER_TOLERANCE = 9.0;  // widget px, exclusive
constexpr int MIN_ROI_SIDE = 16;           // image px
constexpr double SPLIT_MIN = 0.02, SPLIT_MAX = 0.98;
constexpr double WHEEL_STEP = 1.15;        // per 120 units of angle delta
}  // namespace

bool ImageView::_near_divider(const QPointF& pos) const
{
    return compare && has_image() && std::abs(pos.x() - _divider_x()) < DIVIDER_TOLERANCE;
}

void ImageView::mousePressEvent(QMouseEvent* ev)
{
    setFocus();
    const QPointF p = ev->position();
    if (!has_image())
        return;
    const bool left = ev->button() == Qt::LeftButton;
    if (left && limb_tool) {
        const QPointF q = to_img(p);
        if (q.x() >= 0 && q.x() <= main.width() && q.y() >= 0 && q.y() <= main.height())
            emit limbClicked(q.x(), q.y());
        return;
    }
    if (left && roi_tool) {
        _drag = Drag{Drag::Roi, to_img(p), {}};
        return;
    }
    if (left && _near_divider(p)) {
        _drag = Drag{Drag::Split, {}, {}};
        return;
    }
    // Reached by a left press that neither a tool nor the divider took, and by the other buttons
    // even while a tool is active.
    _drag = Drag{Drag::Pan, p, off};
    setCursor(Qt::ClosedHandCursor);
}

void ImageView::mouseMoveEvent(QMouseEvent* ev)
{
    const QPointF pos = ev->position();
    if (!_drag) {
        if (_near_divider(pos))
            setCursor(Qt::SizeHorCursor);
        else if (roi_tool || limb_tool)
            setCursor(Qt::CrossCursor);
        else
            setCursor(Qt::ArrowCursor);
        return;
    }
    switch (_drag->kind) {
    case Drag::Roi: {
        const QPointF a = _drag->anchor, b = to_img(pos);
        const double w = main.width(), h = main.height();
        // Truncation after clipping to [0, size] keeps every end in range.
        const int ax = static_cast<int>(std::clamp(a.x(), 0.0, w));
        const int bx = static_cast<int>(std::clamp(b.x(), 0.0, w));
        const int ay = static_cast<int>(std::clamp(a.y(), 0.0, h));
        const int by = static_cast<int>(std::clamp(b.y(), 0.0, h));
        const int x0 = std::min(ax, bx), x1 = std::max(ax, bx);
        const int y0 = std::min(ay, by), y1 = std::max(ay, by);
        // Ends at 100.7 and 115.9 truncate to 100 and 115, 15 px apart, which drops the region;
        // 116.0 gives 16 and keeps it.
        if (x1 - x0 >= MIN_ROI_SIDE && y1 - y0 >= MIN_ROI_SIDE)
            roi = RegionRect{x0, y0, x1, y1};
        else
            roi.reset();
        emit roiChanged(roi);
        break;
    }
    case Drag::Split: {
        // With off.x 100 and a 1000 px wide image at scale 0.5, x = 350 gives 250 / 500 = 0.5.
        const double frac = (pos.x() - off.x()) / std::max(main.width() * scale, 1.0);
        split = std::clamp(frac, SPLIT_MIN, SPLIT_MAX);
        break;
    }
    case Drag::Pan:
        // Computed from the state at the press, not added up move by move, so rounding cannot
        // build up.
        off = _drag->off0 + (pos - _drag->anchor);
        fit = false;
        break;
    }
    update();
}

void ImageView::mouseReleaseEvent(QMouseEvent*)
{
    _drag.reset();
    setCursor(Qt::ArrowCursor);
}

void ImageView::wheelEvent(QWheelEvent* ev)
{
    zoom_at(std::pow(WHEEL_STEP, ev->angleDelta().y() / 120.0), ev->position());
}

void ImageView::mouseDoubleClickEvent(QMouseEvent*)
{
    if (fit)
        set_scale(1.0);
    else
        fit_view();
}

void ImageView::keyPressEvent(QKeyEvent* ev)
{
    // A held key repeats its press and release events; without this test _hold would flicker.
    if (ev->key() == Qt::Key_Space && !ev->isAutoRepeat()) {
        _hold = true;
        update();
        return;
    }
    QWidget::keyPressEvent(ev);
}

void ImageView::keyReleaseEvent(QKeyEvent* ev)
{
    if (ev->key() == Qt::Key_Space && !ev->isAutoRepeat()) {
        _hold = false;
        update();
        return;
    }
    QWidget::keyReleaseEvent(ev);
}

void PanView::mouseMoveEvent(QMouseEvent* ev)
{
    const bool dragging = _drag.has_value();
    // The base handler runs first, so listeners of panned find the new offset in place. Region and
    // divider drags are announced too.
    ImageView::mouseMoveEvent(ev);
    if (dragging)
        emit panned();
}

}  // namespace brennic::widgets
