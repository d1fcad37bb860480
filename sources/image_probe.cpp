#include "sources/image_probe.h"

#include "sources/formats.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace brennic::sources {

namespace {

// Bounds-checked reads of numbers in either byte order.
struct Bytes {
    std::span<const unsigned char> b;
    bool little = true;

    bool has(std::uint64_t off, std::uint64_t n) const { return off <= b.size() && n <= b.size() - off; }
    std::uint64_t get(std::uint64_t off, int n) const
    {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) {
            const std::uint64_t byte = b[static_cast<std::size_t>(off) + static_cast<std::size_t>(i)];
            v |= byte << (8 * (little ? i : n - 1 - i));
        }
        return v;
    }
};

bool starts_with(std::span<const unsigned char> b, const char* sig, std::size_t n)
{
    return b.size() >= n && std::memcmp(b.data(), sig, n) == 0;
}

std::optional<ImageProbe> probe_png(const Bytes& r)
{
    // IHDR is the first chunk: length, "IHDR", width, height (big-endian).
    if (!r.has(8, 16) || std::memcmp(r.b.data() + 12, "IHDR", 4) != 0)
        return std::nullopt;
    return ImageProbe{ImageKind::Png, r.get(16, 4), r.get(20, 4)};
}

std::optional<ImageProbe> probe_bmp(const Bytes& r)
{
    if (!r.has(14, 4))
        return std::nullopt;
    const std::uint64_t dib = r.get(14, 4);
    if (dib == 12) {  // OS/2 core header: 16-bit sizes
        if (!r.has(18, 4))
            return std::nullopt;
        return ImageProbe{ImageKind::Bmp, r.get(18, 2), r.get(20, 2)};
    }
    if (!r.has(18, 8))
        return std::nullopt;
    const auto w = static_cast<std::int32_t>(r.get(18, 4));
    const auto h = static_cast<std::int32_t>(r.get(22, 4));  // negative: top-down rows
    if (w <= 0 || h == INT32_MIN)
        return std::nullopt;
    return ImageProbe{ImageKind::Bmp, static_cast<std::uint64_t>(w),
                      static_cast<std::uint64_t>(h < 0 ? -static_cast<std::int64_t>(h) : h)};
}

std::optional<ImageProbe> probe_jpeg(const Bytes& r)
{
    std::uint64_t pos = 2;
    for (;;) {
        while (r.has(pos, 1) && r.b[pos] != 0xFF)
            ++pos;  // tolerate stray bytes between segments, as decoders do
        while (r.has(pos, 1) && r.b[pos] == 0xFF)
            ++pos;
        if (!r.has(pos, 1))
            return std::nullopt;
        const unsigned m = r.b[pos++];
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7))
            continue;  // markers without a length
        if (m == 0xD9 || m == 0xDA)
            return std::nullopt;  // image data or end before any frame header
        if (!r.has(pos, 2))
            return std::nullopt;
        const std::uint64_t len = r.get(pos, 2);
        if (len < 2)
            return std::nullopt;
        const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (sof) {
            if (!r.has(pos, 7))
                return std::nullopt;
            return ImageProbe{ImageKind::Jpeg, r.get(pos + 5, 2), r.get(pos + 3, 2)};
        }
        pos += len;
    }
}

std::optional<ImageProbe> probe_tiff(const Bytes& r, bool big)
{
    // Classic: 16-bit count, 12-byte entries, 4-byte value field; BigTIFF:
    // 64-bit count, 20-byte entries, 8-byte value field.
    const std::uint64_t ifd = big ? (r.has(8, 8) ? r.get(8, 8) : 0) : (r.has(4, 4) ? r.get(4, 4) : 0);
    const int count_size = big ? 8 : 2, entry_size = big ? 20 : 12, field = big ? 12 : 8;
    if (ifd == 0 || !r.has(ifd, static_cast<std::uint64_t>(count_size)))
        return std::nullopt;
    const std::uint64_t n = r.get(ifd, count_size);
    std::uint64_t width = 0, height = 0;
    for (std::uint64_t k = 0; k < n && k < 4096; ++k) {
        const std::uint64_t e = ifd + static_cast<std::uint64_t>(count_size) + k * static_cast<std::uint64_t>(entry_size);
        if (!r.has(e, static_cast<std::uint64_t>(entry_size)))
            break;
        const std::uint64_t tag = r.get(e, 2), type = r.get(e + 2, 2);
        if (tag != 256 && tag != 257)
            continue;
        std::uint64_t v = 0;
        if (type == 3)
            v = r.get(e + static_cast<std::uint64_t>(field), 2);
        else if (type == 4)
            v = r.get(e + static_cast<std::uint64_t>(field), 4);
        else if (type == 16 && big)
            v = r.get(e + static_cast<std::uint64_t>(field), 8);
        else
            return std::nullopt;
        (tag == 256 ? width : height) = v;
    }
    return ImageProbe{ImageKind::Tiff, width, height};
}

