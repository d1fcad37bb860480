// Placeholders until the RAW, FITS and EXIF readers land.
#include "core/errors.h"
#include "sources/exif_reader.h"
#include "sources/fits_reader.h"
#include "sources/raw_reader.h"

namespace brennic::sources {

cv::Mat read_raw(const std::string&) { throw UserError("No se puede leer el archivo RAW."); }
cv::Mat read_fits(const std::string&) { throw UserError("No se puede leer el archivo FITS."); }
ExifInfo read_exif(const std::string&) { return {}; }
std::string exif_text(const std::string&) { return {}; }

}  // namespace brennic::sources
