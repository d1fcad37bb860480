/*
 * Writes a zone plan to JSON and reads it back field by field. Reading throws on bad rectangles or
 * a bad scale, while the two disc fields may be absent.
 */
#include "mainwindow/zone_plan.h"

#include <cmath>
#include <stdexcept>

namespace brennic::mainwindow {

Json to_json(const ZonePlan& z)
{
    Json j = Json::object();
    j["roi"] = geometry::to_json(z.roi);
    j["box"] = geometry::to_json(z.box);
    j["scale"] = z.scale;
    // An unknown radius is written as null, so the key is there either way.
    j["R_full"] = z.R_full ? Json(*z.R_full) : Json(nullptr);
    j["disc_frame"] = geometry::to_json(z.disc_frame);
    return j;
}

ZonePlan zone_plan_from_json(const Json& j)
{
    if (!j.is_object() || !j.contains("roi") || !j.contains("box") || !j.contains("scale"))
        throw std::invalid_argument("zone plan: roi, box and scale are required");
    ZonePlan z;
    z.roi = geometry::region_rect_from_json(j.at("roi"));
    z.box = geometry::region_rect_from_json(j.at("box"));
    if (!j.at("scale").is_number())
        throw std::invalid_argument("zone plan: scale is not a number");
    z.scale = j.at("scale").get<double>();
    // NaN needs the finite test, because NaN <= 0.0 is false and would pass the second one.
    if (!std::isfinite(z.scale) || z.scale <= 0.0)
        throw std::invalid_argument("zone plan: scale out of range");
    // An absent key and a null both leave R_full empty, matching what to_json writes for an
    // unknown radius.
    if (j.contains("R_full") && !j.at("R_full").is_null()) {
        if (!j.at("R_full").is_number())
            throw std::invalid_argument("zone plan: R_full is not a number");
        z.R_full = j.at("R_full").get<double>();
    }
    if (j.contains("disc_frame"))
        z.disc_frame = geometry::optional_disc_from_json(j.at("disc_frame"));
    return z;
}

}  // namespace brennic::mainwindow
