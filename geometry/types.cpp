/*
 * Converts the geometry value types to and from JSON and holds the rules for normalised
 * orientation and crop values. Readers go through shared helpers that accept numbers written as
 * text and throw std::invalid_argument on malformed values. They do not apply the range rules:
 * quarter turns, angles, margins and fractions come back as stored, and the normal_ and crop_
 * functions have to be called separately.
 */
#include "geometry/types.h"

#include "core/text.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace brennic::geometry {

namespace {

// Numbers may also come as text from settings ("15", "1.5").
double number(const Json& j, const char* what)
{
    if (j.is_number())
        return j.get<double>();
    if (j.is_string())
        if (auto v = parse_double(j.get<std::string>()))
            return *v;
    throw std::invalid_argument(std::string(what) + ": not a number");
}

// Accepts booleans, null as false, and the words true and false in any case with blanks around
// them; empty text is false. Anything else must be a number, where nonzero means true, or number()
// throws.
bool truth(const Json& j, const char* what)
{
    if (j.is_boolean())
        return j.get<bool>();
    if (j.is_null())
        return false;
    if (j.is_string()) {
        const std::string t = to_lower_ascii(trim(j.get<std::string>()));
        if (t == "true" || t == "1")
            return true;
        if (t == "false" || t == "0" || t.empty())
            return false;
    }
    return number(j, what) != 0.0;
}

std::vector<double> numbers(const Json& j, std::size_t n, const char* what)
{
    // The length must match exactly; extra values are refused, not ignored.
    if (!j.is_array() || j.size() != n)
        throw std::invalid_argument(std::string(what) + ": expected " + std::to_string(n) + " values");
    std::vector<double> v;
    for (const auto& e : j)
        v.push_back(number(e, what));
    return v;
}

int to_int(double v, const char* what)
{
    // Truncation toward zero, like int() of a real; NaN and huge values have
    // no integer.
    if (!std::isfinite(v) || std::fabs(v) >= static_cast<double>(std::numeric_limits<int>::max()))
        throw std::invalid_argument(std::string(what) + ": not an integer");
    return static_cast<int>(std::trunc(v));
}

const Json* find(const Json& j, const char* key)
{
    // The pointer refers into j and is valid only as long as j is. A key that holds null is still
    // found, so a null "k" or "margin" throws, while a missing one keeps its default.
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

}  // namespace

Json to_json(const Disc& d) { return Json::array({d.cx, d.cy, d.R}); }

Json to_json(const std::optional<Disc>& d) { return d ? to_json(*d) : Json(nullptr); }

Json to_json(const RegionRect& r) { return Json::array({r.x0, r.y0, r.x1, r.y1}); }

Json to_json(const OrientSpec& o)
{
    Json j = Json::object();
    // k is written as it stands, not reduced to 0..3.
    j["k"] = o.k;
    j["fx"] = o.fx;
    j["fy"] = o.fy;
    j["angle"] = o.angle;
    return j;
}

Json to_json(const CropSpec& c)
{
    Json j = Json::object();
    j["mode"] = c.mode;
    j["margin"] = c.margin;
    if (c.rect)
        j["rect"] = Json::array({(*c.rect)[0], (*c.rect)[1], (*c.rect)[2], (*c.rect)[3]});
    else
        j["rect"] = nullptr;
    return j;
}

Disc disc_from_json(const Json& j)
{
    auto v = numbers(j, 3, "disc");
    return {v[0], v[1], v[2]};
}

std::optional<Disc> optional_disc_from_json(const Json& j)
{
    if (j.is_null())
        return std::nullopt;
    return disc_from_json(j);
}

RegionRect region_rect_from_json(const Json& j)
{
    auto v = numbers(j, 4, "rect");
    return {to_int(v[0], "rect"), to_int(v[1], "rect"), to_int(v[2], "rect"), to_int(v[3], "rect")};
}

int normal_quarter_turns(long long k)
{
    // Reducing before adding 4 keeps the sum from overflowing for any k; -5 gives 3.
    return static_cast<int>((k % 4 + 4) % 4);
}

std::optional<double> normal_angle(double degrees)
{
    if (!std::isfinite(degrees))
        return std::nullopt;
    // Exact for angles already in range; 1e300 folds in without overflow.
    return std::remainder(degrees, 360.0);
}

bool crop_margin_ok(double margin)
{
    return std::isfinite(margin) && margin >= 0.0 && margin <= CROP_MARGIN_MAX;
}

bool crop_fraction_ok(double f)
{
    return std::isfinite(f) && f >= 0.0 && f <= 1.0;
}

OrientSpec orient_spec_from_json(const Json& j)
{
    OrientSpec o;
    if (j.is_null())
        return o;
    if (!j.is_object())
        throw std::invalid_argument("orient: not an object");
    if (const Json* v = find(j, "fx"))
        o.fx = truth(*v, "fx");
    if (const Json* v = find(j, "fy"))
        o.fy = truth(*v, "fy");
    if (const Json* v = find(j, "k"))
        o.k = to_int(number(*v, "k"), "k");
    if (const Json* v = find(j, "angle"))
        o.angle = number(*v, "angle");
    return o;
}

CropSpec crop_spec_from_json(const Json& j)
{
    CropSpec c;
    if (j.is_null())
        return c;
    if (!j.is_object())
        throw std::invalid_argument("crop: not an object");
    if (const Json* v = find(j, "mode")) {
        if (!v->is_string())
            throw std::invalid_argument("crop mode: not a text");
        // Any text is accepted as a mode here; it is not compared with the known ones.
        c.mode = v->get<std::string>();
    }
    if (const Json* v = find(j, "margin"))
        c.margin = number(*v, "margin");
    if (const Json* v = find(j, "rect")) {
        // None and an empty list both mean "no rectangle".
        if (!v->is_null() && !(v->is_array() && v->empty())) {
            auto r = numbers(*v, 4, "rect");
            c.rect = std::array<double, 4>{r[0], r[1], r[2], r[3]};
        }
    }
    return c;
}

}  // namespace brennic::geometry