// The text headers (Netpbm, PAM, PFM, Radiance) are read within this many
// bytes; real ones take a few dozen.
constexpr std::size_t TEXT_HEADER_LIMIT = 4096;

bool is_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// Whitespace-separated tokens of a text header; '#' starts a comment to the
// end of the line.
struct Tokens {
    std::span<const unsigned char> b;
    std::size_t pos = 0;

    std::size_t end() const { return std::min(b.size(), TEXT_HEADER_LIMIT); }
    void skip()
    {
        while (pos < end()) {
            if (b[pos] == '#') {
                while (pos < end() && b[pos] != '\n')
                    ++pos;
            } else if (is_space(b[pos])) {
                ++pos;
            } else {
                return;
            }
        }
    }
    // A decimal number; saturates far above any image side.
    std::optional<std::uint64_t> number()
    {
        skip();
        if (pos >= end() || !is_digit(b[pos]))
            return std::nullopt;
        std::uint64_t v = 0;
        while (pos < end() && is_digit(b[pos])) {
            v = std::min<std::uint64_t>(v * 10 + (b[pos] - '0'), std::uint64_t{1} << 40);
            ++pos;
        }
        return v;
    }
    std::string word()
    {
        skip();
        std::string w;
        while (pos < end() && !is_space(b[pos]) && w.size() < 16)
            w += static_cast<char>(b[pos++]);
        return w;
    }
};

// P1 .. P6 (PBM, PGM, PPM) and PF / Pf (PFM): the width and height follow
// the two signature characters.
std::optional<ImageProbe> probe_netpbm(std::span<const unsigned char> b, ImageKind kind)
{
    Tokens t{b, 2};
    const auto w = t.number();
    const auto h = t.number();
    if (!w || !h)
        return std::nullopt;
    return ImageProbe{kind, *w, *h};
}

// P7: keyword lines up to ENDHDR, WIDTH and HEIGHT among them.
std::optional<ImageProbe> probe_pam(std::span<const unsigned char> b)
{
    Tokens t{b, 2};
    std::optional<std::uint64_t> w, h;
    for (int n = 0; n < 64; ++n) {
        const std::string key = t.word();
        if (key.empty() || key == "ENDHDR")
            break;
        if (key == "WIDTH")
            w = t.number();
        else if (key == "HEIGHT")
            h = t.number();
    }
    if (!w || !h)
        return std::nullopt;
    return ImageProbe{ImageKind::Pam, *w, *h};
}

// Radiance: header lines up to a blank one, then "-Y <height> +X <width>",
// the only layout the decoder reads.
std::optional<ImageProbe> probe_hdr(std::span<const unsigned char> b)
{
    const std::size_t end = std::min(b.size(), TEXT_HEADER_LIMIT);
    std::size_t pos = 0;
    for (;;) {
        const std::size_t start = pos;
        while (pos < end && b[pos] != '\n')
            ++pos;
        if (pos >= end)
            return std::nullopt;
        ++pos;
        if (pos - start == 1 && start > 0)
            break;  // the blank line
    }
    auto literal = [&](const char* text) {
        for (; *text; ++text, ++pos)
            if (pos >= end || b[pos] != static_cast<unsigned char>(*text))
                return false;
        return true;
    };
    Tokens t{b, 0};
    if (!literal("-Y "))
        return std::nullopt;
    t.pos = pos;
    const auto h = t.number();
    pos = t.pos;
    while (pos < end && b[pos] == ' ')
        ++pos;
    if (!h || !literal("+X "))
        return std::nullopt;
    t.pos = pos;
    const auto w = t.number();
    if (!w)
        return std::nullopt;
    return ImageProbe{ImageKind::Hdr, *w, *h};
}

