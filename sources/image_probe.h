#pragma once
// What a still image's first bytes say before any decoder sees them: which of
// the formats the program reads it is, and the size it announces. The
// decoders of the image library cover more formats than the program lists,
// and some of them abort on hostile data, so only these four reach it.
#include <cstdint>
#include <optional>
#include <span>

namespace brennic::sources {

enum class ImageKind { Png, Tiff, Jpeg, Bmp };

struct ImageProbe {
    ImageKind kind;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// The format by its signature and the dimensions its header announces; empty
// when the signature is none of PNG, TIFF (classic or big), JPEG and BMP, or
// the header is cut short or names a zero size. Reads nothing past `bytes`.
std::optional<ImageProbe> probe_image(std::span<const unsigned char> bytes);

// False when decoding would allocate more than a real file of `file_bytes`
// can hold: above MAX_IMAGE_PIXELS, or a large image packed into far fewer
// bytes than any compression reaches.
bool plausible_image_size(const ImageProbe& probe, std::uint64_t file_bytes);

}  // namespace brennic::sources
