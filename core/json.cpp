/*
 * Writes JSON in a fixed layout and reads it back, including NaN and the infinities, which
 * standard JSON lacks. The writer walks the value recursively and leaves string escaping to the
 * library. The reader copies the text, swapping bare non-finite tokens for marked strings, lets
 * the library parse the copy, then turns the marks back into numbers. The ASCII form is a second
 * pass over the one-line output.
 */
#include "core/json.h"

#include "core/text.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace brennic {

namespace {

void write_float(std::string& out, double v)
{
    if (std::isnan(v))
        out += "NaN";
    else if (std::isinf(v))
        out += v > 0 ? "Infinity" : "-Infinity";
    else
        out += fmt_repr(v);
}

void write_string(std::string& out, const std::string& s)
{
    // With the replace handler, invalid UTF-8 becomes U+FFFD; the default handler would throw and
    // lose the whole output. dump_json_ascii relies on this, since it decodes the text without
    // checking it.
    out += Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void write(std::string& out, const Json& v, int indent, int level)
{
    // A negative indent gives no line breaks; zero still breaks lines but adds no spaces. The
    // array [1,2] comes out as "[1, 2]" at -1, while at 1 each item has its own line after one
    // space.
    const bool pretty = indent >= 0;
    auto newline = [&](int lvl) {
        if (pretty) {
            out += '\n';
            out.append(static_cast<std::size_t>(indent * lvl), ' ');
        }
    };
    switch (v.type()) {
    case Json::value_t::object: {
        if (v.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (const auto& [key, item] : v.items()) {
            if (!first)
                out += pretty ? "," : ", ";
            first = false;
            newline(level + 1);
            write_string(out, key);
            out += ": ";
            write(out, item, indent, level + 1);
        }
        newline(level);
        out += '}';
        return;
    }
    case Json::value_t::array: {
        if (v.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first)
                out += pretty ? "," : ", ";
            first = false;
            newline(level + 1);
            write(out, item, indent, level + 1);
        }
        newline(level);
        out += ']';
        return;
    }
    case Json::value_t::number_float:
        write_float(out, v.get<double>());
        return;
    case Json::value_t::string:
        write_string(out, v.get_ref<const std::string&>());
        return;
    default:
        // Null, booleans and integers end here; the library's own text for them needs no layout.
        out += v.dump();
        return;
    }
}

// Marker strings that stand for the non-finite tokens while the standard
// parser reads the text; no real text starts with the control character.
const std::string kNanMark = "\x01NaN";
const std::string kInfMark = "\x01Infinity";
const std::string kNegInfMark = "\x01-Infinity";

void restore_non_finite(Json& v)
{
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (!s.empty() && s[0] == '\x01') {
            if (s == kNanMark)
                v = std::nan("");
            else if (s == kInfMark)
                v = HUGE_VAL;
            else if (s == kNegInfMark)
                v = -HUGE_VAL;
        }
    } else if (v.is_structured()) {
        // Iterating an object this way visits its values, so keys are left as they are.
        for (auto& item : v)
            restore_non_finite(item);
    }
}

}  // namespace

std::string dump_json(const Json& value, int indent)
{
    std::string out;
    write(out, value, indent, 0);
    return out;
}

Json parse_json(std::string_view text)
{
    std::string buf;
    buf.reserve(text.size());
    bool in_string = false;
    bool marked = false;
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!in_string) {
            // Refused here, before any recursive walk over the value (the
            // token restore, the writer, the destructor) could exhaust the
            // stack on a hostile file.
            if (c == '[' || c == '{') {
                if (++depth > MAX_JSON_DEPTH)
                    throw std::runtime_error("JSON anidado a más de " + std::to_string(MAX_JSON_DEPTH)
                                             + " niveles");
            } else if (c == ']' || c == '}') {
                --depth;
            }
        }
        if (in_string) {
            buf += c;
            // The character after a backslash is copied along with it, so an escaped quote does
            // not end the string early and expose the rest of it to the token search.
            if (c == '\\' && i + 1 < text.size())
                buf += text[++i];
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
            buf += c;
            continue;
        }
        auto token_at = [&](std::string_view tok) { return text.substr(i, tok.size()) == tok; };
        if (token_at("NaN")) {
            buf += "\"\\u0001NaN\"";
            i += 2;
            marked = true;
        } else if (token_at("-Infinity")) {
            buf += "\"\\u0001-Infinity\"";
            i += 8;
            marked = true;
        } else if (token_at("Infinity")) {
            buf += "\"\\u0001Infinity\"";
            i += 7;
            marked = true;
        } else {
            buf += c;
        }
    }
    Json j;
    try {
        j = Json::parse(buf);
    } catch (const nlohmann::json::exception& e) {
        // Rethrown as std::runtime_error, so callers need not know the library's exception types.
        throw std::runtime_error(e.what());
    }
    if (marked)
        restore_non_finite(j);
    return j;
}

}  // namespace brennic

namespace brennic {

std::string dump_json_ascii(const Json& value)
{
    // Outside strings the compact form is pure ASCII, so escaping every
    // non-ASCII sequence of the whole text touches string contents only.
    const std::string text = dump_json(value, -1);
    std::string out;
    out.reserve(text.size());
    auto escape = [&out](unsigned cp) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u%04x", cp);
        out += buf;
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        unsigned cp = c & (len == 4 ? 0x07u : len == 3 ? 0x0Fu : 0x1Fu);
        for (int k = 1; k < len && i + static_cast<std::size_t>(k) < text.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3Fu);
        i += static_cast<std::size_t>(len);
        if (cp >= 0x10000) {
            // For U+1F600 this leaves 0xF600: the upper bits, 0x3D, give D83D and the lower ten,
            // 0x200, give DE00.
            cp -= 0x10000;
            escape(0xD800 + (cp >> 10));
            escape(0xDC00 + (cp & 0x3FF));
        } else {
            escape(cp);
        }
    }
    return out;
}

}  // namespace brennic