// RIFF container with one of the three WebP bitstream chunks first.
std::optional<ImageProbe> probe_webp(const Bytes& r)
{
    if (!r.has(12, 18))
        return std::nullopt;
    const unsigned char* c = r.b.data() + 12;
    if (std::memcmp(c, "VP8X", 4) == 0)  // extended: canvas size minus one, 24 bits each
        return ImageProbe{ImageKind::WebP, r.get(24, 3) + 1, r.get(27, 3) + 1};
    if (std::memcmp(c, "VP8L", 4) == 0) {  // lossless: 0x2F, then 14-bit sizes minus one
        if (r.b[20] != 0x2F)
            return std::nullopt;
        const std::uint64_t bits = r.get(21, 4);
        return ImageProbe{ImageKind::WebP, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
    }
    if (std::memcmp(c, "VP8 ", 4) == 0) {  // lossy: frame tag, start code, 14-bit sizes
        if (r.b[23] != 0x9D || r.b[24] != 0x01 || r.b[25] != 0x2A)
            return std::nullopt;
        return ImageProbe{ImageKind::WebP, r.get(26, 2) & 0x3FFF, r.get(28, 2) & 0x3FFF};
    }
    return std::nullopt;
}

// A JPEG 2000 codestream: SOC, then the SIZ segment with the reference grid
// and the image offset on it.
std::optional<ImageProbe> probe_j2k(const Bytes& r, std::uint64_t at)
{
    if (!r.has(at, 4 + 2 + 2 + 16) || r.get(at, 2) != 0xFF4F || r.get(at + 2, 2) != 0xFF51)
        return std::nullopt;
    const std::uint64_t x = r.get(at + 8, 4), y = r.get(at + 12, 4);
    const std::uint64_t x0 = r.get(at + 16, 4), y0 = r.get(at + 20, 4);
    if (x0 >= x || y0 >= y)
        return std::nullopt;
    return ImageProbe{ImageKind::Jpeg2000, x - x0, y - y0};
}

// JP2 boxes (big-endian length and type; length 1: a 64-bit length follows,
// 0: to the end). The size is the codestream's, in the "jp2c" box.
std::optional<ImageProbe> probe_jp2(const Bytes& r)
{
    std::uint64_t pos = 0;
    for (int n = 0; n < 64 && r.has(pos, 8); ++n) {
        std::uint64_t len = r.get(pos, 4), head = 8;
        const bool codestream = std::memcmp(r.b.data() + pos + 4, "jp2c", 4) == 0;
        if (len == 1) {
            if (!r.has(pos + 8, 8))
                return std::nullopt;
            len = r.get(pos + 8, 8);
            head = 16;
        } else if (len == 0) {
            len = r.b.size() - pos;
        }
        if (codestream)
            return probe_j2k(r, pos + head);
        if (len < head)
            return std::nullopt;
        pos += len;
    }
    return std::nullopt;
}

// OpenEXR: version 2 with flags, then attributes (name, type, size, value)
// up to an empty name; the size is the data window's. Multi-part and deep
// files hold more than one still image.
std::optional<ImageProbe> probe_exr(const Bytes& r)
{
    if (!r.has(4, 4) || r.b[4] != 2 || (r.get(4, 4) & 0x1800) != 0)
        return std::nullopt;
    const std::size_t end = std::min<std::size_t>(r.b.size(), 1 << 20);
    std::size_t pos = 8;
    auto name = [&](std::string& out) {
        out.clear();
        while (pos < end && r.b[pos] != 0 && out.size() < 256)
            out += static_cast<char>(r.b[pos++]);
        if (pos >= end || r.b[pos] != 0)
            return false;
        ++pos;
        return true;
    };
    std::string attr, type;
    for (int n = 0; n < 1024; ++n) {
        if (!name(attr) || attr.empty())
            return std::nullopt;  // cut short, or the header ended without a data window
        if (!name(type) || !r.has(pos, 4))
            return std::nullopt;
        const std::uint64_t size = r.get(pos, 4);
        pos += 4;
        if (attr == "dataWindow" && type == "box2i" && size == 16 && r.has(pos, 16)) {
            const auto v = [&](int k) { return static_cast<std::int32_t>(r.get(pos + 4 * std::uint64_t(k), 4)); };
            const std::int64_t w = std::int64_t{v(2)} - v(0) + 1, h = std::int64_t{v(3)} - v(1) + 1;
            if (w <= 0 || h <= 0)
                return std::nullopt;
            return ImageProbe{ImageKind::Exr, static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)};
        }
        if (size > end || pos + size > end)
            return std::nullopt;
        pos += static_cast<std::size_t>(size);
    }
    return std::nullopt;
}

}  // namespace

