/*
 * Sets up the design-unit coordinate system, keeps the background picture and turns mouse gestures
 * into signals. `set_base` fixes the unit and the image rectangle, then hands the pixels to
 * `update_bg`, which can later be called alone to swap them. Items raise `_dirty` through
 * `mark_dirty` during a drag, and the mouse release turns it into one `committed`.
 */
#include "annotation/scene.h"

#include "annotation/region.h"

#include <QGraphicsPixmapItem>
#include <QGraphicsSceneMouseEvent>
#include <QGraphicsView>
#include <QPixmap>

#include <algorithm>
#include <stdexcept>

namespace brennic::annotation {

AnnotScene::AnnotScene(QObject* parent)
    : QGraphicsScene(parent),
      stamp_cb([] { return QStringList{QString()}; }),
      scale_cb([]() -> std::optional<ScaleInfo> { return std::nullopt; })
{
    setSceneRect(img_rect);
}

AnnotScene::~AnnotScene()
{
    // Items go first: the records only point at them.
    clear();
    bg_item = nullptr;
    grid = nullptr;
    stamp = nullptr;
    scalebar = nullptr;
    measures.clear();
    earths.clear();
    annotations.clear();
}

void AnnotScene::set_base(const QImage& qimg)
{
    const int W = qimg.width();
    const int H = qimg.height();
    // Checked before anything is assigned, so a refused image leaves the previous base in place.
    if (W < 1 || H < 1)
        throw std::invalid_argument("set_base: empty image");
    const double s = DESIGN / std::max(W, H);
    const double Wd = W * s;
    const double Hd = H * s;
    k = 1.0 / s;
    img_rect = QRectF(0, 0, Wd, Hd);
    // Leaves a margin of 0.6 image sizes on each side: a width of 1000 gives a scene from -600 to
    // 1600.
    setSceneRect(QRectF(-0.6 * Wd, -0.6 * Hd, 2.2 * Wd, 2.2 * Hd));
    update_bg(qimg);
}

void AnnotScene::update_bg(const QImage& qimg)
{
    bg = qimg;
    const QPixmap pix = QPixmap::fromImage(qimg);
    if (!bg_item) {
        bg_item = addPixmap(pix);
        bg_item->setZValue(Z_BACKGROUND);
    } else {
        bg_item->setPixmap(pix);
    }
    bg_item->setPos(0, 0);
    bg_item->setTransformationMode(Qt::SmoothTransformation);
    bg_item->setTransformOriginPoint(0, 0);
    const int side = std::max(qimg.width(), qimg.height());
    // The scale follows the new pixels, not `k`, so a picture of the same proportions but another
    // resolution covers the same rectangle.
    bg_item->setScale(side > 0 ? DESIGN / side : 1.0);
    bg_item->setVisible(draw_bg);
    invalidate(sceneRect(), QGraphicsScene::ItemLayer);
    update(sceneRect());
    for (QGraphicsView* v : views()) {
        v->resetCachedContent();
        v->viewport()->update();
    }
}

void AnnotScene::mark_dirty()
{
    if (_loading)
        return;
    _dirty = true;
}

QString AnnotScene::text(std::string_view key) const
{
    return QString::fromStdString(ann_lang(lang)[key]);
}

void AnnotScene::mouseReleaseEvent(QGraphicsSceneMouseEvent* event)
{
    QGraphicsScene::mouseReleaseEvent(event);
    if (_dirty) {
        // Lowered before the signal, so an edit marked by a slot is kept for the next release.
        _dirty = false;
        emit committed();
    }
}

void AnnotScene::mouseDoubleClickEvent(QGraphicsSceneMouseEvent* event)
{
    QGraphicsItem* item = itemAt(event->scenePos(), QTransform());
    // Box, label and leader all derive from `RegionPart`, so a double click on any of them asks to
    // edit the region.
    if (auto* part = dynamic_cast<RegionPart*>(item); part && part->ann) {
        emit editRequested(part->ann);
        event->accept();
        return;
    }
    QGraphicsScene::mouseDoubleClickEvent(event);
}

void AnnotScene::remove_item(QGraphicsItem* item)
{
    if (!item)
        return;
    if (item->scene() == this)
        removeItem(item);
    // `removeItem` hands ownership back to the caller, so the item has to be deleted here.
    delete item;
}

}  // namespace brennic::annotation
