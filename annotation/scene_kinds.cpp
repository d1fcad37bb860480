/*
 * Passes a change of grid, scale or language on to the items that show it. `grid_changed` and
 * `set_lang` both go through `refresh_dependents`; the stamp is outside that path and has its own
 * refresh.
 */
#include "annotation/scene.h"

#include "annotation/region.h"

// Each kind's header arrives with its item class; until then its lists stay
// empty and there is nothing of that kind to refresh.
#if __has_include("annotation/region_items.h")
#include "annotation/region_items.h"
#define BRENNIC_HAVE_REGION_ITEMS 1
#endif
#if __has_include("annotation/measures.h")
#include "annotation/measures.h"
#define BRENNIC_HAVE_MEASURES 1
#endif
#if __has_include("annotation/earth_item.h")
#include "annotation/earth_item.h"
#define BRENNIC_HAVE_EARTH 1
#endif
#if __has_include("annotation/scale_bar_item.h")
#include "annotation/scale_bar_item.h"
#define BRENNIC_HAVE_SCALEBAR 1
#endif
#if __has_include("annotation/stamp_item.h")
#include "annotation/stamp_item.h"
#define BRENNIC_HAVE_STAMP 1
#endif

namespace brennic::annotation {

void AnnotScene::grid_changed()
{
    // Runs before the signal, so slots find the captions and the scale bar already up to date.
    refresh_dependents();
    emit gridChanged();
}

void AnnotScene::refresh_dependents()
{
#ifdef BRENNIC_HAVE_EARTH
    for (EarthItem* e : earths)
        e->refresh();
#endif
#ifdef BRENNIC_HAVE_MEASURES
    for (MeasureBase* m : measures)
        m->refresh_caption();
#endif
#ifdef BRENNIC_HAVE_SCALEBAR
    if (scalebar)
        scalebar->refresh();
#endif
}

void AnnotScene::set_lang(const std::string& new_lang)
{
    // Stored first, because the labels take their sub-lines in the scene's language.
    lang = new_lang;
#ifdef BRENNIC_HAVE_REGION_ITEMS
    for (const auto& ann : annotations) {
        ann->label->relayout();
        // Follows `relayout`, which can resize the label but does not move the leader itself.
        ann->update_leader();
    }
#endif
    refresh_dependents();
#ifdef BRENNIC_HAVE_EARTH
    for (EarthItem* e : earths)
        e->update();
#endif
    refresh_stamp();
}

void AnnotScene::refresh_stamp()
{
#ifdef BRENNIC_HAVE_STAMP
    // The supplier is asked only while a stamp is shown.
    if (stamp)
        stamp->set_lines(stamp_cb());
#endif
}

}  // namespace brennic::annotation
