/*
 * Reads and writes NPY arrays as OpenCV matrices. parse_head checks the signature and version, has
 * HeaderParser read the dictionary and works out the element count; npy_peek reports that much,
 * while npy_decode goes on to match the data length, allocate the matrix and fill it, reordering
 * and byte-swapping where the header asks. Writing goes the other way, from npy_shape through
 * npy_header_f4 to the raw floats, and produces little-endian float32 in row-major order.
 * Malformed input ends in NpyError.
 */
#include "sources/npy.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace brennic::sources {

static_assert(std::endian::native == std::endian::little, "the session format stores little-endian floats");

namespace {

constexpr std::string_view MAGIC("\x93NUMPY", 6);
constexpr int MAX_DIMS = 32;

// The three values of the dictionary; parse returns them only after all three keys were seen.
struct Header {
    std::string descr;
    bool fortran = false;
    std::vector<std::int64_t> shape;
};

// A strict reader of the one dictionary literal NPY headers hold:
// {'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }
class HeaderParser {
public:
    explicit HeaderParser(std::string_view text) : s_(text) {}

    Header parse()
    {
        Header h;
        bool seen_descr = false, seen_order = false, seen_shape = false;
        expect('{');
        while (true) {
            skip();
            // Tested at the top of each round, so a comma before the closing brace is accepted. An
            // empty dictionary also leaves here and fails the check for missing keys below.
            if (peek() == '}')
                break;
            const std::string key = string_literal();
            expect(':');
            // The flag makes a repeated key fall through to the final else and throw, so a later
            // value cannot quietly replace an earlier one.
            if (key == "descr" && !seen_descr) {
                skip();
                // Structured types have a list here instead of a string; they get the message
                // about the element type, not the one about a malformed header.
                if (peek() != '\'' && peek() != '"')
                    throw NpyError("NPY: tipo de elemento no admitido");
                h.descr = string_literal();
                seen_descr = true;
            } else if (key == "fortran_order" && !seen_order) {
                h.fortran = boolean();
                seen_order = true;
            } else if (key == "shape" && !seen_shape) {
                h.shape = tuple();
                seen_shape = true;
            } else {
                throw NpyError("NPY: clave de cabecera inesperada");
            }
            skip();
            if (peek() == ',') {
                ++i_;
                continue;
            }
            skip();
            if (peek() != '}')
                throw NpyError("NPY: cabecera mal formada");
        }
        ++i_;
        skip();
        // After the brace just padding and the newline may follow; skip has consumed those, so any
        // remaining character is an error.
        if (i_ != s_.size() || !seen_descr || !seen_order || !seen_shape)
            throw NpyError("NPY: cabecera mal formada");
        return h;
    }

private:
    // At the end of the text this gives a null character, which matches none of the tokens tested
    // for, so callers need no bounds check of their own.
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

    void skip()
    {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }

    void expect(char c)
    {
        skip();
        if (peek() != c)
            throw NpyError("NPY: cabecera mal formada");
        ++i_;
    }

    std::string string_literal()
    {
        skip();
        const char q = peek();
        if (q != '\'' && q != '"')
            throw NpyError("NPY: cabecera mal formada");
        // The closing quote must be of the same kind as the opening one. Backslashes are refused
        // below, so an escaped quote cannot be mistaken for the end.
        const auto end = s_.find(q, i_ + 1);
        if (end == std::string_view::npos)
            throw NpyError("NPY: cabecera mal formada");
        std::string out(s_.substr(i_ + 1, end - i_ - 1));
        if (out.find('\\') != std::string::npos)
            throw NpyError("NPY: cabecera mal formada");
        i_ = end + 1;
        return out;
    }

    bool boolean()
    {
        skip();
        // substr throws for a start beyond the end, but i_ never passes s_.size(), and at the end
        // it gives an empty view that matches neither word.
        if (s_.substr(i_, 4) == "True") {
            i_ += 4;
            return true;
        }
        if (s_.substr(i_, 5) == "False") {
            i_ += 5;
            return false;
        }
        throw NpyError("NPY: cabecera mal formada");
    }

