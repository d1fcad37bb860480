/*
 * Holds the caption texts per language and the blank annotation state. Each table is a
 * function-local static, built on first use and then shared, so the references handed out stay
 * valid until the program ends.
 */
#include "annotation/constants.h"

namespace brennic::annotation {

// The names of the seeing grades are in the vector, not in this map, so the key "seeing" gives the
// empty text. The reference points to a shared string in either case.
const std::string& AnnLang::operator[](std::string_view key) const
{
    static const std::string empty;
    const auto it = text.find(key);
    return it == text.end() ? empty : it->second;
}

const std::map<std::string, AnnLang, std::less<>>& ANN_LANGS()
{
    // Each entry lists the grade names from worst to best, then the texts by key. "es" must stay
    // in the table, since ann_lang() dereferences its lookup without a check.
    static const std::map<std::string, AnnLang, std::less<>> langs{
        {"ca",
         {{"Dolent", "Regular", "Bo", "Molt bo", "Excel·lent"},
          {{"date", "DATA"},
           {"obs", "OBS"},
           {"loc", "LOC"},
           {"eq", "EQ"},
           {"pos", "POS"},
           {"seeing_tag", "SEEING"},
           {"wolf", "WOLF"},
           {"notes", "NOTES"},
           {"cls", "Clas. magnètica"},
           {"note", "Notes"},
           {"earth", "Terra (escala)"},
           {"earths", "Terres"},
           {"noscale", "sense escala"},
           {"corr", "corr."},
           {"csv", "Regio;Taques;Classificacio;Notes;Color"}}}},
        {"es",
         {{"Malo", "Regular", "Bueno", "Muy bueno", "Excelente"},
          {{"date", "FECHA"},
           {"obs", "OBS"},
           {"loc", "LOC"},
           {"eq", "EQ"},
           {"pos", "POS"},
           {"seeing_tag", "SEEING"},
           {"wolf", "WOLF"},
           {"notes", "NOTAS"},
           {"cls", "Clas. magnética"},
           {"note", "Notas"},
           {"earth", "Tierra (escala)"},
           {"earths", "Tierras"},
           {"noscale", "sin escala"},
           {"corr", "corr."},
           {"csv", "Region;Manchas;Clasificacion;Notas;Color"}}}},
    };
    return langs;
}

const AnnLang& ann_lang(std::string_view lang)
{
    const auto& langs = ANN_LANGS();
    const auto it = langs.find(lang);
    return it == langs.end() ? langs.find("es")->second : it->second;
}

const Json& EMPTY_STATE()
{
    // Callers all get the same constant object, so a state that is to be edited has to start as a
    // copy.
    static const Json empty = [] {
        Json st = Json::object();
        st["grid"] = nullptr;
        st["regions"] = Json::array();
        st["measures"] = Json::array();
        st["earths"] = Json::array();
        st["stamp"] = nullptr;
        st["scalebar"] = nullptr;
        return st;
    }();
    return empty;
}

}  // namespace brennic::annotation