std::optional<ImageProbe> probe_image(std::span<const unsigned char> bytes)
{
    // The decoder picks its format by its own signature checks, and tries
    // DICOM's ("DICM" after a 128-byte preamble) before JPEG 2000's and
    // OpenEXR's: such bytes never reach it, whatever they start with.
    if (bytes.size() >= 132 && std::memcmp(bytes.data() + 128, "DICM", 4) == 0)
        return std::nullopt;
    Bytes r{bytes, false};
    std::optional<ImageProbe> p;
    if (starts_with(bytes, "\x89PNG\r\n\x1a\n", 8)) {
        p = probe_png(r);
    } else if (starts_with(bytes, "\xFF\xD8\xFF", 3)) {
        p = probe_jpeg(r);
    } else if (starts_with(bytes, "BM", 2)) {
        r.little = true;
        p = probe_bmp(r);
    } else if (starts_with(bytes, "II*\0", 4) || starts_with(bytes, "MM\0*", 4)) {
        r.little = bytes[0] == 'I';
        p = probe_tiff(r, false);
    } else if (starts_with(bytes, "II+\0", 4) || starts_with(bytes, "MM\0+", 4)) {
        r.little = bytes[0] == 'I';
        p = probe_tiff(r, true);
    } else if (bytes.size() >= 3 && bytes[0] == 'P' && is_space(bytes[2])) {
        const unsigned char k = bytes[1];
        if (k >= '1' && k <= '6')
            p = probe_netpbm(bytes, ImageKind::Pnm);
        else if (k == 'F' || k == 'f')
            p = probe_netpbm(bytes, ImageKind::Pfm);
        else if (k == '7')
            p = probe_pam(bytes);
    } else if (starts_with(bytes, "\x59\xA6\x6A\x95", 4)) {
        if (r.has(4, 8))
            p = ImageProbe{ImageKind::SunRaster, r.get(4, 4), r.get(8, 4)};
    } else if (starts_with(bytes, "#?RADIANCE", 10) || starts_with(bytes, "#?RGBE", 6)) {
        p = probe_hdr(bytes);
    } else if (starts_with(bytes, "RIFF", 4) && bytes.size() >= 12 && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0) {
        r.little = true;
        p = probe_webp(r);
    } else if (starts_with(bytes, "\0\0\0\x0CjP  \r\n\x87\n", 12)) {
        p = probe_jp2(r);
    } else if (starts_with(bytes, "\xFF\x4F\xFF\x51", 4)) {
        p = probe_j2k(r, 0);
    } else if (starts_with(bytes, "\x76\x2F\x31\x01", 4)) {
        r.little = true;
        p = probe_exr(r);
    }
    if (p && (p->width == 0 || p->height == 0))
        return std::nullopt;
    return p;
}

bool plausible_image_size(const ImageProbe& probe, std::uint64_t file_bytes)
{
    // Small images are harmless whatever they claim; above that, no
    // compression of a real photograph packs more than about a thousand
    // pixels into one byte (deflate's limit).
    constexpr std::uint64_t SMALL = std::uint64_t{1} << 24;
    constexpr std::uint64_t MAX_PIXELS_PER_BYTE = 1100;
    if (probe.width > MAX_IMAGE_PIXELS || probe.height > MAX_IMAGE_PIXELS)
        return false;
    const std::uint64_t pixels = probe.width * probe.height;
    if (pixels > MAX_IMAGE_PIXELS)
        return false;
    return pixels <= SMALL || pixels / MAX_PIXELS_PER_BYTE <= file_bytes;
}

}  // namespace brennic::sources
