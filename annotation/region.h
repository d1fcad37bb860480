#pragma once
// One active region: a plain record with its box, label and leader line in
// the scene. The scene owns the record and (through Qt) the three items.
#include "core/json.h"

#include <QString>
#include <QStringList>

#include <string>

namespace brennic::annotation {

class AnnotScene;
class RegionBox;
class LabelItem;
class LeaderItem;
class Annotation;

// The three items of a region carry their record; nothing else does.
struct RegionPart {
    explicit RegionPart(Annotation* a) : ann(a) {}
    virtual ~RegionPart() = default;
    Annotation* ann;
};

class Annotation {
public:
    // `fields` is a record whose keys of FIELDS are stored (no refresh).
    Annotation(AnnotScene* scene, std::string id, const Json& fields = Json::object());

    static constexpr const char* FIELDS[] = {"color", "regio", "taques", "classif", "notes"};

    // Stores the values of FIELDS found in `fields` (texts for the four text
    // fields, anything else ignored), ignoring other keys; `taques` becomes a
    // whole count of 0 or more (1 when unreadable). With refresh the label,
    // box and leader follow.
    void set(const Json& fields, bool refresh = true);
    void update_leader();
    // "AR: <regio> (<taques>sn)", the same in both languages.
    QString title() const;
    // The class line and the note lines in the scene's language.
    QStringList sub_lines() const;
    // id, color, regio, taques, classif, notes, box [x, y, w, h], label [x, y].
    // `exact`: full precision instead of the stored 3 decimals.
    Json to_dict(bool exact = false) const;

    AnnotScene* scene;
    std::string id;
    std::string color = "#ff3333";
    std::string regio = "NOAA";
    int taques = 1;
    std::string classif;
    std::string notes;
    RegionBox* box = nullptr;
    LabelItem* label = nullptr;
    LeaderItem* leader = nullptr;
};

// The spot count of a field value: numbers truncated toward zero, texts that
// are whole numbers read, at least 0; 1 for anything unreadable (a fraction
// in a text, a word, a boolean, none, a count beyond 32 bits).
int taques_value(const Json& v);

}  // namespace brennic::annotation
