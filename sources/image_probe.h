#pragma once
// What a still image's first bytes say before any decoder sees them: which of
// the formats the program reads it is, and the size it announces. These are
// the still-image formats the image library here decodes, all but DICOM,
// whose decoder can abort the process on hostile data; anything else never
// reaches a decoder.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace brennic::sources {

enum class ImageKind { Png, Tiff, Jpeg, Bmp, Pnm, Pam, Pfm, SunRaster, Hdr, WebP, Jpeg2000, Exr };

struct ImageProbe {
    ImageKind kind;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    // Pixels the decoder fills at once when that can be more than the image:
    // a TIFF tile, decoded whole however small the image.
    std::uint64_t tile_pixels = 0;
    // Bytes the decoder holds at once (image and strip or tile buffer) when
    // the header tells them (TIFF); 0 when only the pixels are known.
    std::uint64_t decoded_bytes = 0;
    // Bytes reading the file as float holds at its peak (decoder, image and
    // the float reading's copies) when the header tells them (TIFF, JPEG,
    // JPEG 2000, PNG, BMP, WebP, OpenEXR); 0 when only the pixels are known.
    std::uint64_t read_bytes = 0;
    // The name of a TIFF compression the program does not read; such a file
    // never reaches the decoder.
    std::string refused_compression = {};
    // A JPEG's scans up to its end (as far as the bytes go): the decoder
    // visits every block of the components in each, however few bytes it has.
    std::uint64_t scans = 0;
    // How many times those scans visit each block of the image on average,
    // in tenths rounded up: a scan of one component of three counts its
    // share of the blocks. One for a baseline file.
    std::uint64_t pass_tenths = 0;
};

// The most scans of a JPEG that reach the decoder. The usual progressions
// have 6 (grey) to 10 (colour) scans, the JPEG library's own for four
// components 18, and the TIFF decoder stops its JPEG data at 100; a file of
// more keeps a read many times longer than a sound one of its pixels.
constexpr std::uint64_t JPEG_MAX_SCANS = 100;
// The most times a JPEG's scans may visit each block. Each visit costs a
// fair share of a baseline read, so a file of more holds the read well
// beyond twice what a baseline file of its pixels takes; the encoders'
// usual progressions visit each block at most 6 times.
constexpr std::uint64_t JPEG_MAX_PASSES = 8;

// True unless a JPEG's scans exceed JPEG_MAX_SCANS or visit its blocks more
// than JPEG_MAX_PASSES times.
bool jpeg_scans_admitted(const ImageProbe& probe);

// The format by its signature and the dimensions its header announces; empty
// when the signature is none of PNG, TIFF (classic or big), JPEG, BMP,
// PBM/PGM/PPM, PAM, PFM, Sun raster, Radiance HDR, WebP, JPEG 2000 (JP2 or
// a bare codestream) and single-part OpenEXR, or the header is cut short or
// names a zero size, or is one the decoder would read another way (see
// each format in the source). Reads nothing past `bytes`.
std::optional<ImageProbe> probe_image(std::span<const unsigned char> bytes);

// False when decoding would allocate more than a real file of `file_bytes`
// can hold: above MAX_IMAGE_PIXELS, or a large image packed into far fewer
// bytes than any compression reaches, counted in the bytes the float
// reading holds where the header tells them and else in pixels; a tile
// larger than the image counts as the image. False too for a refused
// compression.
bool plausible_image_size(const ImageProbe& probe, std::uint64_t file_bytes);

}  // namespace brennic::sources