    std::int64_t integer()
    {
        skip();
        std::int64_t v = 0;
        std::size_t digits = 0;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
            const int d = s_[i_] - '0';
            // Tests before multiplying, so v * 10 + d cannot overflow: at 922337203685477580 a
            // further 7 still fits and an 8 throws.
            if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10)
                throw NpyError("NPY: dimensión demasiado grande");
            v = v * 10 + d;
            ++i_;
            ++digits;
        }
        // A minus sign is no digit and ends up here, so parsed dimensions are never negative.
        if (digits == 0)
            throw NpyError("NPY: forma mal formada");
        return v;
    }

    std::vector<std::int64_t> tuple()
    {
        std::vector<std::int64_t> dims;
        expect('(');
        skip();
        // "()" is the shape of a scalar and gives no dimensions.
        if (peek() == ')') {
            ++i_;
            return dims;
        }
        while (true) {
            dims.push_back(integer());
            if (dims.size() > MAX_DIMS)
                throw NpyError("NPY: demasiadas dimensiones");
            skip();
            if (peek() == ',') {
                ++i_;
                skip();
                // A comma may close the tuple: "(3,)" gives one dimension of 3.
                if (peek() == ')') {
                    ++i_;
                    return dims;
                }
                continue;
            }
            if (peek() == ')') {
                // A one-element tuple needs its comma: (3) is no tuple.
                if (dims.size() == 1)
                    throw NpyError("NPY: forma mal formada");
                ++i_;
                return dims;
            }
            throw NpyError("NPY: forma mal formada");
        }
    }

    std::string_view s_;
    // Index of the next unread character. It moves past a character only after that character was
    // matched, and so stays at or below s_.size().
    std::size_t i_ = 0;
};

// The OpenCV depth, the bytes per element and whether those bytes must be reversed after loading.
struct ElementType {
    int depth;
    int size;
    bool swap;
};

ElementType element_type(const std::string& descr)
{
    // Tested first, so that object arrays get their own message whatever the length of the string.
    if (descr.find('O') != std::string::npos)
        throw NpyError("NPY: no se admiten matrices de objetos");
    if (descr.size() != 3)
        throw NpyError("NPY: tipo de elemento no admitido: " + descr);
    const char order = descr[0];
    if (order != '<' && order != '>' && order != '|' && order != '=')
        throw NpyError("NPY: tipo de elemento no admitido: " + descr);
    const std::string code = descr.substr(1);
    struct Known { const char* code; int depth; int size; };
    static constexpr Known known[] = {
        {"b1", CV_8U, 1}, {"u1", CV_8U, 1}, {"i1", CV_8S, 1}, {"u2", CV_16U, 2}, {"i2", CV_16S, 2},
        {"i4", CV_32S, 4}, {"f2", CV_16F, 2}, {"f4", CV_32F, 4}, {"f8", CV_64F, 8},
    };
    for (const auto& k : known)
        if (code == k.code) {
            // "|" says that byte order does not apply, which can hold for single bytes alone. "="
            // means native order, little-endian by the assertion above.
            if (k.size > 1 && order == '|')
                throw NpyError("NPY: tipo de elemento no admitido: " + descr);
            // ">f4" asks for a swap, "<f4" and ">u1" do not.
            return {k.depth, k.size, order == '>' && k.size > 1};
        }
    throw NpyError("NPY: tipo de elemento no admitido: " + descr);
}

