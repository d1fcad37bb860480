// Items that follow the grid, the image scale and the caption language.
#include "annotation/scene.h"

#include "annotation/earth_item.h"
#include "annotation/measures.h"
#include "annotation/region_items.h"
#include "annotation/scale_bar_item.h"
#include "annotation/stamp_item.h"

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
    if (stamp)
        stamp->set_lines(stamp_cb());
}

}  // namespace brennic::annotation
