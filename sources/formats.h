#pragma once
// Constant tables shared by the frame sources and every file-opening action.
// Extensions are lower case with their dot; callers compare them with the
// lower-cased end of a file name (has_ext), so case never matters.
#include <opencv2/imgproc.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brennic::sources {

// SER colour IDs the program accepts, in table order.
inline const std::vector<std::pair<int, std::string>> COLOR_NAMES = {
    {0, "Mono"},         {8, "Bayer RGGB"}, {9, "Bayer GRBG"}, {10, "Bayer GBRG"},
    {11, "Bayer BGGR"}, {100, "RGB"},       {101, "BGR"},
};

// OpenCV names its Bayer codes after the second row's second and third
// pixels, not the top-left cell: RGGB (ID 8) is COLOR_BayerBG2BGR.
inline const std::map<int, int> BAYER_CODES = {
    {8, cv::COLOR_BayerBG2BGR},
    {9, cv::COLOR_BayerGB2BGR},
    {10, cv::COLOR_BayerGR2BGR},
    {11, cv::COLOR_BayerRG2BGR},
};

inline const std::vector<std::string> RAW_EXT = {
    ".nef", ".nrw", ".cr2", ".cr3", ".crw", ".arw", ".srf", ".sr2", ".dng", ".orf", ".raf",
    ".rw2", ".pef", ".srw", ".x3f", ".3fr", ".erf", ".kdc", ".mrw", ".rwl", ".iiq",
};
inline const std::vector<std::string> STILL_EXT = {
    ".png", ".tif", ".tiff", ".jpg", ".jpeg", ".bmp", ".fit", ".fits", ".fts",
};
extern const std::vector<std::string> IMG_SEQ_EXT;  // STILL_EXT then RAW_EXT
inline const std::vector<std::string> FITS_EXT = {".fit", ".fits", ".fts"};
inline const std::vector<std::string> VIDEO_EXT = {".avi", ".mp4", ".mov", ".mkv"};
extern const std::string IMG_FILTER;

// EXIF tag number to the key the EXIF reader reports it under.
inline const std::map<int, std::string> EXIF_TAGS = {
    {33434, "exposure"}, {33437, "fnumber"}, {34855, "iso"}, {36867, "datetime"},
};

inline const std::string SESSION_EXT = ".qelvor";
inline const std::string SESSION_FORMAT = "SERTarvoline-session";
inline const std::string SESSION_FILTER = "Sesión de SER Tarvoline (*.qelvor);;Todos (*.*)";

inline const std::array<std::string, 3> CAL_KINDS = {"dark", "flat", "flatdark"};
inline const std::map<std::string, std::string> CAL_NAMES = {
    {"dark", "Dark"}, {"flat", "Flat"}, {"flatdark", "Flat-dark"},
};
inline constexpr int CAL_MAX_FRAMES = 200;

// Largest image any reader decodes or develops; a header announcing more is
// refused before anything is allocated.
inline constexpr std::uint64_t MAX_IMAGE_PIXELS = 1000000000;

inline constexpr int SER_HEADER_SIZE = 178;
inline constexpr int IMAGE_SEQUENCE_CACHE = 6;
inline constexpr int VIDEO_CACHE = 8;

// True when the lower-cased name ends with one of the extensions.
bool has_ext(std::string_view name, const std::vector<std::string>& exts);
bool is_recording_name(std::string_view name);  // ".ser" or a VIDEO_EXT
std::string color_name(int color_id);           // empty when not accepted

}  // namespace brennic::sources