// Builds the value from the last byte down: 0x76, 0x00 gives 118. The result has room for n up to
// 4.
std::uint32_t read_le(const unsigned char* p, int n)
{
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

cv::Mat make_mat(const std::vector<std::int64_t>& shape, int depth)
{
    // Runs before the casts to int below, which would otherwise cut off large sizes.
    for (const std::int64_t d : shape)
        if (d > std::numeric_limits<int>::max())
            throw NpyError("NPY: dimensión demasiado grande");
    const std::size_t nd = shape.size();
    if (nd == 0)
        return cv::Mat(1, 1, CV_MAKETYPE(depth, 1));
    // A one-dimensional array becomes a single row.
    if (nd == 1)
        return cv::Mat(1, static_cast<int>(shape[0]), CV_MAKETYPE(depth, 1));
    if (nd == 2)
        return cv::Mat(static_cast<int>(shape[0]), static_cast<int>(shape[1]), CV_MAKETYPE(depth, 1));
    const std::int64_t last = shape.back();
    std::vector<int> sizes(shape.begin(), shape.end());
    // (H, W, 1) is a grey image; beyond three dimensions a last size of 1
    // stays a dimension, since npy_shape gives no channel count of 1 back.
    if (last >= (nd == 3 ? 1 : 2) && last <= CV_CN_MAX) {
        sizes.pop_back();
        return cv::Mat(static_cast<int>(sizes.size()), sizes.data(), CV_MAKETYPE(depth, static_cast<int>(last)));
    }
    return cv::Mat(static_cast<int>(sizes.size()), sizes.data(), CV_MAKETYPE(depth, 1));
}

// Column-major element order to row-major, element by element.
void from_fortran(const unsigned char* src, unsigned char* dst, const std::vector<std::int64_t>& shape,
                  std::size_t count, int size)
{
    const std::size_t nd = shape.size();
    // idx holds the position of element c in row-major order, counting like an odometer with the
    // last index fastest.
    std::vector<std::int64_t> idx(nd, 0);
    for (std::size_t c = 0; c < count; ++c) {
        std::size_t f = 0;
        // Nested multiplication from the last index gives the column-major offset. For shape (2,
        // 3) and position (0, 1) it is 1 × 2 + 0 = 2, so source element 2 goes to slot 1.
        for (std::size_t k = nd; k-- > 0;)
            f = f * static_cast<std::size_t>(shape[k]) + static_cast<std::size_t>(idx[k]);
        std::memcpy(dst + c * static_cast<std::size_t>(size), src + f * static_cast<std::size_t>(size),
                    static_cast<std::size_t>(size));
        for (std::size_t k = nd; k-- > 0;) {
            if (++idx[k] < shape[k])
                break;
            idx[k] = 0;
        }
    }
}

}  // namespace

namespace {

struct Parsed {
    Header h;
    ElementType et;
    std::uint64_t data_start = 0;
    std::uint64_t count = 0;
};

Parsed parse_head(std::span<const unsigned char> bytes)
{
    // Ten bytes are the signature, two version bytes and the shorter length field, so the fixed
    // offsets read below are in range.
    if (bytes.size() < 10 || std::memcmp(bytes.data(), MAGIC.data(), MAGIC.size()) != 0)
        throw NpyError("NPY: firma incorrecta");
    const int major = bytes[6], minor = bytes[7];
    if ((major != 1 && major != 2 && major != 3) || minor != 0)
        throw NpyError("NPY: versión " + std::to_string(major) + "." + std::to_string(minor) + " no admitida");
    // Version 1 stores the header length in two bytes, versions 2 and 3 in four.
    const std::size_t len_bytes = major == 1 ? 2 : 4;
    if (bytes.size() < 8 + len_bytes)
        throw NpyError("NPY: cabecera incompleta");
    const std::uint64_t header_len = read_le(bytes.data() + 8, static_cast<int>(len_bytes));
    const std::uint64_t data_start = 8 + len_bytes + header_len;
    // Must precede the string view, which would otherwise reach past the input; npy_decode also
    // relies on it when it subtracts data_start from the size.
    if (data_start > bytes.size())
        throw NpyError("NPY: cabecera incompleta");
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()) + 8 + len_bytes, header_len);
    // The count starts at 1, so a scalar, with no dimensions to multiply, has one element.
    Parsed p{HeaderParser(text).parse(), {}, data_start, 1};
    p.et = element_type(p.h.descr);
    for (const std::int64_t d : p.h.shape) {
        const auto ud = static_cast<std::uint64_t>(d);
        // Dividing the maximum finds an overflow before the product wraps round to a small,
        // believable count; a zero size is left out of the division.
        if (ud != 0 && p.count > std::numeric_limits<std::uint64_t>::max() / ud)
            throw NpyError("NPY: la forma no coincide con los datos");
        p.count *= ud;
    }
    // The same test for the size in bytes, so callers can multiply count by element size without
    // overflow.
    if (p.count > std::numeric_limits<std::uint64_t>::max() / static_cast<std::uint64_t>(p.et.size))
        throw NpyError("NPY: la forma no coincide con los datos");
    return p;
}

}  // namespace

