#pragma once
// The work session file: a ZIP archive holding "session.json" (the metadata,
// written by core/json.h) and one NPY entry per image array. The reader
// checks only what makes a file usable as a session; the keys of the
// metadata belong to the window that saves and opens sessions, which checks
// every value it uses as an index, a size or a rectangle.
#include "core/errors.h"
#include "core/json.h"

#include <opencv2/core.hpp>

#include <concepts>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace brennic::sources {

inline const std::string SESSION_NOT_SESSION = "El archivo no es una sesión de SER Tarvoline.";
inline const std::string SESSION_TOO_NEW =
    "Esta sesión se guardó con una versión más nueva del programa: actualízalo para abrirla.";
inline const std::string SESSION_NO_STACK = "La sesión no contiene el apilado.";
inline const std::string SESSION_DAMAGED = "La sesión está dañada o no es válida.";

// A damaged or hostile session: what() is SESSION_DAMAGED, detail() the
// technical reason (CRC mismatch, NPY shape against data, bad UTF-8...).
class SessionError : public UserError {
public:
    explicit SessionError(std::string detail) : UserError(SESSION_DAMAGED), detail_(std::move(detail)) {}
    const std::string& detail() const { return detail_; }

private:
    std::string detail_;
};

struct SessionData {
    Json meta;                              // always an object
    std::map<std::string, cv::Mat> arrays;  // "stack" (always present), "prom_src", "stack_cover"
};

// Only the entries "stack.npy", "prom_src.npy" and "stack_cover.npy" are
// read (the last of each name), and only when their NPY headers announce
// H x W or H x W x 3 images within the pixel cap whose data fill the entry;
// anything else is damaged before a byte of it is inflated.
// Throws UserError with SESSION_NOT_SESSION, SESSION_TOO_NEW or
// SESSION_NO_STACK, SessionError for damaged content, std::system_error when
// the file cannot be opened (missing, a folder, no permission). Nothing is
// kept open after it returns or throws.
SessionData read_session_file(const std::string& path);

// Arrays in writing order; an empty Mat stands for "none" and gets no entry.
using SessionArrays = std::vector<std::pair<std::string, cv::Mat>>;

// Writes through the one file writer (replace_file_with): a temporary
// renamed over `path` only when complete, so an earlier session stays whole
// whatever happens; on failure the temporary is removed and the error passes
// through (std::system_error, std::runtime_error).
void write_session_file(const std::string& path, const Json& meta, const SessionArrays& arrays);

// Metadata values in JSON types. An array becomes nested lists, one level per
// dimension (channels last); points, rectangles and pairs become lists;
// integer keys become text.
Json _jsonable(const cv::Mat& m);
inline Json _jsonable(const Json& j) { return j; }
inline Json _jsonable(const std::string& s) { return s; }
inline Json _jsonable(const char* s) { return s; }
template <typename T>
    requires std::is_arithmetic_v<T>
Json _jsonable(T v) { return v; }
// Declared together so that nested containers of any order find each other.
template <typename T, int n>
Json _jsonable(const cv::Vec<T, n>& v);
template <typename T>
Json _jsonable(const cv::Point_<T>& p);
template <typename T>
Json _jsonable(const cv::Rect_<T>& r);
template <typename A, typename B>
Json _jsonable(const std::pair<A, B>& p);
template <typename T>
Json _jsonable(const std::vector<T>& v);
template <typename K, typename V>
Json _jsonable(const std::map<K, V>& m);

template <typename T, int n>
Json _jsonable(const cv::Vec<T, n>& v)
{
    Json out = Json::array();
    for (int i = 0; i < n; ++i)
        out.push_back(_jsonable(v[i]));
    return out;
}
template <typename T>
Json _jsonable(const cv::Point_<T>& p) { return Json::array({_jsonable(p.x), _jsonable(p.y)}); }
template <typename T>
Json _jsonable(const cv::Rect_<T>& r)  // (x, y, w, h)
{
    return Json::array({_jsonable(r.x), _jsonable(r.y), _jsonable(r.width), _jsonable(r.height)});
}
template <typename A, typename B>
Json _jsonable(const std::pair<A, B>& p) { return Json::array({_jsonable(p.first), _jsonable(p.second)}); }
template <typename T>
Json _jsonable(const std::vector<T>& v)
{
    Json out = Json::array();
    for (const auto& x : v)
        out.push_back(_jsonable(x));
    return out;
}
template <typename K, typename V>
Json _jsonable(const std::map<K, V>& m)
{
    Json out = Json::object();
    for (const auto& [k, v] : m) {
        if constexpr (std::is_arithmetic_v<K>)
            out[_jsonable(k).dump()] = _jsonable(v);
        else
            out[std::string(k)] = _jsonable(v);
    }
    return out;
}

}  // namespace brennic::sources
