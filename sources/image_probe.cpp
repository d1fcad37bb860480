#include "sources/image_probe.h"

#include "sources/formats.h"

#include <cstring>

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

}  // namespace

std::optional<ImageProbe> probe_image(std::span<const unsigned char> bytes)
{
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
    }
    if (p && (p->width == 0 || p->height == 0))
        return std::nullopt;
    return p;
}

bool plausible_image_size(const ImageProbe& probe, std::uint64_t file_bytes)
{
    // Small images are harmless whatever they claim; above that, no
    // compression the four formats use packs more than about a thousand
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
