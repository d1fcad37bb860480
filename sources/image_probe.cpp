#include "sources/image_probe.h"

#include "core/text.h"
#include "sources/formats.h"

#include <algorithm>
#include <cstring>
#include <iterator>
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

// What reading a file as float holds at its peak, for a decoded image of
// `pixels` pixels of `channels` samples of `sample` bytes: while decoding,
// the image beside the decoder's own `buffer` bytes; after, the image
// beside its copy without alpha, that copy in float and the float's grey
// plane, which the float reading all holds at once.
std::uint64_t read_peak_bytes(std::uint64_t pixels, std::uint64_t channels, std::uint64_t sample,
                              std::uint64_t buffer)
{
    const std::uint64_t kept = channels == 2 || channels == 4 ? channels - 1 : channels;
    const std::uint64_t image = pixels * channels * sample;
    const std::uint64_t without_alpha = kept == channels ? 0 : pixels * kept * sample;
    const std::uint64_t grey = kept == 3 ? pixels * 4 : 0;
    return std::max(image + buffer, image + without_alpha + pixels * kept * 4 + grey);
}

// `probe` with the bytes its float reading holds at its peak.
ImageProbe counted(ImageProbe probe, std::uint64_t channels, std::uint64_t sample, std::uint64_t buffer = 0)
{
    probe.read_bytes = read_peak_bytes(probe.width * probe.height, channels, sample, buffer);
    return probe;
}

std::optional<ImageProbe> probe_png(const Bytes& r)
{
    // IHDR is the first chunk: length, "IHDR", width, height (big-endian).
    if (!r.has(8, 18) || std::memcmp(r.b.data() + 12, "IHDR", 4) != 0)
        return std::nullopt;
    // 16-bit samples or else 8; grey stays one channel, the rest become
    // three, or four with alpha or a transparent colour ("tRNS" before the
    // data), as the decoder gives them.
    const std::uint64_t bits = r.get(24, 1), type = r.get(25, 1);
    bool transparent = false;
    for (std::uint64_t pos = 8; r.has(pos, 8) && std::memcmp(r.b.data() + pos + 4, "IDAT", 4) != 0;
         pos += 12 + r.get(pos, 4))
        transparent = transparent || std::memcmp(r.b.data() + pos + 4, "tRNS", 4) == 0;
    const std::uint64_t channels = type == 0 ? 1 : type == 4 || type == 6 || transparent ? 4 : 3;
    return counted({ImageKind::Png, r.get(16, 4), r.get(20, 4)}, channels, bits == 16 ? 2 : 1);
}

std::optional<ImageProbe> probe_bmp(const Bytes& r)
{
    if (!r.has(14, 4))
        return std::nullopt;
    // 8-bit samples, three channels or four for 32 bits a pixel; run-length
    // coding lets a few bytes fill the whole image.
    const auto channels = [](std::uint64_t bits) { return bits == 32 ? 4 : 3; };
    const std::uint64_t dib = r.get(14, 4);
    if (dib == 12) {  // OS/2 core header: 16-bit sizes
        if (!r.has(18, 8))
            return std::nullopt;
        return counted({ImageKind::Bmp, r.get(18, 2), r.get(20, 2)}, channels(r.get(24, 2)), 1);
    }
    if (!r.has(18, 12))
        return std::nullopt;
    const auto w = static_cast<std::int32_t>(r.get(18, 4));
    const auto h = static_cast<std::int32_t>(r.get(22, 4));  // negative: top-down rows
    if (w <= 0 || h == INT32_MIN)
        return std::nullopt;
    return counted({ImageKind::Bmp, static_cast<std::uint64_t>(w),
                    static_cast<std::uint64_t>(h < 0 ? -static_cast<std::int64_t>(h) : h)},
                   channels(r.get(28, 2)), 1);
}

