/*
 * Creates and removes regions and measures, and answers queries about scale and spot counts.
 * Adding puts the items into the scene, which then owns them, and enters them in the scene's
 * lists; removal has to undo both. A region is a record plus three items that point at each other,
 * so its items are deleted before the record.
 */
#include "annotation/measures.h"
#include "annotation/region.h"
#include "annotation/region_items.h"
#include "annotation/scene.h"

#include "annotation/earth_item.h"
#include "annotation/grid_item.h"
#include "annotation/scale_bar_item.h"
#include "annotation/stamp_item.h"

#include <QDateTime>

#include <algorithm>
#include <stdexcept>

namespace brennic::annotation {

namespace {

// Drops the pointer from the list without deleting the item; a pointer that is not listed changes
// nothing.
template <typename T>
void erase_from(std::vector<T*>& list, T* item)
{
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

}  // namespace

QPointF AnnotScene::_centre(std::optional<QPointF> center) const
{
    return center ? *center : img_rect.center();
}

Annotation* AnnotScene::add_region(std::optional<QPointF> center, const Json& data,
                                   std::optional<std::array<double, 4>> box,
                                   std::optional<QPointF> label, bool select)
{
    // Keeps generated ids distinct even when two regions are added within the same millisecond.
    ++_seq;
    // Null and an empty object both mean a new region with default fields and a generated id.
    const bool has_data = !data.is_null() && !data.empty();
    std::string id;
    Json fields = Json::object();
    if (has_data) {
        const auto it = data.find("id");
        // Refused before any item exists, so the scene's regions stay as they were.
        if (!data.is_object() || it == data.end() || !it->is_string())
            throw std::invalid_argument("add_region: record without id");
        id = it->get<std::string>();
        for (const char* f : Annotation::FIELDS)
            if (const auto v = data.find(f); v != data.end())
                fields[f] = *v;
    } else {
        id = QStringLiteral("a%1_%2").arg(QDateTime::currentMSecsSinceEpoch()).arg(_seq).toStdString();
    }
    auto ann = std::make_unique<Annotation>(this, id, fields);
    if (!box) {
        const QPointF c = _centre(center);
        // A 70 by 50 box around the centre: for (500, 400) its corner is (465, 375).
        box = std::array<double, 4>{c.x() - 35, c.y() - 25, 70, 50};
    }
    // By default the label starts 120 right of the box's left edge and 20 below its top: a corner
    // at (465, 375) gives (585, 395), 50 units clear of a box 70 wide.
    const QPointF lp = label ? *label : QPointF((*box)[0] + 120, (*box)[1] + 20);
    ann->box = new RegionBox(ann.get(), (*box)[0], (*box)[1], (*box)[2], (*box)[3]);
    ann->label = new LabelItem(ann.get(), lp.x(), lp.y());
    ann->leader = new LeaderItem(ann.get());
    addItem(ann->leader);
    addItem(ann->box);
    addItem(ann->label);
    // Runs only now that the record holds its box, label and leader.
    ann->update_leader();
    Annotation* out = ann.get();
    // The record stays at its address when the pointer moves into the vector or the vector grows,
    // so `out` and the items' `ann` remain valid.
    annotations.push_back(std::move(ann));
    if (select) {
        clearSelection();
        out->label->setSelected(true);
    }
    return out;
}

MeasureBase* AnnotScene::_add_measure(MeasureBase* m, bool select)
{
    addItem(m);
    measures.push_back(m);
    m->refresh_caption();
    if (select) {
        clearSelection();
        m->setSelected(true);
    }
    return m;
}

LineMeasure* AnnotScene::add_line(std::optional<QLineF> ends, std::optional<QPointF> center,
                                  bool select)
{
    if (!ends) {
        const QPointF c = _centre(center);
        // Half the default length: on an image 1000 wide the line runs 120 to each side, 240 in
        // all.
        const double half = 0.12 * img_rect.width();
        ends = QLineF(c.x() - half, c.y(), c.x() + half, c.y());
    }
    auto* m = new LineMeasure(ends->x1(), ends->y1(), ends->x2(), ends->y2());
    _add_measure(m, select);
    return m;
}

AreaMeasure* AnnotScene::add_area(std::optional<QPointF> c, double w, double h, double ang,
                                  const std::string& shape, std::optional<QPointF> center,
                                  bool select)
{
    const QPointF p = c ? *c : _centre(center);
    auto* m = new AreaMeasure(p.x(), p.y(), w, h, ang, shape);
    _add_measure(m, select);
    return m;
}

std::optional<double> AnnotScene::km_per_unit() const
{
    // The scale bar's supplier comes first, so measures and bar never
    // disagree: it already takes the grid where the grid is the best scale,
    // but not a placeholder grid on a zone whose full-disc radius is known;
    // on a zone without one the grid is no scale at all.
    std::optional<ScaleInfo> info;
    try {
        if (scale_cb)
            info = scale_cb();
    } catch (...) {
        // A failing scale supplier means no scale, like one that has none.
        info.reset();
    }
    // Kilometres per design unit: 2 arc-seconds per unit at 725 km each give 1450.
    if (info)
        return info->arcsec_per_unit * info->km_per_arcsec;
    // The grid's disc is 2R units across and stands for the Sun's diameter. R must be above 0 to
    // divide by it.
    if (grid_scale && grid && grid->R > 0)
        return SUN_DIAM_KM / (2.0 * grid->R);
    return std::nullopt;
}

void AnnotScene::remove_annotation(Annotation* ann)
{
    if (!ann)
        return;
    remove_item(ann->leader);
    remove_item(ann->box);
    remove_item(ann->label);
    ann->leader = nullptr;
    ann->box = nullptr;
    ann->label = nullptr;
    const auto it = std::find_if(annotations.begin(), annotations.end(),
                                 [&](const auto& a) { return a.get() == ann; });
    // Destroys the record, so `ann` must not be used afterwards, by the caller either.
    if (it != annotations.end())
        annotations.erase(it);
}

bool AnnotScene::delete_selected()
{
    // Every selected item is resolved to its kind first and removed after
    // the loop: removing a region deletes its box and label, which may
    // both be in the selection.
    std::vector<Annotation*> regions;
    std::vector<MeasureBase*> gone_measures;
    std::vector<EarthItem*> gone_earths;
    bool drop_stamp = false, drop_bar = false, any = false;
    const auto listed = [&](Annotation* a) {
        return std::any_of(annotations.begin(), annotations.end(),
                           [&](const auto& p) { return p.get() == a; });
    };
    for (QGraphicsItem* item : selectedItems()) {
        if (dynamic_cast<RegionBox*>(item) || dynamic_cast<LabelItem*>(item)) {
            // The cast cannot give null here: both box and label derive from `RegionPart`.
            Annotation* a = dynamic_cast<RegionPart*>(item)->ann;
            // With box and label both selected the region comes up twice but is queued once; a
            // second `remove_annotation` would read a destroyed record.
            if (listed(a) && std::find(regions.begin(), regions.end(), a) == regions.end())
                regions.push_back(a);
            any = true;
        } else if (auto* m = dynamic_cast<MeasureBase*>(item)) {
            gone_measures.push_back(m);
            any = true;
        } else if (auto* e = dynamic_cast<EarthItem*>(item)) {
            gone_earths.push_back(e);
            any = true;
        } else if (item == stamp) {
            drop_stamp = any = true;
        } else if (item == scalebar) {
            drop_bar = any = true;
        }
    }
    for (Annotation* a : regions)
        remove_annotation(a);
    for (MeasureBase* m : gone_measures) {
        // The list entry goes before the item is deleted, so `measures` never holds a dangling
        // pointer; `earths` is handled the same way below.
        erase_from(measures, m);
        remove_item(m);
    }
    for (EarthItem* e : gone_earths) {
        erase_from(earths, e);
        remove_item(e);
    }
    if (drop_stamp)
        set_stamp(false);
    if (drop_bar)
        set_scalebar(false);
    // True once an item of a kind handled above was selected; others are left in place and do not
    // count.
    return any;
}

WolfNumber AnnotScene::wolf() const
{
    WolfNumber w;
    w.groups = static_cast<long long>(annotations.size());
    for (const auto& a : annotations)
        w.spots += a->taques;
    // Three regions with 4, 0 and 7 spots give 10 × 3 + 11 = 41; with no regions the result is 0.
    w.wolf = 10 * w.groups + w.spots;
    return w;
}

}  // namespace brennic::annotation
