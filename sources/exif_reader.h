#pragma once
// EXIF blocks of JPEG, TIFF and RAW files: exposure, f-number, ISO, date.
#include <optional>
#include <string>

namespace brennic::sources {

struct ExifInfo {
    std::optional<double> exposure;
    std::optional<double> fnumber;
    std::optional<double> iso;
    std::optional<std::string> datetime;
};

// Empty when the file cannot be read or holds no such tags; never throws.
ExifInfo read_exif(const std::string& path);
// Up to four parts joined by "  ·  "; empty when there is nothing to show.
std::string exif_text(const std::string& path);

}  // namespace brennic::sources
