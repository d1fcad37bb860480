/*
 * Turns a session's JSON metadata into a checked SessionRestore and a SessionSnapshot back into
 * JSON, and brings the stored image arrays to the form the window works with. On reading,
 * parse_session_meta hands each part of the document to small helpers that look a key up, apply
 * the default when the value is absent and throw through bad() when it is unusable. The result is
 * built in a local and returned at the end, so a refusal leaves the caller nothing half filled.
 * The array functions share one path: session_layer makes a private float copy, which the stack
 * and the cover then refine. Writer and reader agree through key names alone, so a key renamed on
 * one side must be renamed on the other.
 */
#include "mainwindow/session_meta.h"

#include "annotation/annotator_page.h"
#include "core/errors.h"
#include "core/identity.h"
#include "mainwindow/work_helpers.h"
#include "sources/formats.h"
#include "sources/session_file.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>

namespace brennic::mainwindow {

namespace {

using sources::SessionError;

// Does not return, so callers test first and use the value on the next line with no else branch.
[[noreturn]] void bad(const std::string& what)
{
    throw SessionError("session.json: " + what);
}

// Missing, null, an empty text, list or object: the default applies.
bool absent(const Json* v)
{
    // json::empty() is false for every text, the empty one too.
    if (v && v->is_string())
        return v->get_ref<const std::string&>().empty();
    // Zero and false are not absent: a stored illum of 0 stays 0, while null or "" gives the
    // default 1. The text "1" is refused by the type check.
    return !v || v->is_null() || ((v->is_array() || v->is_object()) && v->empty());
}

// The pointer leads into obj, so it holds only while obj lives and is not changed.
const Json* member(const Json& obj, const char* key)
{
    if (!obj.is_object())
        return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// An object, or an empty one when missing, null or empty.
const Json& object_or_empty(const Json& obj, const char* key)
{
    // Static because a reference to it is returned; a plain local would be gone by the time the
    // caller read it.
    static const Json empty = Json::object();
    const Json* v = member(obj, key);
    if (absent(v))
        return empty;
    if (!v->is_object())
        bad(std::string(key) + " no es un objeto");
    return *v;
}

std::string text(const Json& obj, const char* key, const std::string& fallback = {})
{
    const Json* v = member(obj, key);
    if (absent(v))
        return fallback;
    if (!v->is_string())
        bad(std::string(key) + " no es un texto");
    return v->get<std::string>();
}

bool flag(const Json& obj, const char* key)
{
    const Json* v = member(obj, key);
    if (absent(v))
        return false;
    if (!v->is_boolean())
        bad(std::string(key) + " no es verdadero ni falso");
    return v->get<bool>();
}

double finite_number(const Json& v, const std::string& what)
{
    if (!v.is_number())
        bad(what + " no es un número");
    const double d = v.get<double>();
    if (!std::isfinite(d))
        bad(what + " no es finito");
    return d;
}

// Both bounds are inclusive, and the fallback is returned without being held against them.
double number(const Json& obj, const char* key, double fallback, double lo = -INFINITY, double hi = INFINITY)
{
    const Json* v = member(obj, key);
    if (absent(v))
        return fallback;
    const double d = finite_number(*v, key);
    if (d < lo || d > hi)
        bad(std::string(key) + " fuera de rango");
    return d;
}

long long integer_of(const Json& v, const std::string& what, double lo, double hi)
{
    const double d = finite_number(v, what);
    // The range is tested before the cast, since converting a double that does not fit the integer
    // type is undefined. 2.0 passes as 2; 2.5 is refused, not rounded.
    if (d != std::floor(d) || d < lo || d > hi)
        bad(what + " no es un entero válido");
    return static_cast<long long>(d);
}

int integer(const Json& obj, const char* key, int fallback, double lo, double hi)
{
    const Json* v = member(obj, key);
    if (absent(v))
        return fallback;
    // The narrowing keeps the value only while lo and hi themselves fit an int.
    return static_cast<int>(integer_of(*v, key, lo, hi));
}

std::array<int, 3> rgb_of(const Json& v, const std::string& what)
{
    if (!v.is_array() || v.size() != 3)
        bad(what + " no son tres valores");
    std::array<int, 3> out{};
    for (int i = 0; i < 3; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<int>(integer_of(v[static_cast<std::size_t>(i)], what, 0, 255));
    return out;
}

bool within_px(double v)
{
    // The sign is free, so a disc's centre may have negative coordinates.
    return std::abs(v) <= SESSION_MAX_PX;
}

geometry::Disc disc_checked(const geometry::Disc& d, const std::string& what)
{
    // Written as !(R > 0) so that NaN is refused too; within_px is likewise false for NaN. This
    // matters for a manual disc, which does not come through finite_number here.
    if (!(d.R > 0.0) || !within_px(d.cx) || !within_px(d.cy) || !within_px(d.R))
        bad(what + " fuera de rango");
    return d;
}

geometry::Disc disc_of(const Json& v, const std::string& what)
{
    if (!v.is_array() || v.size() != 3)
        bad(what + " no son tres números");
    return disc_checked({finite_number(v[0], what), finite_number(v[1], what), finite_number(v[2], what)}, what);
}

geometry::RegionRect rect_of(const Json& v, const std::string& what)
{
    if (!v.is_array() || v.size() != 4)
        bad(what + " no son cuatro números");
    std::array<int, 4> c{};
    for (std::size_t i = 0; i < 4; ++i)
        c[i] = static_cast<int>(integer_of(v[i], what, 0, SESSION_MAX_PX));
    // The values are two corners, lower one first: [10, 20, 110, 70] passes because 10 < 110 and
    // 20 < 70. [110, 20, 10, 70] is refused, not swapped.
    if (c[0] >= c[2] || c[1] >= c[3])
        bad(what + " es un rectángulo vacío o desordenado");
    return {c[0], c[1], c[2], c[3]};
}

// roi, box and scale are required once a zone exists, and a null in one of them is refused instead
// of defaulted. R_full and disc_frame may be absent.
ZonePlan zone_of(const Json& z)
{
    if (!z.is_object())
        bad("zone no es un objeto");
    ZonePlan plan;
    const Json* roi = member(z, "roi");
    const Json* box = member(z, "box");
    if (!roi || !box)
        bad("zone sin roi o box");
    plan.roi = rect_of(*roi, "zone › roi");
    plan.box = rect_of(*box, "zone › box");
    const Json* scale = member(z, "scale");
    if (!scale)
        bad("zone sin scale");
    plan.scale = finite_number(*scale, "zone › scale");
    if (plan.scale < 1.0 || plan.scale > 4.0)
        bad("zone › scale fuera de rango");
    if (const Json* r = member(z, "R_full"); !absent(r)) {
        const double R = finite_number(*r, "zone › R_full");
        if (!(R > 0.0) || !within_px(R))
            bad("zone › R_full fuera de rango");
        plan.R_full = R;
    }
    if (const Json* d = member(z, "disc_frame"); !absent(d))
        plan.disc_frame = disc_of(*d, "zone › disc_frame");
    return plan;
}

// Points stay in stored order, each a position from 0 to 1 with its colour, as in [0.5, [255, 160,
// 40]].
processing::PalettePoints ref_points_of(const Json& v)
{
    if (!v.is_array())
        bad("ref_pts no es una lista");
    processing::PalettePoints pts;
    for (const Json& e : v) {
        if (!e.is_array() || e.size() != 2)
            bad("ref_pts: un punto no es [posición, color]");
        const double pos = finite_number(e[0], "ref_pts");
        if (pos < 0.0 || pos > 1.0)
            bad("ref_pts: posición fuera de rango");
        pts.push_back({pos, rgb_of(e[1], "ref_pts")});
    }
    return pts;
}

Json orient_json(const geometry::OrientSpec& o)
{
    Json j = Json::object();
    j["k"] = o.k;
    j["fx"] = o.fx;
    j["fy"] = o.fy;
    j["angle"] = o.angle;
    return j;
}

Json crop_json(const geometry::CropSpec& c)
{
    Json j = Json::object();
    j["mode"] = c.mode;
    j["margin"] = c.margin;
    j["rect"] = c.rect ? Json::array({(*c.rect)[0], (*c.rect)[1], (*c.rect)[2], (*c.rect)[3]}) : Json(nullptr);
    return j;
}

}  // namespace

// source_info and app_version are read for their type alone: a number there refuses the file,
// though neither value is kept.
SessionRestore parse_session_meta(const Json& meta)
{
    if (!meta.is_object())
        bad("no es un objeto");
    SessionRestore r;
    r.stack_tag = text(meta, "stack_tag");
    r.stem = text(meta, "stem");
    r.source = text(meta, "source");
    (void)text(meta, "source_info");
    (void)text(meta, "app_version");
    if (const Json* s = member(meta, "saved"); !absent(s)) {
        if (!s->is_string())
            bad("saved no es un texto");
        r.saved = s->get<std::string>();
    }

    const Json& P = object_or_empty(meta, "processing");
    // items() holds a reference to its object, not a copy. That object lies inside meta or is the
    // static empty one, so it outlives the loop.
    for (const auto& [key, v] : object_or_empty(P, "sliders").items()) {
        // A slider without a value is left out of the list, not entered as 0.
        if (absent(&v))
            continue;
        r.sliders.emplace_back(key, finite_number(v, "sliders › " + key));
    }
    if (const Json* c = member(P, "custom_rgb"); !absent(c))
        r.custom_rgb = rgb_of(*c, "custom_rgb");
    if (const Json* p = member(P, "ref_pts"); !absent(p))
        r.ref_pts = ref_points_of(*p);
    r.palette = text(P, "palette");
    r.illum = integer(P, "illum", 1, 0, 2);
    r.show_corr = flag(P, "show_corr");

    const Json& pr = object_or_empty(P, "prom");
    r.prom_on = flag(pr, "on");
    r.prom_only = flag(pr, "only");
    r.prom_dx = number(pr, "dx", 0.0);
    r.prom_dy = number(pr, "dy", 0.0);
    r.prom_scale = number(pr, "scale", 100.0);

    const Json& o = object_or_empty(P, "orient");
    // Negative and large counts are accepted and passed to normal_quarter_turns; the bounds also
    // keep the value within a 32-bit int.
    if (const Json* k = member(o, "k"); !absent(k))
        r.orient.k = geometry::normal_quarter_turns(integer_of(*k, "orient › k", -1e9, 1e9));
    r.orient.fx = flag(o, "fx");
    r.orient.fy = flag(o, "fy");
    // The result is dereferenced untested, so normal_angle must yield a value for any finite
    // angle; number() has already refused the others.
    r.orient.angle = *geometry::normal_angle(number(o, "angle", 0.0));

    const Json& c = object_or_empty(P, "crop");
    r.crop.mode = text(c, "mode", "none");
    r.crop.margin = number(c, "margin", 15.0, 0.0, geometry::CROP_MARGIN_MAX);
    // These are fractions, not pixels, so rect_of and its integer check do not apply.
    if (const Json* rect = member(c, "rect"); !absent(rect)) {
        if (!rect->is_array() || rect->size() != 4)
            bad("crop › rect no son cuatro fracciones");
        std::array<double, 4> f{};
        for (std::size_t i = 0; i < 4; ++i) {
            f[i] = finite_number((*rect)[i], "crop › rect");
            if (!geometry::crop_fraction_ok(f[i]))
                bad("crop › rect fuera de rango");
        }
        r.crop.rect = f;
    }

    if (const Json* d = member(P, "disc_manual"); !absent(d)) {
        // parse_manual_disc settles the shape and disc_checked the range, hence two different
        // messages.
        const std::optional<geometry::Disc> disc = parse_manual_disc(*d);
        if (!disc)
            bad("disc_manual no son tres números");
        r.disc_manual = disc_checked(*disc, "disc_manual");
    }

    if (const Json* z = member(meta, "zone"); !absent(z))
        r.zone = zone_of(*z);

    // Unlike the other parts, an annotation of the wrong type, or without an estat object, is
    // passed over and does not refuse the file.
    if (const Json* a = member(meta, "annotation"); a && a->is_object()) {
        const Json* estat = member(*a, "estat");
        if (estat && estat->is_object()) {
            // Applied only after the window was reset: refused now, whole.
            try {
                annotation::check_document(*a);
            } catch (const UserError& e) {
                // Rethrown as a SessionError, so the caller meets the same type as for other bad
                // values.
                bad(std::string("annotation: ") + e.what());
            }
            r.annotation = *a;
            if (const Json* regions = member(*estat, "regions"); regions && regions->is_array())
                r.regions = static_cast<int>(regions->size());
        }
    }
    return r;
}

cv::Mat session_layer(const cv::Mat& a)
{
    if (a.empty())
        return {};
    cv::Mat f;
    a.convertTo(f, CV_MAKETYPE(CV_32F, a.channels()));
    // The loop below writes through a single pointer, so the samples must lie in one unbroken
    // block, and one not shared with a, or the caller's array would change.
    if (!f.isContinuous() || f.data == a.data)
        f = f.clone();
    float* p = f.ptr<float>();
    // total() counts pixels, not samples: 100 x 50 with 3 channels is 15000 floats.
    const std::size_t n = f.total() * static_cast<std::size_t>(f.channels());
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(p[i]))
            p[i] = 0.0f;
    return f;
}

cv::Mat session_cover(const cv::Mat& a, const cv::Size& stack)
{
    if (a.channels() != 1 || a.size() != stack)
        bad("stack_cover no es un plano del tamaño del apilado");
    // Samples that are not finite arrive as 0 and so count as not covered.
    const cv::Mat f = session_layer(a);
    cv::Mat cover = f > 0.5f;  // 255 where covered
    // The mask serves as its own target: 255 becomes 1 and 0 stays. A stored 0.5 ends as 0, a 0.6
    // as 1.
    cover.setTo(1, cover);
    return cover;
}

cv::Mat session_stack(const cv::Mat& a, double headroom)
{
    // Cleaning comes before clipping, so an infinite sample ends as 0 and not as headroom. With
    // headroom 4, -0.2 gives 0 and 7 gives 4.
    cv::Mat f = session_layer(a);
    const float hi = static_cast<float>(headroom);
    float* p = f.empty() ? nullptr : f.ptr<float>();
    const std::size_t n = f.total() * static_cast<std::size_t>(f.channels());
    for (std::size_t i = 0; i < n; ++i)
        p[i] = std::min(std::max(p[i], 0.0f), hi);
    return f;
}

Json session_meta_json(const SessionSnapshot& s)
{
    Json m = Json::object();
    // parse_session_meta does not look at format or version.
    m["format"] = sources::SESSION_FORMAT;
    m["version"] = 1;
    m["app_version"] = APP_VERSION;
    m["saved"] = s.saved;
    m["source"] = s.source;
    m["source_info"] = s.source_info;
    m["stem"] = s.stem;
    m["stack_tag"] = s.stack_tag;
    // to_json has to write roi, box and scale, or zone_of will refuse the session when it is
    // opened again.
    m["zone"] = s.zone ? to_json(*s.zone) : Json(nullptr);
    Json P = Json::object();
    Json sl = Json::object();
    // A name listed twice keeps its last value.
    for (const auto& [k, v] : s.sliders)
        sl[k] = v;
    P["sliders"] = sl;
    P["palette"] = s.palette;
    P["custom_rgb"] = Json::array({s.custom_rgb[0], s.custom_rgb[1], s.custom_rgb[2]});
    // An empty list is saved as null, like no list at all; both come back as no ref_pts.
    if (s.ref_pts && !s.ref_pts->empty()) {
        Json pts = Json::array();
        for (const auto& p : *s.ref_pts)
            pts.push_back(Json::array({p.pos, Json::array({p.rgb[0], p.rgb[1], p.rgb[2]})}));
        P["ref_pts"] = pts;
    } else {
        P["ref_pts"] = nullptr;
    }
    P["illum"] = s.illum;
    P["show_corr"] = s.show_corr;
    Json pr = Json::object();
    pr["on"] = s.prom_on;
    pr["only"] = s.prom_only;
    pr["dx"] = s.prom_dx;
    pr["dy"] = s.prom_dy;
    pr["scale"] = s.prom_scale;
    P["prom"] = pr;
    P["orient"] = orient_json(s.orient);
    P["crop"] = crop_json(s.crop);
    P["disc_manual"] = s.disc_manual ? Json::array({s.disc_manual->cx, s.disc_manual->cy, s.disc_manual->R})
                                     : Json(nullptr);
    // P is copied here, so a key added to it further down would not reach the file. The same holds
    // for sl and pr above.
    m["processing"] = P;
    m["annotation"] = s.annotation;
    return m;
}

}  // namespace brennic::mainwindow
