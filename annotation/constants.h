#pragma once
// Constants of the annotation layer. Every length here is in design units:
// the longest side of the image under the annotations measures DESIGN.
#include "core/json.h"
#include "core/numeric.h"
#include "geometry/ephemeris.h"

#include <QGraphicsItem>

#include <map>
#include <string>
#include <vector>

namespace brennic::annotation {

inline constexpr double DESIGN = 1000.0;
// One solar radius for every kilometre of the layer: the nominal one that
// the scale from the semidiameter uses too.
inline constexpr double SUN_DIAM_KM = 2.0 * geometry::SUN_RADIUS_KM;
inline constexpr double EARTH_DIAM_KM = 12742.0;

// A coordinate of the annotation state: 3 decimals as files store it, or
// the exact value that an undo step must bring back.
inline double state_number(double v, bool exact)
{
    return exact ? v : num::round_to(v, 3);
}

// Layer depths; larger lies on top.
inline constexpr double Z_BACKGROUND = -1000000.0;
inline constexpr double Z_GRID = 1;
inline constexpr double Z_EARTH = 20;
inline constexpr double Z_MEASURE = 30;
inline constexpr double Z_LEADER = 40;
inline constexpr double Z_BOX = 50;
inline constexpr double Z_LABEL = 60;
inline constexpr double Z_STAMP = 70;

// Flags of every item the user drags directly (not the grid, not leaders).
inline constexpr QGraphicsItem::GraphicsItemFlags FLAGS_MOVABLE{
    QGraphicsItem::ItemIsMovable | QGraphicsItem::ItemIsSelectable
    | QGraphicsItem::ItemSendsGeometryChanges};

// Caption vocabulary of one language. Keys as in the annotation files'
// language tables: "seeing" holds the five grade names, every other key one text.
struct AnnLang {
    std::vector<std::string> seeing;
    std::map<std::string, std::string, std::less<>> text;
    // The text of `key`; an unknown key gives an empty text.
    const std::string& operator[](std::string_view key) const;
};

// "ca" and "es"; an unknown language falls back to "es".
const AnnLang& ann_lang(std::string_view lang);
const std::map<std::string, AnnLang, std::less<>>& ANN_LANGS();

// The state of a scene without annotations: grid none, three empty lists,
// stamp none, scale bar none, in that key order.
const Json& EMPTY_STATE();

}  // namespace brennic::annotation
