/*
 * Writes the scene's annotations to a JSON record and rebuilds them from one. Loading has two
 * stages: the whole record is checked, and only then are the old items removed and new ones made
 * through the scene's own add and set functions. The second stage reads keys without testing them
 * again, so a key it starts to use needs a matching check in the first. Painting on several
 * threads also depends on this round trip, since render_copy clones a scene through it.
 */
#include "annotation/measures.h"
#include "annotation/region.h"
#include "annotation/region_items.h"
#include "annotation/scene.h"
#include "core/errors.h"
#include "core/numeric.h"

#include "annotation/earth_item.h"
#include "annotation/grid_item.h"
#include "annotation/scale_bar_item.h"
#include "annotation/stamp_item.h"

#include <QGraphicsPixmapItem>

#include <climits>
#include <cmath>

namespace brennic::annotation {

namespace {

Json point_record(QPointF p, bool exact)
{
    Json j = Json::object();
    j["x"] = state_number(p.x(), exact);
    j["y"] = state_number(p.y(), exact);
    return j;
}

// A state entry that counts as absent: none, false, zero or empty.
bool falsy(const Json& v)
{
    if (v.is_null())
        return true;
    if (v.is_boolean())
        return !v.get<bool>();
    // A zero where a record belongs reads as "no such item", while any other number gets past here
    // and is refused by record().
    if (v.is_number())
        return v.get<double>() == 0.0;
    // empty() counts elements, and a string counts as one even without characters, so strings are
    // also tested by value.
    if (v.is_object() || v.is_array() || v.is_string())
        return v.empty() || (v.is_string() && v.get<std::string>().empty());
    return false;
}

[[noreturn]] void refuse(const std::string& what)
{
    throw UserError("Las anotaciones no se pueden cargar: " + what + ".");
}

// Checks that would otherwise stop a load half way; nothing is built here.
class StateCheck {
public:
    static void run(const Json& st)
    {
        if (!st.is_object())
            refuse("el estado no es un registro");
        if (const Json* g = entry(st, "grid"))
            numbers(*record(*g, "la malla"), {"x", "y", "R"}, {"rot", "b0"}, "la malla");
        for (const Json& r : list(st, "regions", "las regiones")) {
            const Json& rec = *record(r, "una región");
            const auto id = rec.find("id");
            if (id == rec.end() || !id->is_string())
                refuse("una región no tiene identificador");
            coords(rec, "box", 4, "el recuadro de una región no es válido");
            coords(rec, "label", 2, "la etiqueta de una región no es válida");
        }
        // Chooses the form of a measure by the same tests as from_state: kind "line" has two ends,
        // a "cx" key means centre and size, and the rest are corner and size. Both places must
        // change together, or the loader would read keys that were not checked.
        for (const Json& m : list(st, "measures", "las medidas")) {
            const Json& rec = *record(m, "una medida");
            const auto kind = rec.find("kind");
            if (kind != rec.end() && kind->is_string() && kind->get<std::string>() == "line")
                numbers(rec, {"x1", "y1", "x2", "y2"}, {}, "una distancia");
            else if (rec.contains("cx"))
                numbers(rec, {"cx", "cy", "w", "h"}, {"ang"}, "un área");
            else
                numbers(rec, {"x", "y", "w", "h"}, {}, "un área");
        }
        for (const Json& e : list(st, "earths", "las Tierras"))
            numbers(*record(e, "una Tierra"), {"x", "y"}, {}, "una Tierra");
        if (const Json* s = entry(st, "stamp"))
            numbers(*record(*s, "el sello"), {"x", "y"}, {}, "el sello");
        if (const Json* b = entry(st, "scalebar")) {
            const Json& rec = *record(*b, "la barra de escala");
            numbers(rec, {"x", "y"}, {}, "la barra de escala");
            if (const auto m = rec.find("mode"); m != rec.end() && !m->is_null()) {
                // The range is tested on the truncated value because from_state casts that to int,
                // and casting a double outside int's range is undefined. So 2.9 passes and loads
                // as 2, while 3e9 is refused.
                const bool whole = m->is_number() && std::isfinite(m->get<double>())
                                   && std::trunc(m->get<double>()) >= INT_MIN
                                   && std::trunc(m->get<double>()) <= INT_MAX;
                if (!whole)
                    refuse("el modo de la barra de escala no es válido");
            }
        }
    }

private:
    // Null means the key is missing or its value is falsy, so {} and null both read as "no such
    // item" and are not errors.
    static const Json* entry(const Json& st, const char* key)
    {
        const auto it = st.find(key);
        return it == st.end() || falsy(*it) ? nullptr : &*it;
    }
    // Returns the address of its argument, so the result lasts only as long as the caller's JSON.
    static const Json* record(const Json& v, const char* what)
    {
        if (!v.is_object())
            refuse(std::string(what) + " no es un registro");
        return &v;
    }
    static const Json& list(const Json& st, const char* key, const char* what)
    {
        // Static, because the function returns a reference that must outlive the call. Only a
        // missing key reads as an empty list; an explicit null is refused.
        static const Json empty = Json::array();
        const auto it = st.find(key);
        if (it == st.end())
            return empty;
        if (!it->is_array())
            refuse(std::string(what) + " no son una lista");
        return *it;
    }
    static bool finite_number(const Json& v)
    {
        return v.is_number() && std::isfinite(v.get<double>());
    }
    // Required keys must hold a finite number. Optional ones may also be missing or null, the two
    // cases in which num_or supplies its fallback.
    static void numbers(const Json& rec, std::initializer_list<const char*> required,
                        std::initializer_list<const char*> optional, const char* what)
    {
        for (const char* k : required) {
            const auto it = rec.find(k);
            if (it == rec.end() || !finite_number(*it))
                refuse(std::string(what) + " no tiene un valor válido de «" + k + "»");
        }
        for (const char* k : optional) {
            const auto it = rec.find(k);
            if (it != rec.end() && !it->is_null() && !finite_number(*it))
                refuse(std::string(what) + " no tiene un valor válido de «" + k + "»");
        }
    }
    // The length must match exactly, which lets from_state index the elements without looking at
    // the size.
    static void coords(const Json& rec, const char* key, std::size_t n, const char* what)
    {
        const auto it = rec.find(key);
        bool ok = it != rec.end() && it->is_array() && it->size() == n;
        if (ok)
            for (const Json& v : *it)
                ok = ok && finite_number(v);
        if (!ok)
            refuse(what);
    }
};

// A value that is present but not a number would make get throw, so the key must have passed
// StateCheck as an optional number.
double num_or(const Json& rec, const char* key, double fallback)
{
    const auto it = rec.find(key);
    return it == rec.end() || it->is_null() ? fallback : it->get<double>();
}

// Clears the loading mark and the dirty flag however the load ends.
class LoadGuard {
public:
    explicit LoadGuard(AnnotScene& s) : s_(s) { s_._loading = true; }
    ~LoadGuard()
    {
        s_._loading = false;
        s_._dirty = false;
    }
    // A copy's destructor would clear the flags while the load is still running.
    LoadGuard(const LoadGuard&) = delete;
    LoadGuard& operator=(const LoadGuard&) = delete;

private:
    AnnotScene& s_;
};

}  // namespace

// The flag is handed down to state_number and the items' to_dict. render_copy passes true, then
// compares the clone's record with the source's for equality.
Json AnnotScene::to_state(bool exact) const
{
    Json st = Json::object();
    // Single items that are absent are stored as null, which entry() reads back as missing, so the
    // keys are there in either case.
    st["grid"] = nullptr;
    if (grid) {
        Json g = point_record(grid->pos(), exact);
        g["R"] = state_number(grid->R, exact);
        g["rot"] = state_number(grid->rot, exact);
        g["b0"] = state_number(grid->b0, exact);
        st["grid"] = g;
    }
    st["regions"] = Json::array();
    for (const auto& a : annotations)
        st["regions"].push_back(a->to_dict(exact));
    st["measures"] = Json::array();
    for (const MeasureBase* m : measures)
        st["measures"].push_back(m->to_dict(exact));
    st["earths"] = Json::array();
    st["stamp"] = nullptr;
    st["scalebar"] = nullptr;
    for (const EarthItem* e : earths)
        st["earths"].push_back(point_record(e->pos(), exact));
    if (stamp)
        st["stamp"] = point_record(stamp->pos(), exact);
    if (scalebar) {
        Json b = point_record(scalebar->pos(), exact);
        b["mode"] = scalebar->mode;
        st["scalebar"] = b;
    }
    return st;
}

// Lets a caller test a record without touching the scene; it throws the same UserError as
// from_state.
void AnnotScene::check_state(const Json& st)
{
    StateCheck::run(st);
}

void AnnotScene::from_state(const Json& st)
{
    // A damaged state is refused before anything is removed.
    try {
        StateCheck::run(st);
    } catch (const UserError&) {
        // The guard does not exist yet, so this path sets the flags by hand to what its destructor
        // would leave.
        _loading = false;
        _dirty = false;
        throw;
    }
    LoadGuard guard(*this);
    std::vector<QGraphicsItem*> doomed;
    // Only items without a parent are collected, since children leave the scene together with
    // theirs.
    for (QGraphicsItem* item : items())
        if (!item->parentItem() && item != bg_item)
            doomed.push_back(item);
    // Fields first, so no item reaches a removed one through the scene.
    grid = nullptr;
    stamp = nullptr;
    scalebar = nullptr;
    measures.clear();
    earths.clear();
    // The Annotation objects are moved aside, not destroyed, so they outlive the removal of their
    // box, label and leader items.
    std::vector<std::unique_ptr<Annotation>> old_regions;
    old_regions.swap(annotations);
    for (QGraphicsItem* item : doomed)
        remove_item(item);
    old_regions.clear();

    // Must treat the same values as absent as StateCheck::entry does, or an unchecked record could
    // be read here.
    const auto entry = [&](const char* key) -> const Json* {
        const auto it = st.find(key);
        return it == st.end() || falsy(*it) ? nullptr : &*it;
    };
    const auto list = [&](const char* key) {
        const auto it = st.find(key);
        return it == st.end() ? Json::array() : *it;
    };
    // The grid has to come first: add_grid calls remove_grid, which would throw away Earths loaded
    // before it.
    if (const Json* g = entry("grid"))
        add_grid((*g)["x"].get<double>(), (*g)["y"].get<double>(), (*g)["R"].get<double>(),
                 num_or(*g, "rot", 0.0), num_or(*g, "b0", 0.0));
    for (const Json& r : list("regions")) {
        const Json& b = r["box"];
        const Json& l = r["label"];
        add_region(std::nullopt, r,
                   std::array<double, 4>{b[0].get<double>(), b[1].get<double>(),
                                         b[2].get<double>(), b[3].get<double>()},
                   QPointF(l[0].get<double>(), l[1].get<double>()), false);
    }
    for (const Json& m : list("measures")) {
        const auto kind = m.find("kind");
        const bool line = kind != m.end() && kind->is_string() && kind->get<std::string>() == "line";
        if (line) {
            add_line(QLineF(m["x1"].get<double>(), m["y1"].get<double>(), m["x2"].get<double>(),
                            m["y2"].get<double>()),
                     std::nullopt, false);
        } else if (m.contains("cx")) {
            // A kind that is missing, empty or not a string becomes "rect"; other names go to
            // add_area unchanged.
            const std::string shape = kind != m.end() && kind->is_string() && !kind->get<std::string>().empty()
                                          ? kind->get<std::string>()
                                          : std::string("rect");
            add_area(QPointF(m["cx"].get<double>(), m["cy"].get<double>()), m["w"].get<double>(),
                     m["h"].get<double>(), num_or(m, "ang", 0.0), shape, std::nullopt, false);
        } else {
            // The corner form is turned into a centre: x 10, y 20, w 40, h 30 gives (30, 35). It
            // loads as an unrotated "rect" whatever its kind says.
            const double x = m["x"].get<double>(), y = m["y"].get<double>();
            const double w = m["w"].get<double>(), h = m["h"].get<double>();
            add_area(QPointF(x + w / 2, y + h / 2), w, h, 0.0, "rect", std::nullopt, false);
        }
    }
    for (const Json& e : list("earths"))
        add_earth(QPointF(e["x"].get<double>(), e["y"].get<double>()), std::nullopt, false);
    // The stored position is used only because the stamp and scalebar fields were set to null
    // above; with an item in place the setters would ignore it.
    if (const Json* s = entry("stamp"))
        set_stamp(true, QPointF((*s)["x"].get<double>(), (*s)["y"].get<double>()));
    if (const Json* b = entry("scalebar")) {
        const auto m = b->find("mode");
        // Falls back to 2, the same default as in set_scalebar.
        const int mode = m == b->end() || m->is_null()
                             ? 2
                             : static_cast<int>(std::trunc(m->get<double>()));
        set_scalebar(true, QPointF((*b)["x"].get<double>(), (*b)["y"].get<double>()), mode);
    }
    // Updates captions, Earths and scale bar once more with all items in place. Unlike
    // grid_changed(), this call emits no signal.
    refresh_dependents();
}

}  // namespace brennic::annotation
