/*
 * Adds and removes the grid, the Earth items, the stamp and the scale bar, keeping the scene's
 * fields in step with what it holds. Grid, stamp and scale bar exist once at most, while Earths
 * pile up in a list that is emptied along with the grid. Switching on a stamp or scale bar that is
 * already there changes nothing, not even its position.
 */
#include "annotation/scene.h"

#if __has_include("annotation/grid_item.h") && __has_include("annotation/earth_item.h") \
    && __has_include("annotation/stamp_item.h") && __has_include("annotation/scale_bar_item.h")
#include "annotation/earth_item.h"
#include "annotation/grid_item.h"
#include "annotation/scale_bar_item.h"
#include "annotation/stamp_item.h"

namespace brennic::annotation {

GridItem* AnnotScene::add_grid(double cx, double cy, double R, double rot, double b0)
{
    // Replacing a grid therefore drops the Earths too, and gridChanged is emitted twice: first
    // without a grid, then with the new one.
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
        remove_item(grid);
        grid = nullptr;
    }
    // Earths go even when no grid was set.
    for (EarthItem* e : earths)
        remove_item(e);
    earths.clear();
    grid_changed();
}

EarthItem* AnnotScene::add_earth(std::optional<QPointF> pos, std::optional<QPointF> center,
                                 bool select)
{
    const QPointF p = pos ? *pos : _centre(center);
    auto* e = new EarthItem(p.x(), p.y());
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
        // An image height of 1000 and a stamp height of 180 give y = 800.
        s->setPos(pos ? *pos : QPointF(20, img_rect.height() - s->h - 20));
        addItem(s);
        stamp = s;
    } else if (!on && stamp) {
        remove_item(stamp);
        stamp = nullptr;
    }
}

void AnnotScene::set_scalebar(bool on, std::optional<QPointF> pos, std::optional<int> mode)
{
    if (on && !scalebar) {
        auto* b = new ScaleBarItem(mode.value_or(2));
        addItem(b);
        b->refresh();
        // The default corner needs b->w and b->h, so it is worked out after refresh().
        b->setPos(pos ? *pos
                      : QPointF(img_rect.width() - b->w - 20, img_rect.height() - b->h - 20));
        scalebar = b;
    } else if (!on && scalebar) {
        remove_item(scalebar);
        scalebar = nullptr;
    }
}

}  // namespace brennic::annotation
#endif
