// Adding and removing the grid, the Earth discs, the data stamp and the
// scale bar.
#include "annotation/earth_item.h"
#include "annotation/grid_item.h"
#include "annotation/measures.h"
#include "annotation/scale_bar_item.h"
#include "annotation/scene.h"
#include "annotation/stamp_item.h"

#include <algorithm>

namespace brennic::annotation {

GridItem* AnnotScene::add_grid(double cx, double cy, double R, double rot, double b0)
{
    remove_grid();
    auto* g = new GridItem(R, rot, b0);
    g->setPos(cx, cy);
    addItem(g);
    grid = g;
    grid_changed();
    return g;
}

void AnnotScene::remove_grid()
{
    if (grid) {
        GridItem* g = grid;
        grid = nullptr;
        remove_item(g);
    }
    // The discs are drawn to the scale of the grid's Sun and go with it.
    std::vector<EarthItem*> gone;
    gone.swap(earths);
    for (EarthItem* e : gone)
        remove_item(e);
    grid_changed();
}

EarthItem* AnnotScene::add_earth(std::optional<QPointF> pos, std::optional<QPointF> center,
                                 bool select)
{
    const QPointF at = pos ? *pos : center ? *center : img_rect.center();
    auto* e = new EarthItem(at.x(), at.y());
    addItem(e);
    earths.push_back(e);
    e->refresh();
    if (select) {
        clearSelection();
        e->setSelected(true);
    }
    return e;
}

void AnnotScene::set_stamp(bool on, std::optional<QPointF> pos)
{
    if (on && !stamp) {
        auto* s = new StampItem(stamp_cb());
        if (!img_rect.isEmpty())
            s->shrink_to(img_rect.width(), img_rect.height());
        // Lower-left corner 20 units in from the image's edges, or as far in
        // as a panel that fills the image allows.
        const double x = std::max(0.0, std::min(20.0, img_rect.width() - s->w));
        const double y = std::max(0.0, img_rect.height() - s->h - 20.0);
        s->setPos(pos ? *pos : QPointF(x, y));
        addItem(s);
        stamp = s;
    } else if (!on && stamp) {
        StampItem* s = stamp;
        stamp = nullptr;
        remove_item(s);
    }
}

void AnnotScene::set_scalebar(bool on, std::optional<QPointF> pos, std::optional<int> mode)
{
    if (on && !scalebar) {
        auto* b = new ScaleBarItem(mode.value_or(2));
        addItem(b);
        b->refresh();
        b->setPos(pos ? *pos
                      : QPointF(img_rect.width() - b->w - 20.0, img_rect.height() - b->h - 20.0));
        scalebar = b;
    } else if (!on && scalebar) {
        ScaleBarItem* b = scalebar;
        scalebar = nullptr;
        remove_item(b);
    }
}

void AnnotScene::refresh_measure_captions()
{
    for (MeasureBase* m : measures)
        m->refresh_caption();
}

}  // namespace brennic::annotation
