#pragma once
// Shooting data of photographs: exposure, f-number, ISO and date taken, read
// from the TIFF layout of RAW and TIFF files and from the Exif block of JPEGs.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace brennic::sources {

// A value keeps the kind of the entry it came from: whole for SHORT and LONG,
// real for RATIONAL and SRATIONAL, text for ASCII.
using ExifValue = std::variant<std::int64_t, double, std::string>;

// Keys of EXIF_TAGS; each present only with a non-zero number or a
// non-empty text.
struct ExifInfo {
    std::optional<ExifValue> exposure;
    std::optional<ExifValue> fnumber;
    std::optional<ExifValue> iso;
    std::optional<ExifValue> datetime;

    bool empty() const { return !exposure && !fnumber && !iso && !datetime; }
};

// Reads at most the first 4 MiB of the file, never throws: a missing,
// unreadable or damaged file gives an empty result.
ExifInfo read_exif(const std::string& path);

// Up to four parts (exposure, f-number, ISO, date) joined by "  ·  ";
// empty when there is nothing to show.
std::string exif_text(const std::string& path);
std::string exif_text(const ExifInfo& info);

}  // namespace brennic::sources
