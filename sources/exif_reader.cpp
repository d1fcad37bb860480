/*
 * Pulls exposure, f-number, ISO and date out of the start of a photograph and turns them into a
 * one-line caption. read_exif loads the head of the file, parse_exif finds the TIFF structure in
 * it and its byte order, and read_ifd walks the main directory and then the Exif one, with
 * decode_entry turning wanted entries into values. A number read past the loaded bytes throws
 * OutOfBounds, which parse_exif turns into an empty result. Blank values are dropped before they
 * reach ExifInfo, and exif_text formats what remains.
 */
#include "sources/exif_reader.h"

#include "core/text.h"
#include "sources/formats.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <string_view>
#include <vector>

namespace brennic::sources {

namespace {

constexpr std::size_t HEAD_BYTES = 4194304;
constexpr std::uint32_t MAX_ENTRIES = 500;
constexpr int EXIF_POINTER = 34665;

// A read that runs past the bytes read; the whole result is then dropped.
struct OutOfBounds {};

// The TIFF structure at `base` in the bytes read. Every offset is relative to
// the base and is checked in 64-bit arithmetic, so no value of a crafted file
// can wrap around.
class Tiff {
public:
    Tiff(std::string_view head, std::size_t base, bool little)
        : head_(head), base_(base), little_(little) {}

    bool fits(std::uint64_t o, std::uint64_t n) const
    {
        return base_ + o + n <= head_.size();
    }

    std::uint32_t u16(std::uint64_t o) const { return read(o, 2); }
    std::uint32_t u32(std::uint64_t o) const { return read(o, 4); }

    // Unlike read(), this clips to the loaded bytes instead of throwing, so a text cut off by the
    // end of the head is shortened and one beyond it comes back empty.
    std::string_view bytes(std::uint64_t o, std::uint64_t n) const
    {
        const std::uint64_t start = base_ + o;
        if (start >= head_.size())
            return {};
        return head_.substr(start, std::min<std::uint64_t>(n, head_.size() - start));
    }

private:
    // Assembles n bytes in the file's byte order: 2A 00 gives 42 when little-endian and 10752 when
    // big-endian. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended.
    std::uint32_t read(std::uint64_t o, int n) const
    {
        if (!fits(o, static_cast<std::uint64_t>(n)))
            throw OutOfBounds{};
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            const auto b = static_cast<unsigned char>(head_[base_ + o + static_cast<std::uint64_t>(i)]);
            if (little_)
                v |= static_cast<std::uint32_t>(b) << (8 * i);
            else
                v = (v << 8) | b;
        }
        return v;
    }

    std::string_view head_;
    std::uint64_t base_;
    bool little_;
};

std::string ascii_value(std::string_view raw)
{
    // Text ends at the first NUL; without one, find gives npos and substr keeps the whole.
    const auto zero = raw.find('\0');
    raw = raw.substr(0, zero);
    std::string out;
    for (char ch : raw) {
        if (static_cast<unsigned char>(ch) < 0x80)
            out += ch;
        else
            out += "\xEF\xBF\xBD";
    }
    return out;
}

// An entry is 12 bytes: tag at 0, type at 2, count at 4, and at 8 the value or the offset of a
// longer one. The count is not looked at for numbers, so the first one is taken. A type not
// handled here gives nullopt, and read_ifd leaves the tag out.
std::optional<ExifValue> decode_entry(const Tiff& t, std::uint64_t entry)
{
    const std::uint32_t type = t.u16(entry + 2);
    const std::uint32_t count = t.u32(entry + 4);
    const std::uint64_t field = entry + 8;
    switch (type) {
    case 2:
        // Up to four bytes of text sit in the field itself; for longer text the field holds an
        // offset.
        if (count <= 4)
            return ascii_value(t.bytes(field, count));
        return ascii_value(t.bytes(t.u32(field), count));
    case 3:
        return static_cast<std::int64_t>(t.u16(field));
    case 4:
        return static_cast<std::int64_t>(t.u32(field));
    case 5:
    case 10: {
        const std::uint64_t at = t.u32(field);
        const std::uint32_t num = t.u32(at), den = t.u32(at + 4);
        // A zero denominator yields 0.0, which is_blank later discards, instead of an infinity or
        // NaN.
        if (den == 0)
            return 0.0;
        if (type == 5)
            return static_cast<double>(num) / static_cast<double>(den);
        return static_cast<double>(static_cast<std::int32_t>(num))
            / static_cast<double>(static_cast<std::int32_t>(den));
    }
    default:
        return std::nullopt;
    }
}

// A directory is a 16-bit entry count followed by 12-byte entries, so with off = 8 entry 1 starts
// at 22. A directory cut off by the end of the head keeps the entries read so far, while a number
// stored outside the head throws. If a tag repeats, the last decodable entry wins.
std::map<int, ExifValue> read_ifd(const Tiff& t, std::uint64_t off, const std::set<int>& wanted)
{
    std::map<int, ExifValue> found;
    if (off == 0 || !t.fits(off, 2))
        return found;
    const std::uint32_t n = std::min(t.u16(off), MAX_ENTRIES);
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint64_t entry = off + 2 + 12 * static_cast<std::uint64_t>(k);
        if (!t.fits(entry, 12))
            break;
        const int tag = static_cast<int>(t.u16(entry));
        if (!wanted.contains(tag))
            continue;
        if (auto v = decode_entry(t, entry))
            found[tag] = std::move(*v);
    }
    return found;
}

