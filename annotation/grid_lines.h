#pragma once
// The lines of the heliographic (Stonyhurst) grid in the grid item's own
// frame: disc centre at the origin, design units, x right, y down. The
// position angle is not in them; the item's rotation turns the drawing.
#include <QPainterPath>

namespace brennic::annotation {

struct GridPaths {
    QPainterPath thin;  // parallels and meridians every 15 degrees but 0
    QPainterPath axes;  // equator, then central meridian
    QPainterPath limb;  // circle of radius R
};

// The visible part of every line for a disc of radius R tilted by b0
// degrees (north pole towards the observer for b0 > 0), in orthographic
// projection. Pure; the caller caches it.
GridPaths build_grid_paths(double R, double b0);

}  // namespace brennic::annotation
