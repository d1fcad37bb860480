/*
 * Keeps the zoom and position of a displayed image. A widget point equals off + image point *
 * scale, and the methods here all keep to that mapping. While fit is set, resizeEvent and
 * set_images recompute both values through _do_fit; zoom_at clears it, so a chosen zoom survives
 * resizing.
 */
#include "widgets/image_view.h"

#include "widgets/image_pyramid.h"

#include <QResizeEvent>

#include <algorithm>

namespace brennic::widgets {

namespace {
constexpr double MIN_ZOOM = 0.02;
constexpr double MAX_ZOOM = 32.0;
}  // namespace

ImageView::ImageView()
    : pyr_main_(std::make_unique<ImagePyramid>()), pyr_before_(std::make_unique<ImagePyramid>())
{
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setMinimumSize(320, 320);
}

ImageView::~ImageView() = default;

void ImageView::set_images(const QImage& main_img, const QImage& before_img, bool compare_on)
{
    // An invalid QSize stands for "no image".
    const QSize old_size = has_image() ? main.size() : QSize();
    main = main_img;
    before = before_img;
    compare = compare_on && !before.isNull();
    pyr_main_->forget_unless(main);
    pyr_before_->forget_unless(before);
    const QSize new_size = has_image() ? main.size() : QSize();
    // A new image of the same size keeps the current zoom and position.
    if (new_size != old_size)
        fit = true;
    if (fit)
        _do_fit();
    update();
}

void ImageView::fit_view()
{
    fit = true;
    _do_fit();
    update();
}

void ImageView::set_scale(double s)
{
    zoom_at(s / scale);
}

void ImageView::zoom_at(double factor, std::optional<QPointF> pos)
{
    if (!has_image())
        return;
    const QPointF p = pos.value_or(QPointF(width() / 2.0, height() / 2.0));
    const double s_new = std::clamp(scale * factor, MIN_ZOOM, MAX_ZOOM);
    // The image point under p must be taken with the old scale, so that it stays put. Doubling
    // from scale 1 and off 0 at p = 100 gives off = 100 - 200 = -100, and -100 + 100 * 2 is 100
    // again.
    const QPointF ip((p.x() - off.x()) / scale, (p.y() - off.y()) / scale);
    off = QPointF(p.x() - ip.x() * s_new, p.y() - ip.y() * s_new);
    scale = s_new;
    fit = false;
    emit zoomChanged(scale);
    update();
}

void ImageView::_do_fit()
{
    if (!has_image())
        return;
    const double w = main.width(), h = main.height();
    // The smaller ratio shows the whole image, with a 2 percent margin. The zoom limits are not
    // applied here.
    scale = 0.98 * std::min(std::max(width(), 1) / w, std::max(height(), 1) / h);
    off = QPointF((width() - w * scale) / 2.0, (height() - h * scale) / 2.0);
    emit zoomChanged(scale);
}

QPointF ImageView::to_img(const QPointF& p) const
{
    return QPointF((p.x() - off.x()) / scale, (p.y() - off.y()) / scale);
}

double ImageView::_divider_x() const
{
    return off.x() + main.width() * scale * split;
}

void ImageView::resizeEvent(QResizeEvent* ev)
{
    if (fit)
        _do_fit();
    QWidget::resizeEvent(ev);
}

}  // namespace brennic::widgets