NpyInfo npy_peek(std::span<const unsigned char> head)
{
    // Needs the complete header but none of the data; the byte length returned is what the header
    // announces, not compared with `head`.
    const Parsed p = parse_head(head);
    return NpyInfo{p.h.shape, p.et.size, p.data_start, p.count * static_cast<std::uint64_t>(p.et.size)};
}

cv::Mat npy_decode(std::span<const unsigned char> bytes)
{
    const Parsed p = parse_head(bytes);
    const Header& h = p.h;
    const ElementType& et = p.et;
    const std::uint64_t count = p.count, data_start = p.data_start;
    const std::uint64_t data_len = bytes.size() - data_start;
    const auto esize = static_cast<std::uint64_t>(et.size);
    // Missing and surplus bytes both fail. Coming before make_mat, this also ties the allocation
    // to bytes that are really there.
    if (count * esize != data_len)
        throw NpyError("NPY: la forma no coincide con los datos");

    cv::Mat out = make_mat(h.shape, et.depth);
    // An array with a zero dimension has its shape but nothing to copy.
    if (count == 0)
        return out;
    CV_Assert(out.isContinuous() && out.total() * out.elemSize() == data_len);
    const unsigned char* src = bytes.data() + data_start;
    auto* dst = out.ptr<unsigned char>();
    // With fewer than two dimensions both orders are the same, so the plain copy serves.
    if (h.fortran && h.shape.size() > 1)
        from_fortran(src, dst, h.shape, static_cast<std::size_t>(count), et.size);
    else
        std::memcpy(dst, src, static_cast<std::size_t>(data_len));
    // Done last and in place: the copies above move whole elements without looking at their bytes.
    if (et.swap)
        for (std::size_t i = 0; i < count; ++i)
            std::reverse(dst + i * esize, dst + (i + 1) * esize);
    return out;
}

std::vector<std::int64_t> npy_shape(const cv::Mat& m)
{
    std::vector<std::int64_t> shape;
    for (int i = 0; i < m.dims; ++i)
        shape.push_back(m.size[i]);
    // A 480 × 640 matrix of three channels gives (480, 640, 3); with one channel it gives (480,
    // 640).
    if (m.channels() > 1)
        shape.push_back(m.channels());
    return shape;
}

std::string npy_header_f4(const std::vector<std::int64_t>& shape)
{
    std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': (";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        dict += std::to_string(shape[i]);
        // A single dimension needs its comma, "(3,)", or HeaderParser would refuse it.
        if (shape.size() == 1 || i + 1 < shape.size())
            dict += shape.size() == 1 ? "," : ", ";
    }
    dict += "), }";
    // Magic, version, length, text and the closing newline fill whole
    // 64-byte units, so the data start aligned.
    const std::size_t fixed = MAGIC.size() + 2 + 2;
    std::size_t total = fixed + dict.size() + 1;
    // For shape (2, 3) the dictionary has 59 characters, so 10 + 59 + 1 = 70 rounds up to 128 and
    // 58 spaces are added. The stored length is then 118.
    total = (total + 63) / 64 * 64;
    dict.append(total - fixed - dict.size() - 1, ' ');
    dict += '\n';
    // The version 1 header written here has two bytes for the length.
    if (dict.size() > 0xFFFF)
        throw NpyError("NPY: cabecera demasiado larga");
    std::string out(MAGIC);
    out += '\x01';
    // Appended as a character; as a string literal the zero would end the text and add nothing.
    out += '\x00';
    out += static_cast<char>(dict.size() & 0xFF);
    out += static_cast<char>((dict.size() >> 8) & 0xFF);
    out += dict;
    return out;
}

std::string npy_encode_f4(const cv::Mat& m)
{
    cv::Mat f;
    m.convertTo(f, CV_MAKETYPE(CV_32F, m.channels()));
    // The append below copies one block, so rows must lie without gaps.
    if (!f.isContinuous())
        f = f.clone();
    std::string out = npy_header_f4(npy_shape(m));
    out.append(reinterpret_cast<const char*>(f.data), f.total() * f.elemSize());
    return out;
}

}  // namespace brennic::sources