// The frame header gives the size; the markers after it, walked through
// each scan's coded data (where 0xFF 0x00 is a data byte and RSTn markers
// sit) up to the end of the image, give the scans and the blocks they
// visit. An image appended after the end or carried in an APPn segment (a
// thumbnail, a second picture) is not counted.
std::optional<ImageProbe> probe_jpeg(const Bytes& r)
{
    std::optional<ImageProbe> frame;
    // Each component's share of the blocks, by its id: its sampling factors.
    std::uint64_t share[256] = {}, frame_share = 0, visits = 0;
    std::uint64_t pos = 2;
    for (;;) {
        // Stray bytes between segments (tolerated, as decoders do) and coded data.
        const void* ff = r.has(pos, 1) ? std::memchr(r.b.data() + pos, 0xFF, r.b.size() - pos) : nullptr;
        pos = ff ? static_cast<std::uint64_t>(static_cast<const unsigned char*>(ff) - r.b.data()) : r.b.size();
        while (r.has(pos, 1) && r.b[pos] == 0xFF)
            ++pos;
        if (!r.has(pos, 1))
            break;
        const unsigned m = r.b[pos++];
        // A stuffed data byte, or a marker without a length: RSTn, TEM, and
        // the others below 0xC0, which the decoder skips inside a scan as
        // damage, up to the next marker, and refuses between segments.
        if (m <= 0xBF || (m >= 0xD0 && m <= 0xD7))
            continue;
        if (m == 0xD9 || (!frame && m == 0xDA))
            break;  // the end, or image data before any frame header
        if (!r.has(pos, 2))
            break;
        // The decoder skips a segment of a length below two (a comment,
        // APPn) as if it were two, and reads on.
        const std::uint64_t len = std::max<std::uint64_t>(r.get(pos, 2), 2);
        const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (m == 0xDA) {
            ++frame->scans;
            // A component the frame does not name counts as the whole image.
            const std::uint64_t n = r.has(pos + 2, 1) ? r.get(pos + 2, 1) : 0;
            std::uint64_t scan_share = 0;
            for (std::uint64_t k = 0; k < n && r.has(pos + 3 + 2 * k, 1); ++k) {
                const std::uint64_t s = share[r.get(pos + 3 + 2 * k, 1)];
                scan_share += s != 0 ? s : frame_share;
            }
            visits += scan_share != 0 ? scan_share : frame_share;
        } else if (sof && !frame) {
            if (!r.has(pos, 8))
                return std::nullopt;
            // 8-bit samples, grey or else BGR; while decoding, the decoder
            // may hold every component's coefficients, two bytes a sample.
            const std::uint64_t w = r.get(pos + 5, 2), h = r.get(pos + 3, 2), comps = r.get(pos + 7, 1);
            frame = counted({ImageKind::Jpeg, w, h}, comps == 1 ? 1 : 3, 1, w * h * comps * 2);
            for (std::uint64_t k = 0; k < comps && r.has(pos + 8 + 3 * k, 2); ++k) {
                const std::uint64_t sampling = r.get(pos + 9 + 3 * k, 1);
                const std::uint64_t blocks = std::max<std::uint64_t>((sampling >> 4) * (sampling & 15), 1);
                share[r.get(pos + 8 + 3 * k, 1)] += blocks;
                frame_share += blocks;
            }
            frame_share = std::max<std::uint64_t>(frame_share, 1);
        }
        pos += len;
    }
    if (frame)
        frame->pass_tenths = (visits * 10 + frame_share - 1) / frame_share;
    return frame;
}

// Compressions of the files solar capture and processing programs write:
// none, LZW, JPEG, deflate (both codes), PackBits and the image library's
// own LogLuv for float colour. Each reaches at most about a thousand bytes
// a byte; the others (ZSTD, LERC, LZMA and the like) pack a constant image
// of gigabytes into a few hundred bytes.
bool tiff_compression_read(std::uint64_t c)
{
    return c == 1 || c == 5 || c == 7 || c == 8 || c == 32773 || c == 32946 || c == 34676 || c == 34677;
}

std::string tiff_compression_name(std::uint64_t c)
{
    static const std::pair<std::uint64_t, const char*> names[] = {
        {2, "CCITT"},       {3, "CCITT"},      {4, "CCITT"},        {6, "JPEG antiguo"}, {32771, "CCITT"},
        {32909, "PixarLog"}, {34661, "JBIG"},   {34712, "JPEG 2000"}, {34887, "LERC"},     {34925, "LZMA"},
        {50000, "ZSTD"},    {50001, "WebP"},   {50002, "JPEG XL"},
    };
    for (const auto& [code, name] : names)
        if (code == c)
            return name;
    return fmt_int(static_cast<long long>(c));
}

// What the image library's TIFF decoder holds at once: the decoded image
// (samples of 1, 2, 4 or 8 bytes; grey stays one channel, anything else
// becomes at least three) and its buffer for one strip or tile (four bytes
// a pixel for 8-bit images, which it reads as RGBA; else the samples as
// stored). LogLuv colour decodes to three floats a pixel whatever the bits
// a sample say, and is turned from XYZ to BGR through a copy of the whole
// image. Sets the probe's decoded and read bytes; false when the decoder
// would refuse the layout.
bool count_tiff_bytes(ImageProbe& probe, std::uint64_t buffer_pixels, std::uint64_t bits, std::uint64_t samples,
                      std::uint64_t photometric)
{
    if (bits == 0 || bits > 64 || samples == 0 || samples > 4)
        return false;
    const std::uint64_t pixels = probe.width * probe.height;
    const bool logluv = photometric == 32845;
    const std::uint64_t sample = logluv ? 4 : bits <= 8 ? 1 : bits <= 16 ? 2 : bits <= 32 ? 4 : 8;
    const std::uint64_t channels = photometric <= 1 ? samples : std::max<std::uint64_t>(samples, 3);
    const std::uint64_t image = pixels * channels * sample;
    const std::uint64_t buffer = logluv ? buffer_pixels * channels * sample + image
                                        : buffer_pixels * (sample == 1 ? 4 : sample * samples);
    probe.decoded_bytes = image + buffer;
    probe.read_bytes = read_peak_bytes(pixels, channels, sample, buffer);
    return true;
}

