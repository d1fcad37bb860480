#pragma once
// JSON for the files the program lays out itself (the work session's
// "session.json", the annotation session file): keys in written order,
// one-space indent, ": " after keys, UTF-8 unescaped, and the tokens NaN,
// Infinity and -Infinity for non-finite numbers, which the reader accepts.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace brennic {

using Json = nlohmann::ordered_json;

// Layout of a dynamic language's dumps(indent=1, ensure_ascii=False):
// "," at line ends, ": " after keys, floats in their shortest form ("1.0").
// indent < 0 writes everything on one line with ", " and ": ".
std::string dump_json(const Json& value, int indent = 1);

// Deeper nesting of arrays and objects than any file the program writes;
// parse_json refuses it.
inline constexpr int MAX_JSON_DEPTH = 512;

// Throws std::runtime_error with the parser's message on malformed text, or
// when arrays and objects nest deeper than MAX_JSON_DEPTH.
Json parse_json(std::string_view text);

}  // namespace brennic

namespace brennic {

// One line with ", " and ": ", every character outside ASCII written as a
// \u escape (UTF-16 surrogate pairs beyond the BMP), floats with a fraction:
// the form of JSON kept inside a settings value.
std::string dump_json_ascii(const Json& value);

}  // namespace brennic
