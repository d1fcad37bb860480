#pragma once
// The record of a zone stack: what was drawn, what was stacked, at which
// enlargement, and what is known of the disc on the full frame. It travels
// with the stack it describes and is stored in work sessions under these key
// names.
#include "core/json.h"
#include "geometry/types.h"

#include <optional>

namespace brennic::mainwindow {

struct ZonePlan {
    geometry::RegionRect roi;  // the zone as drawn, frame pixels
    geometry::RegionRect box;  // the padded rectangle stacked from every frame
    double scale = 1.0;        // enlargement of the zone stack
    // Radius of the whole disc in frame pixels when the whole disc is in the frame.
    std::optional<double> R_full;
    // The limb circle fitted on the best frame, frame pixels.
    std::optional<geometry::Disc> disc_frame;
    bool operator==(const ZonePlan&) const = default;
};

// {"roi": [...], "box": [...], "scale": s, "R_full": r or null,
// "disc_frame": [cx, cy, R] or null}, in this order.
Json to_json(const ZonePlan& z);
// std::invalid_argument for a missing or malformed "roi", "box" or "scale".
ZonePlan zone_plan_from_json(const Json& j);

}  // namespace brennic::mainwindow