std::optional<ImageProbe> probe_tiff(const Bytes& r, bool big)
{
    // Classic: 16-bit count, 12-byte entries, 4-byte value field; BigTIFF:
    // 64-bit count, 20-byte entries, 8-byte value field.
    const std::uint64_t ifd = big ? (r.has(8, 8) ? r.get(8, 8) : 0) : (r.has(4, 4) ? r.get(4, 4) : 0);
    const int count_size = big ? 8 : 2, entry_size = big ? 20 : 12, field = big ? 12 : 8;
    const std::uint64_t field_bytes = big ? 8 : 4;
    if (ifd == 0 || !r.has(ifd, static_cast<std::uint64_t>(count_size)))
        return std::nullopt;
    const std::uint64_t n = r.get(ifd, count_size);
    if (n > 4096)
        return std::nullopt;  // real directories hold a few dozen entries
    // The tags that set what the decoder allocates: width, length, bits a
    // sample, compression, photometric, samples a pixel, rows a strip, tile
    // width and tile length. The decoder keeps the first of repeated tags;
    // a header that repeats one is refused rather than read one way here
    // and another there. Bits a sample may hold one value a sample: the
    // largest counts.
    constexpr std::uint64_t TAGS[] = {256, 257, 258, 259, 262, 277, 278, 322, 323};
    constexpr std::size_t NTAGS = std::size(TAGS);
    std::uint64_t value[NTAGS] = {0, 0, 1, 1, 0, 1, 0xFFFFFFFFu, 0, 0};
    bool seen[NTAGS] = {};
    for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint64_t e = ifd + static_cast<std::uint64_t>(count_size) + k * static_cast<std::uint64_t>(entry_size);
        if (!r.has(e, static_cast<std::uint64_t>(entry_size)))
            break;
        const std::uint64_t tag = r.get(e, 2), type = r.get(e + 2, 2);
        const std::size_t slot = static_cast<std::size_t>(std::find(TAGS, TAGS + NTAGS, tag) - TAGS);
        if (slot == NTAGS)
            continue;
        const std::uint64_t count = big ? r.get(e + 4, 8) : r.get(e + 4, 4);
        const int size = type == 3 ? 2 : type == 4 ? 4 : type == 16 && big ? 8 : 0;
        if (size == 0 || seen[slot] || count == 0 || count > (tag == 258 ? 4u : 1u))
            return std::nullopt;
        std::uint64_t at = e + static_cast<std::uint64_t>(field);
        if (count * static_cast<std::uint64_t>(size) > field_bytes) {
            at = r.get(at, static_cast<int>(field_bytes));
            if (!r.has(at, count * static_cast<std::uint64_t>(size)))
                return std::nullopt;
        }
        std::uint64_t v = 0;
        for (std::uint64_t i = 0; i < count; ++i)
            v = std::max(v, r.get(at + i * static_cast<std::uint64_t>(size), size));
        if (v > 0xFFFFFFFFu)
            return std::nullopt;
        seen[slot] = true;
        value[slot] = v;
    }
    const std::uint64_t width = value[0], height = value[1], bits = value[2], compression = value[3];
    const std::uint64_t photometric = value[4], samples = value[5], rows_per_strip = value[6];
    const std::uint64_t tile_width = value[7], tile_height = value[8];
    ImageProbe probe{ImageKind::Tiff, width, height, tile_width * tile_height};
    if (!tiff_compression_read(compression)) {
        probe.refused_compression = tiff_compression_name(compression);
        return probe;
    }
    // Strips are read whole into a buffer as wide as the image, of the
    // strip's rows but never more than the image has.
    const bool tiled = seen[7] || seen[8];
    const std::uint64_t strip_rows = rows_per_strip == 0 ? height : std::min(rows_per_strip, height);
    const std::uint64_t buffer_pixels = tiled ? tile_width * tile_height : width * strip_rows;
    if (!count_tiff_bytes(probe, buffer_pixels, bits, samples, photometric))
        return std::nullopt;
    return probe;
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
// end of the line, which the decoder ends at CR as well as LF.
struct Tokens {
    std::span<const unsigned char> b;
    std::size_t pos = 0;

