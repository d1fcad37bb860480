/*
 * Keeps the data of one annotated region and ties together its box, label and leader line. Field
 * values arrive as JSON through set, which converts them and, on request, refreshes the items.
 * title and sub_lines turn the fields into display text, update_leader joins box and label, and
 * to_dict writes the state back as JSON.
 */
#include "annotation/region.h"

#include "annotation/region_items.h"
#include "annotation/scene.h"
#include "core/numeric.h"
#include "core/text.h"

#include <QRegularExpression>

#include <algorithm>
#include <climits>
#include <cmath>

namespace brennic::annotation {

// Negative counts become 0, while values that are unreadable or out of range become 1. Fractions
// are cut towards zero, so 2.9 gives 2.
int taques_value(const Json& v)
{
    // Counts beyond 32 bits cannot be a spot count: they read as unreadable.
    const auto from_whole = [](long long n) { return n < INT_MIN || n > INT_MAX ? 1 : std::max(0, static_cast<int>(n)); };
    // Tested before the signed case because is_number_integer also holds for unsigned numbers, and
    // a huge one would not fit a long long.
    if (v.is_number_unsigned())
        return v.get<unsigned long long>() > static_cast<unsigned long long>(INT_MAX)
                   ? 1
                   : static_cast<int>(v.get<unsigned long long>());
    if (v.is_number_integer())
        return from_whole(v.get<long long>());
    if (v.is_number_float()) {
        const double t = std::trunc(v.get<double>());
        // The range is checked before the cast, since converting a double that does not fit an
        // integer type is undefined.
        if (!std::isfinite(t) || t < INT_MIN || t > INT_MAX)
            return 1;
        return from_whole(static_cast<long long>(t));
    }
    if (v.is_string()) {
        const auto n = parse_int(v.get<std::string>());
        return n ? from_whole(*n) : 1;
    }
    return 1;
}

Annotation::Annotation(AnnotScene* scene_, std::string id_, const Json& fields)
    : scene(scene_), id(std::move(id_))
{
    set(fields, false);
}

void Annotation::set(const Json& fields, bool refresh)
{
    // Keys that are absent keep their present values, so a partial object updates only what it
    // names. Anything but an object changes no field.
    if (fields.is_object()) {
        for (const auto& [key, value] : fields.items()) {
            std::string* text = key == "color"     ? &color
                                : key == "regio"   ? &regio
                                : key == "classif" ? &classif
                                : key == "notes"   ? &notes
                                                   : nullptr;
            // Unknown keys are ignored; taques also passes here, as it is a number and is read
            // after the loop.
            if (!text)
                continue;
            if (value.is_string())
                *text = value.get<std::string>();
            // A hand-written file may give a region number as a number:
            // it is that number's text. A colour must be text.
            else if (value.is_number() && text != &color)
                *text = value.dump();
        }
        if (const auto it = fields.find("taques"); it != fields.end())
            taques = taques_value(*it);
    }
    taques = std::max(0, taques);
    if (refresh && label) {
        label->relayout();
        leader->restyle();
        box->update();
        // Comes after relayout because the leader's end depends on the label's width and height.
        update_leader();
    }
}

QString Annotation::title() const
{
    return QStringLiteral("AR: %1 (%2sn)").arg(QString::fromStdString(regio)).arg(taques);
}

QStringList Annotation::sub_lines() const
{
    const AnnLang& L = ann_lang(scene ? scene->lang : std::string("es"));
    QStringList out;
    if (!classif.empty())
        out << QString::fromStdString(L["cls"]) + ": " + QString::fromStdString(classif);
    const QString n = QString::fromStdString(notes).trimmed();
    if (!n.isEmpty()) {
        // The pair \r\n stands first so that it counts as one break. Blank lines inside the notes
        // survive as empty strings; those at either end are already trimmed.
        static const QRegularExpression breaks(QStringLiteral("\r\n|\r|\n"));
        const QStringList lines = n.split(breaks);
        out << QString::fromStdString(L["note"]) + ": " + lines.front();
        for (qsizetype i = 1; i < lines.size(); ++i)
            out << lines[i];
    }
    return out;
}

void Annotation::update_leader()
{
    if (!box || !label || !leader)
        return;
    const QPointF c = box->mapToScene(QPointF(box->w / 2, box->h / 2));
    const QPointF p = label->pos();
    // Clamps the box centre to the label's rectangle, which gives the label point nearest to it.
    // With the label at (100, 50), 80 by 20, and the centre at (40, 55), the leader ends at (100,
    // 55). A centre inside the label gives a line of zero length.
    const QPointF a(std::min(std::max(c.x(), p.x()), p.x() + label->w),
                    std::min(std::max(c.y(), p.y()), p.y() + label->h));
    leader->setLine(QLineF(c, a));
}

Json Annotation::to_dict(bool exact) const
{
    const auto out = [exact](double v) { return state_number(v, exact); };
    Json d = Json::object();
    d["id"] = id;
    d["color"] = color;
    d["regio"] = regio;
    d["taques"] = taques;
    d["classif"] = classif;
    d["notes"] = notes;
    // A missing item is written as zeros, so the array keeps its four numbers: x, y, width and
    // height.
    d["box"] = Json::array({out(box ? box->pos().x() : 0), out(box ? box->pos().y() : 0),
                            out(box ? box->w : 0), out(box ? box->h : 0)});
    d["label"] = Json::array({out(label ? label->pos().x() : 0), out(label ? label->pos().y() : 0)});
    return d;
}

}  // namespace brennic::annotation