bool is_blank(const ExifValue& v)
{
    if (const auto* i = std::get_if<std::int64_t>(&v))
        return *i == 0;
    if (const auto* d = std::get_if<double>(&v))
        return *d == 0.0;
    return std::get<std::string>(v).empty();
}

// Each key in EXIF_TAGS needs a line here, because parse_exif dereferences the result without a
// null check.
std::optional<ExifValue>* slot(ExifInfo& info, const std::string& key)
{
    if (key == "exposure") return &info.exposure;
    if (key == "fnumber") return &info.fnumber;
    if (key == "iso") return &info.iso;
    if (key == "datetime") return &info.datetime;
    return nullptr;
}

ExifInfo parse_exif(std::string_view head)
{
    std::size_t base = 0;
    if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF
        && static_cast<unsigned char>(head[1]) == 0xD8) {
        // In a JPEG the TIFF structure follows this six-byte mark. The explicit length matters: a
        // view built from the literal alone would stop at the first NUL.
        const auto pos = head.find(std::string_view("Exif\0\0", 6));
        if (pos == std::string_view::npos)
            return {};
        base = pos + 6;
    }
    if (base + 2 > head.size())
        return {};
    const std::string_view mark = head.substr(base, 2);
    if (mark != "II" && mark != "MM")
        return {};
    const Tiff t(head, base, mark == "II");

    std::set<int> wanted;
    for (const auto& [tag, key] : EXIF_TAGS)
        wanted.insert(tag);
    std::map<int, ExifValue> values;
    try {
        std::set<int> with_pointer = wanted;
        with_pointer.insert(EXIF_POINTER);
        values = read_ifd(t, t.u32(4), with_pointer);
        const auto ptr = values.find(EXIF_POINTER);
        // Only a whole-number pointer is followed; two directories at most,
        // so a loop of pointers cannot hold the reader up.
        if (ptr != values.end()) {
            // Values from the Exif directory replace those of the same tag in the main one.
            if (const auto* off = std::get_if<std::int64_t>(&ptr->second))
                for (auto& [tag, v] : read_ifd(t, static_cast<std::uint64_t>(*off), wanted))
                    values[tag] = std::move(v);
        }
    } catch (const OutOfBounds&) {
        return {};
    }

    ExifInfo info;
    for (const auto& [tag, key] : EXIF_TAGS) {
        const auto it = values.find(tag);
        if (it != values.end() && !is_blank(it->second))
            *slot(info, key) = it->second;
    }
    return info;
}

std::optional<double> as_number(const std::optional<ExifValue>& v)
{
    if (!v)
        return std::nullopt;
    if (const auto* i = std::get_if<std::int64_t>(&*v))
        return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&*v))
        return *d;
    return std::nullopt;
}

// printf's "%g": six significant digits, trailing zeros dropped, exponent
// form below 1e-4 or from 1e6 on; locale-free.
std::string general(double x)
{
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 6);
    return std::string(buf, res.ptr);
}

std::string plain(const ExifValue& v)
{
    if (const auto* i = std::get_if<std::int64_t>(&v))
        return fmt_int(*i);
    if (const auto* d = std::get_if<double>(&v))
        return fmt_repr(*d);
    return std::get<std::string>(v);
}

}  // namespace

ExifInfo read_exif(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::string head(HEAD_BYTES, '\0');
    in.read(head.data(), static_cast<std::streamsize>(HEAD_BYTES));
    // A file shorter than HEAD_BYTES sets eofbit and failbit, which is normal here, so badbit
    // alone counts as failure and gcount gives the real length.
    if (in.bad())
        return {};
    head.resize(static_cast<std::size_t>(in.gcount()));
    return parse_exif(head);
}

std::string exif_text(const ExifInfo& x)
{
    std::vector<std::string> parts;
    // Below half a second the time is shown as a fraction: 0.005 becomes "1/200 s", while 2
    // becomes "2 s". A text value gives no number and is skipped.
    if (const auto t = as_number(x.exposure); t && *t != 0.0)
        parts.push_back(*t < 0.5 ? "1/" + fmt_fixed(1.0 / *t, 0) + " s" : general(*t) + " s");
    if (const auto f = as_number(x.fnumber); f && *f != 0.0)
        parts.push_back("f/" + general(*f));
    if (x.iso && !is_blank(*x.iso))
        parts.push_back("ISO " + plain(*x.iso));
    if (x.datetime && !is_blank(*x.datetime))
        parts.push_back(plain(*x.datetime));
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i)
        out += (i ? "  \xC2\xB7  " : "") + parts[i];
    return out;
}

std::string exif_text(const std::string& path) { return exif_text(read_exif(path)); }

}  // namespace brennic::sources