    std::size_t end() const { return std::min(b.size(), TEXT_HEADER_LIMIT); }
    void skip()
    {
        while (pos < end()) {
            if (b[pos] == '#') {
                while (pos < end() && b[pos] != '\n' && b[pos] != '\r')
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

// P1 .. P6 (PBM, PGM, PPM): the width and height follow the two signature
// characters. The decoder swallows the byte that ends a number whatever it
// is, so "30000#" does not open a comment there.
std::optional<ImageProbe> probe_netpbm(std::span<const unsigned char> b, ImageKind kind)
{
    Tokens t{b, 2};
    const auto w = t.number();
    if (!w || t.pos >= t.end())
        return std::nullopt;
    ++t.pos;
    const auto h = t.number();
    if (!w || !h)
        return std::nullopt;
    return ImageProbe{kind, *w, *h};
}

// PF / Pf: the decoder wants a line break right after the signature, then
// takes each of width, height and scale as the bytes up to the next single
// white-space byte, read as a floating-point number: no comments, no runs of
// white space. Anything but plain digits there is refused, since it would be
// read differently here.
std::optional<ImageProbe> probe_pfm(std::span<const unsigned char> b)
{
    if (b.size() < 3 || b[2] != '\n')
        return std::nullopt;
    std::size_t pos = 3;
    const auto number = [&]() -> std::optional<std::uint64_t> {
        std::uint64_t v = 0;
        std::size_t digits = 0;
        for (; pos < b.size() && !is_space(b[pos]); ++pos, ++digits) {
            if (!is_digit(b[pos]) || digits >= 10)
                return std::nullopt;
            v = v * 10 + (b[pos] - '0');
        }
        if (digits == 0 || pos >= b.size())
            return std::nullopt;
        ++pos;  // the one white-space byte the decoder swallows
        return v;
    };
    const auto w = number();
    const auto h = w ? number() : std::nullopt;
    if (!w || !h)
        return std::nullopt;
    return ImageProbe{ImageKind::Pfm, *w, *h};
}

// P7: keyword lines up to ENDHDR, WIDTH and HEIGHT among them. The decoder
// reads a line's first word as the key and takes the value from what
// follows, past line breaks when the line holds nothing more; it ends
// comments at CR as well. Only headers both read alike pass: LF or CR LF
// line ends, every key but ENDHDR with its value on its own line, WIDTH and
// HEIGHT once each, in plain digits.
std::optional<ImageProbe> probe_pam(std::span<const unsigned char> b)
{
    const std::size_t end = std::min(b.size(), TEXT_HEADER_LIMIT);
    const bool crlf = end >= 4 && b[2] == '\r' && b[3] == '\n';
    if (!crlf && (end < 3 || b[2] != '\n'))
        return std::nullopt;
    std::optional<std::uint64_t> w, h;
    std::size_t pos = crlf ? 4 : 3;
    while (pos < end) {
        std::size_t eol = pos;
        while (eol < end && b[eol] != '\n') {
            if (b[eol] == '\r' && (eol + 1 >= end || b[eol + 1] != '\n'))
                return std::nullopt;  // a line end the decoder has and this reading not
            ++eol;
        }
        if (eol >= end)
            return std::nullopt;  // no ENDHDR within the header limit
        std::size_t at = pos;
        const auto blank = [&] {
            while (at < eol && is_space(b[at]))
                ++at;
        };
        blank();
        pos = eol + 1;
        if (at == eol || b[at] == '#')
            continue;
        std::string key;
        while (at < eol && !is_space(b[at]) && key.size() < 16)
            key += static_cast<char>(b[at++]);
        if (at < eol && !is_space(b[at]))
            return std::nullopt;  // a key longer than any the format has
        blank();
        if (key == "ENDHDR") {
            if (!w || !h)
                return std::nullopt;
            return ImageProbe{ImageKind::Pam, *w, *h};
        }
        if (at == eol)
            return std::nullopt;  // the decoder would take the next line as the value
        if (key != "WIDTH" && key != "HEIGHT")
            continue;
        std::optional<std::uint64_t>& side = key == "WIDTH" ? w : h;
        if (side)
            return std::nullopt;
        std::uint64_t v = 0;
        std::size_t digits = 0;
        for (; at < eol && is_digit(b[at]); ++at, ++digits)
            v = v * 10 + (b[at] - '0');
        blank();
        if (digits == 0 || digits > 10 || at != eol)
            return std::nullopt;
        side = v;
    }
    return std::nullopt;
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
    // 8-bit BGR, or BGRA where alpha may come: an extended file may carry it
    // in a chunk of its own.
    if (std::memcmp(c, "VP8X", 4) == 0)  // extended: canvas size minus one, 24 bits each
        return counted({ImageKind::WebP, r.get(24, 3) + 1, r.get(27, 3) + 1}, 4, 1);
    if (std::memcmp(c, "VP8L", 4) == 0) {  // lossless: 0x2F, then 14-bit sizes minus one, alpha
        if (r.b[20] != 0x2F)
            return std::nullopt;
        const std::uint64_t bits = r.get(21, 4);
        return counted({ImageKind::WebP, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1}, (bits >> 28) & 1 ? 4 : 3, 1);
    }
    if (std::memcmp(c, "VP8 ", 4) == 0) {  // lossy: frame tag, start code, 14-bit sizes
        if (r.b[23] != 0x9D || r.b[24] != 0x01 || r.b[25] != 0x2A)
            return std::nullopt;
        return counted({ImageKind::WebP, r.get(26, 2) & 0x3FFF, r.get(28, 2) & 0x3FFF}, 3, 1);
    }
    return std::nullopt;
}

// What drives OpenJPEG's memory besides the samples, measured: about 9.6 KiB
// a tile with one component to 12.8 KiB with four, and about 320 bytes a
// code-block, all allocated before any data is read. A real file keeps tiles at 256 x 256
// samples or more once it has thousands, and code-blocks at 16 x 16 or
// more (ffmpeg's encoder writes 16 x 16): one per 128 samples at most
// costs less than the samples themselves. Tiny tiles or code-blocks in a
// small file cost up to 2 GB for nothing.
constexpr std::uint64_t J2K_FEW_TILES = 4096;
constexpr std::uint64_t J2K_SAMPLES_PER_TILE = 65536;
constexpr std::uint64_t J2K_FEW_CODE_BLOCKS = std::uint64_t{1} << 17;
constexpr std::uint64_t J2K_SAMPLES_PER_CODE_BLOCK = 128;
constexpr std::uint64_t J2K_BYTES_PER_TILE = 13 << 10;
constexpr std::uint64_t J2K_BYTES_PER_CODE_BLOCK = 320;

// The coding style that costs the decoder most among the COD and COC
// segments of the main and tile-part headers: most decomposition levels,
// smallest code-blocks and precincts (exponents, per resolution).
struct J2kCoding {
    unsigned levels = 0;
    unsigned cbw = 10, cbh = 10;
    unsigned ppx[33], ppy[33];
    J2kCoding()
    {
        std::fill(std::begin(ppx), std::end(ppx), 15u);
        std::fill(std::begin(ppy), std::end(ppy), 15u);
    }
    // SPcod / SPcoc at `at` within a segment ending at `end`; `precincts`
    // from the style byte.
    bool merge(const Bytes& r, std::uint64_t at, std::uint64_t end, bool precincts)
    {
        if (at + 5 > end)
            return false;
        const unsigned nl = static_cast<unsigned>(r.get(at, 1));
        if (nl > 32)
            return false;
        levels = std::max(levels, nl);
        cbw = std::min(cbw, static_cast<unsigned>(r.get(at + 1, 1)) + 2);
        cbh = std::min(cbh, static_cast<unsigned>(r.get(at + 2, 1)) + 2);
        if (precincts) {
            if (at + 5 + nl + 1 > end)
                return false;
            for (unsigned k = 0; k <= nl; ++k) {
                const unsigned pp = static_cast<unsigned>(r.get(at + 5 + k, 1));
                ppx[k] = std::min(ppx[k], pp & 15u);
                ppy[k] = std::min(ppy[k], pp >> 4);
            }
        }
        return true;
    }
};

// Code-blocks in [x0, x1) x [y0, y1) on a grid of 2^ew x 2^eh anchored at 0.
std::uint64_t grid_cells(std::int64_t x0, std::int64_t x1, std::int64_t y0, std::int64_t y1, unsigned ew, unsigned eh)
{
    if (x1 <= x0 || y1 <= y0)
        return 0;
    const auto cells = [](std::int64_t a, std::int64_t b, unsigned e) {
        const std::int64_t s = std::int64_t{1} << e;
        const auto floor_div = [s](std::int64_t v) { return v >= 0 ? v / s : -((-v + s - 1) / s); };
        return static_cast<std::uint64_t>(floor_div(b + s - 1) - floor_div(a));
    };
    return cells(x0, x1, ew) * cells(y0, y1, eh);
}

std::int64_t ceil_shift(std::int64_t v, unsigned n)
{
    const std::int64_t s = std::int64_t{1} << n;
    return v >= 0 ? (v + s - 1) / s : -((-v) / s);
}

// A JPEG 2000 codestream: SOC, then the SIZ segment with the reference grid,
// the image offset on it, the tiling and the components; refused when it
// has more than four components (the decoder takes no more) or asks for
// more tiles or code-blocks than the bounds above. `palette_columns`, when
// not 0, are the components the decoder ends with instead.
std::optional<ImageProbe> probe_j2k(const Bytes& r, std::uint64_t at, std::uint64_t palette_columns = 0)
{
    if (!r.has(at, 42) || r.get(at, 2) != 0xFF4F || r.get(at + 2, 2) != 0xFF51)
        return std::nullopt;
    const std::uint64_t x = r.get(at + 8, 4), y = r.get(at + 12, 4);
    const std::uint64_t x0 = r.get(at + 16, 4), y0 = r.get(at + 20, 4);
    const std::uint64_t tw = r.get(at + 24, 4), th = r.get(at + 28, 4);
    const std::uint64_t tx0 = r.get(at + 32, 4), ty0 = r.get(at + 36, 4);
    const std::uint64_t comps = r.get(at + 40, 2);
    if (x0 >= x || y0 >= y || tw == 0 || th == 0 || tx0 > x0 || ty0 > y0 || tx0 + tw <= x0 || ty0 + th <= y0)
        return std::nullopt;
    if (comps == 0 || comps > 4 || palette_columns > 4 || !r.has(at + 42, 3 * comps))
        return std::nullopt;
    ImageProbe probe{ImageKind::Jpeg2000, x - x0, y - y0};
    const std::uint64_t pixels = probe.width * probe.height;
    if (pixels > MAX_IMAGE_PIXELS)
        return probe;  // refused by its size alone
    const std::uint64_t nx = (x - tx0 + tw - 1) / tw, ny = (y - ty0 + th - 1) / th;
    std::uint64_t samples = 0, precision = 0;
    for (std::uint64_t c = 0; c < comps; ++c) {
        const std::uint64_t dx = r.get(at + 43 + 3 * c, 1), dy = r.get(at + 44 + 3 * c, 1);
        if (dx == 0 || dy == 0)
            return std::nullopt;
        samples += ((x + dx - 1) / dx - (x0 + dx - 1) / dx) * ((y + dy - 1) / dy - (y0 + dy - 1) / dy);
        precision = std::max(precision, (r.get(at + 42 + 3 * c, 1) & 0x7F) + 1);
    }
    if (nx * ny > std::max(J2K_FEW_TILES, samples / J2K_SAMPLES_PER_TILE))
        return std::nullopt;

    // The coding styles: main header segments up to the first tile-part,
    // then every tile-part header (Psot bytes from its SOT on; 0: the last).
    J2kCoding coding;
    std::uint64_t pos = at + 4 + r.get(at + 4, 2);
    std::uint64_t next_tile_part = 0;
    for (bool in_tile = false; r.has(pos, 4);) {
        const std::uint64_t marker = r.get(pos, 2), len = r.get(pos + 2, 2);
        if (marker == 0xFFD9)
            break;
        if (in_tile && marker == 0xFF93) {  // SOD: on to the next tile-part
            if (next_tile_part <= pos)
                break;
            pos = next_tile_part;
            in_tile = false;
            continue;
        }
        if (len < 2 || !r.has(pos + 2, len))
            break;
        const std::uint64_t body = pos + 4, end = pos + 2 + len;
        if (marker == 0xFF90) {  // SOT
            if (len < 10)
                break;
            const std::uint64_t psot = r.get(body + 2, 4);
            next_tile_part = psot == 0 ? 0 : pos + psot;
            if (psot != 0 && psot < 14)
                break;
            in_tile = true;
        } else if (marker == 0xFF52) {  // COD
            if (!coding.merge(r, body + 5, end, (r.get(body, 1) & 1) != 0))
                return std::nullopt;
        } else if (marker == 0xFF53) {  // COC
            const std::uint64_t skip = comps < 257 ? 1 : 2;
            if (body + skip >= end || !coding.merge(r, body + skip + 1, end, (r.get(body + skip, 1) & 1) != 0))
                return std::nullopt;
        }
        pos = end;
    }

    // Code-blocks: per tile, component, resolution and sub-band, on the
    // code-block grid shrunk to the precinct where that is smaller.
    const std::uint64_t limit = std::max(J2K_FEW_CODE_BLOCKS, samples / J2K_SAMPLES_PER_CODE_BLOCK);
    const unsigned nl = coding.levels;
    std::uint64_t blocks = 0;
    for (std::uint64_t q = 0; q < ny; ++q)
        for (std::uint64_t p = 0; p < nx; ++p) {
            const std::uint64_t ax = std::max(tx0 + p * tw, x0), bx = std::min(tx0 + (p + 1) * tw, x);
            const std::uint64_t ay = std::max(ty0 + q * th, y0), by = std::min(ty0 + (q + 1) * th, y);
            for (std::uint64_t c = 0; c < comps; ++c) {
                const std::uint64_t dx = r.get(at + 43 + 3 * c, 1), dy = r.get(at + 44 + 3 * c, 1);
                const auto cx0 = static_cast<std::int64_t>((ax + dx - 1) / dx);
                const auto cx1 = static_cast<std::int64_t>((bx + dx - 1) / dx);
                const auto cy0 = static_cast<std::int64_t>((ay + dy - 1) / dy);
                const auto cy1 = static_cast<std::int64_t>((by + dy - 1) / dy);
                for (unsigned res = 0; res <= nl; ++res) {
                    const unsigned ew = std::min(coding.cbw, res == 0 ? coding.ppx[res] : std::max(coding.ppx[res], 1u) - 1);
                    const unsigned eh = std::min(coding.cbh, res == 0 ? coding.ppy[res] : std::max(coding.ppy[res], 1u) - 1);
                    if (res == 0) {
                        blocks += grid_cells(ceil_shift(cx0, nl), ceil_shift(cx1, nl), ceil_shift(cy0, nl),
                                             ceil_shift(cy1, nl), ew, eh);
                    } else {
                        const unsigned n = nl - res + 1;
                        const std::int64_t half = std::int64_t{1} << (n - 1);
                        for (const auto& [ox, oy] : {std::pair{1, 0}, std::pair{0, 1}, std::pair{1, 1}})
                            blocks += grid_cells(ceil_shift(cx0 - half * ox, n), ceil_shift(cx1 - half * ox, n),
                                                 ceil_shift(cy0 - half * oy, n), ceil_shift(cy1 - half * oy, n), ew, eh);
                    }
                    if (blocks > limit)
                        return std::nullopt;
                }
            }
        }
    // The decoder holds four bytes a sample of every component, and of
    // every palette column; with several tiles, one tile's samples besides.
    // The image it gives has the codestream's components.
    const std::uint64_t tile_samples =
        nx * ny > 1 ? std::min(tw, probe.width) * std::min(th, probe.height) * comps : 0;
    const std::uint64_t buffer = 4 * (samples + palette_columns * pixels + tile_samples) +
                                 J2K_BYTES_PER_TILE * nx * ny + J2K_BYTES_PER_CODE_BLOCK * blocks;
    probe.read_bytes = read_peak_bytes(pixels, comps, precision <= 8 ? 1 : precision <= 16 ? 2 : 4, buffer);
    return probe;
}

// A JP2 box: big-endian length and type; length 1: a 64-bit length
// follows, 0: to the end, which the decoder takes only for the codestream.
struct Jp2Box {
    std::uint64_t pos = 0, body = 0, end = 0;
    bool to_end = false;  // the length ran past `end` or was 0
    bool is(const Bytes& r, const char* type) const { return std::memcmp(r.b.data() + pos + 4, type, 4) == 0; }
};

std::optional<Jp2Box> jp2_box(const Bytes& r, std::uint64_t pos, std::uint64_t end)
{
    if (pos > end || end - pos < 8)
        return std::nullopt;
    std::uint64_t len = r.get(pos, 4), head = 8;
    if (len == 1) {
        if (end - pos < 16)
            return std::nullopt;
        len = r.get(pos + 8, 8);
        head = 16;
    }
    if (len != 0 && len < head)
        return std::nullopt;
    const bool to_end = len == 0 || len > end - pos;
    return Jp2Box{pos, pos + head, to_end ? end : pos + len, to_end};
}

// JP2 boxes up to the codestream ("jp2c"), whose size is the image's. The
// decoder applies a palette ("pclr", with its "cmap") after decoding: one
// plane of four bytes a sample per palette column, whatever the codestream
// holds. It reads those boxes inside "jp2h" and, once that is read, at the
// top level too; so every palette before the codestream counts, its
// columns standing for the components. Boxes the decoder could not read,
// and a second palette, are refused.
std::optional<ImageProbe> probe_jp2(const Bytes& r)
{
    std::uint64_t palette_columns = 0;
    const auto palette = [&](const Jp2Box& box) {
        if (palette_columns != 0 || box.end - box.body < 3)
            return false;
        palette_columns = r.get(box.body + 2, 1);
        return palette_columns != 0;
    };
    std::uint64_t pos = 0;
    for (int n = 0; n < 64; ++n) {
        const std::optional<Jp2Box> box = jp2_box(r, pos, r.b.size());
        if (!box)
            return std::nullopt;
        if (box->is(r, "jp2c"))
            return probe_j2k(r, box->body, palette_columns);
        if (box->to_end || (box->is(r, "pclr") && !palette(*box)))
            return std::nullopt;
        if (box->is(r, "jp2h")) {
            for (std::uint64_t at = box->body, k = 0; at < box->end; ++k) {
                const std::optional<Jp2Box> sub = jp2_box(r, at, box->end);
                if (!sub || sub->to_end || k >= 64 || (sub->is(r, "pclr") && !palette(*sub)))
                    return std::nullopt;
                at = sub->end;
            }
        }
        pos = box->end;
    }
    return std::nullopt;
}

// How many bytes the decoder reads for a value of each fixed-size attribute
// type, whatever size the attribute declares; 0 for the types it reads by
// their declared size.
std::size_t exr_value_size(const std::string& type)
{
    static const std::pair<const char*, std::size_t> sizes[] = {
        {"box2i", 16}, {"box2f", 16}, {"chromaticities", 32}, {"compression", 1}, {"deepImageState", 1},
        {"double", 8}, {"envmap", 1}, {"float", 4}, {"int", 4}, {"keycode", 28}, {"lineOrder", 1},
        {"m33f", 36}, {"m33d", 72}, {"m44f", 64}, {"m44d", 128}, {"rational", 8}, {"tiledesc", 9},
        {"timecode", 8}, {"v2i", 8}, {"v2f", 8}, {"v2d", 16}, {"v3i", 12}, {"v3f", 12}, {"v3d", 24},
    };
    for (const auto& [name, size] : sizes)
        if (type == name)
            return size;
    return 0;
}

// OpenEXR: version 2 with flags, then attributes (name, type, size, value)
// up to an empty name; the size is the data window's. Multi-part and deep
// files hold more than one still image. The decoder reads a fixed-size
// value by its type, not by the size stored with it, and keeps the last of
// repeated attributes: a header where the two differ, or with a second data
// window, is refused, so that the window found here is the one decoded.
// The decoder gives four bytes a sample, whatever the file's: three
// channels for colour (red, green, blue or the chroma pair), else one, and
// one more for alpha. A tiled file it reads a row of tiles at a time, which
// it holds, in the file's samples, about four times over (the row, then
// each tile compressed, unpacked and converted).
std::optional<ImageProbe> probe_exr(const Bytes& r)
{
    if (!r.has(4, 4) || r.b[4] != 2 || (r.get(4, 4) & 0x1800) != 0)
        return std::nullopt;
    const bool tiled = (r.get(4, 4) & 0x200) != 0;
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
    // A channel list is read entry by entry up to an empty name: each entry
    // must end where the next begins, the list where the attribute ends.
    auto channels_fit = [&](std::size_t at, std::size_t size) {
        const std::size_t stop = at + size;
        while (at < stop) {
            if (r.b[at] == 0)
                return at + 1 == stop;
            while (at < stop && r.b[at] != 0)
                ++at;
            at += 1 + 16;  // the name's end, type, linear flag, reserved, sampling
            if (at > stop)
                return false;
        }
        return false;
    };
    // The values read by their own structure rather than by their size.
    auto variable_fits = [&](const std::string& t, std::size_t at, std::size_t size) {
        if (t == "chlist")
            return channels_fit(at, size);
        if (t == "preview")  // width, height, then four bytes a pixel
            return size >= 8 && (size - 8) % 4 == 0 && r.get(at, 4) * r.get(at + 4, 4) == (size - 8) / 4;
        if (t == "floatvector")
            return size % 4 == 0;
        if (t == "stringvector") {  // length-prefixed strings filling the value
            std::uint64_t used = 0;
            while (used + 4 <= size)
                used += 4 + r.get(at + used, 4);
            return used == size;
        }
        return t != "idmanifest";
    };
    std::optional<ImageProbe> window;
    bool colour = false, alpha = false;
    std::uint64_t pixel_bytes = 0;  // a pixel's in the file, every channel
    std::uint64_t tile_rows = 0;
    std::string attr, type;
    for (int n = 0; n < 1024; ++n) {
        if (!name(attr))
            return std::nullopt;  // cut short
        if (attr.empty()) {
            if (!window)
                return window;  // the header's end, without a data window: none
            const std::uint64_t rows = tiled ? std::min(tile_rows, window->height) : 0;
            return counted(*window, (colour ? 3 : 1) + (alpha ? 1 : 0), 4, 4 * window->width * rows * pixel_bytes);
        }
        if (!name(type) || !r.has(pos, 4))
            return std::nullopt;
        const std::uint64_t size = r.get(pos, 4);
        pos += 4;
        if (size > end || pos + size > end)
            return std::nullopt;
        const std::size_t fixed = exr_value_size(type);
        if ((fixed != 0 && size != fixed) || !variable_fits(type, pos, size))
            return std::nullopt;
        if (attr == "dataWindow") {
            if (window || type != "box2i")
                return std::nullopt;
            const auto v = [&](int k) { return static_cast<std::int32_t>(r.get(pos + 4 * std::uint64_t(k), 4)); };
            const std::int64_t w = std::int64_t{v(2)} - v(0) + 1, h = std::int64_t{v(3)} - v(1) + 1;
            if (w <= 0 || h <= 0)
                return std::nullopt;
            window = ImageProbe{ImageKind::Exr, static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)};
        } else if (attr == "channels" && type == "chlist") {
            // Entries as checked above: name, pixel type (1 half, else four
            // bytes), then the rest of the entry.
            colour = alpha = false;
            pixel_bytes = 0;
            for (std::size_t at = pos; r.b[at] != 0; at += 1 + 16) {
                std::string channel;
                while (r.b[at] != 0)
                    channel += static_cast<char>(r.b[at++]);
                pixel_bytes += r.get(at + 1, 4) == 1 ? 2 : 4;
                colour = colour || channel == "R" || channel == "G" || channel == "B" || channel == "RY" ||
                         channel == "BY";
                alpha = alpha || channel == "A";
            }
        } else if (attr == "tiles" && type == "tiledesc") {
            tile_rows = r.get(pos + 4, 4);
        }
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
            p = probe_pfm(bytes);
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

bool jpeg_scans_admitted(const ImageProbe& probe)
{
    return probe.scans <= JPEG_MAX_SCANS && probe.pass_tenths <= JPEG_MAX_PASSES * 10;
}

bool plausible_image_size(const ImageProbe& probe, std::uint64_t file_bytes)
{
    // Small images are harmless whatever they claim; above that, no
    // compression of a real photograph packs more than about a thousand
    // pixels into one byte (deflate's limit).
    constexpr std::uint64_t SMALL = std::uint64_t{1} << 24;
    constexpr std::uint64_t MAX_PIXELS_PER_BYTE = 1100;
    // Where the read's bytes are known: the read may hold a couple of
    // thousand bytes for each byte of the file, a smaller file counting as
    // SMALL_FILE, so that no small file makes a read take more than 2 GiB.
    // One bound for every size: a mostly black mosaic of tens of megapixels,
    // which the program itself saves as JPEG, PNG or TIFF in under a
    // megabyte, needs about that much to be read in colour, and a step at
    // some file size would let one byte more or less decide whether the
    // program reopens what it saved.
    constexpr std::uint64_t SMALL_FILE = std::uint64_t{1} << 20;
    constexpr std::uint64_t MAX_BYTES_PER_BYTE = 2048;
    if (!probe.refused_compression.empty())
        return false;
    if (probe.width > MAX_IMAGE_PIXELS || probe.height > MAX_IMAGE_PIXELS)
        return false;
    const std::uint64_t pixels = std::max(probe.width * probe.height, probe.tile_pixels);
    if (pixels > MAX_IMAGE_PIXELS)
        return false;
    if (probe.read_bytes != 0)
        return probe.read_bytes / MAX_BYTES_PER_BYTE <= std::max(file_bytes, SMALL_FILE);
    return pixels <= SMALL || pixels / MAX_PIXELS_PER_BYTE <= file_bytes;
}

}  // namespace brennic::sources
