// Items that follow the grid, the image scale and the caption language.
#include "annotation/scene.h"

#include "annotation/earth_item.h"
#include "annotation/measures.h"
#include "annotation/region_items.h"
#include "annotation/scale_bar_item.h"
#include "annotation/stamp_item.h"

#include <algorithm>

namespace brennic::annotation {

void AnnotScene::grid_changed()
{
    refresh_dependents();
    emit gridChanged();
}

void AnnotScene::refresh_dependents()
{
    for (EarthItem* e : earths)
        e->refresh();
    for (MeasureBase* m : measures)
        m->refresh_caption();
    if (scalebar)
        scalebar->refresh();
}

void AnnotScene::set_lang(const std::string& new_lang)
{
    lang = new_lang;
    for (const auto& ann : annotations) {
        ann->label->relayout();
        ann->update_leader();
    }
    refresh_dependents();
    for (EarthItem* e : earths)
        e->update();
    refresh_stamp();
}

void AnnotScene::refresh_stamp()
{
    if (!stamp)
        return;
    const QRectF before(stamp->pos(), QSizeF(stamp->w, stamp->h));
    stamp->set_lines(stamp_cb());
    if (img_rect.isEmpty())
        return;
    // However many lines the session data gives, the panel fits the image,
    // and one that lay inside it stays inside: it grows upwards from its
    // bottom edge and leftwards from its right one. A stamp dragged out of
    // the image on purpose stays where it was put.
    stamp->shrink_to(img_rect.width(), img_rect.height());
    if (!img_rect.contains(before))
        return;
    QPointF at = stamp->pos();
    if (at.y() + stamp->h > img_rect.bottom())
        at.setY(std::max(img_rect.top(), before.bottom() - stamp->h));
    if (at.x() + stamp->w > img_rect.right())
        at.setX(std::max(img_rect.left(), before.right() - stamp->w));
    if (at != stamp->pos())
        stamp->setPos(at);
}

}  // namespace brennic::annotation
