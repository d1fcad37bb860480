#pragma once
// Still images under any path name, the folder listing of image sequences and
// the fitting of frames to one shape. All functions keep no state and run on
// any thread.
#include "sources/frame_shape.h"

#include <opencv2/core.hpp>

#include <optional>
#include <string>
#include <vector>

namespace brennic::sources {

// The file's bytes decoded unchanged (depth, channels, alpha kept, no EXIF
// orientation); empty optional when the bytes are no image. A file that
// cannot be opened or read throws std::system_error.
std::optional<cv::Mat> imread_unicode(const std::string& path);
// The same decoding of bytes already read: only formats whose signature
// probe_image knows, with a plausible size (and a JPEG whose scans
// jpeg_scans_admitted admits), reach the decoder; a PNG's compressed text chunks
// never do.
std::optional<cv::Mat> decode_image_bytes(const std::vector<uchar>& bytes);

// Encodes `img` in the format of the path's extension (".png" when it has
// none) and replaces `path` through a temporary file in the same folder, so
// a failed write leaves an existing file intact. UserError "No se ha podido
// codificar la imagen." when the encoder refuses; std::system_error when
// the file cannot be written.
void imwrite_unicode(const std::string& path, const cv::Mat& img, double jpeg_quality = 98,
                     bool jpeg_small = false);

// The encoder parameters imwrite_unicode uses for `ext` (as written).
std::vector<int> encode_params(const std::string& ext, double jpeg_quality, bool jpeg_small);
// Extension of the last path component, dot included; leading dots of the
// name do not start one. Empty when there is none.
std::string path_extension(const std::string& path);
// What the names made from a source start with: its path without trailing
// "/" and without its extension, except that an existing folder keeps its
// whole name (a dot in "2024.05.01" is no extension). The after-stack
// autosave and the batch's output names both follow it.
std::string source_base(const std::string& path);

// Any still image as float32 H x W or H x W x 3 (B, G, R), contiguous:
// FITS and RAW names go to their readers; integers are divided by their
// type's largest value; floats stay unscaled (NaN -> 0, inf -> largest
// finite); alpha dropped; three equal channels read as grey. Never empty:
// UserError "No se ha podido leer la imagen: <file name>" when undecodable,
// followed for a TIFF of a compression the program does not read by
// ". El TIFF usa una compresión que el programa no lee (<its name>).",
// for a header announcing far more than the file can hold by ". El archivo
// declara una imagen mucho mayor de lo que su tamaño permite.", and for a
// JPEG of more than JPEG_MAX_SCANS scans by ". El JPEG tiene <n> pasadas y
// el programa lee como mucho <JPEG_MAX_SCANS>.", and for one whose scans
// visit its blocks more than JPEG_MAX_PASSES times by ". Las pasadas del
// JPEG recorren la imagen <times, one decimal> veces y el programa lee como
// mucho <JPEG_MAX_PASSES>.".
cv::Mat read_image_float(const std::string& path);

// Image files of `folder` (IMG_SEQ_EXT, not hidden, regular files) joined
// with the folder text, in natural order of their names; possibly empty.
// A folder that cannot be listed (missing, unreadable, not a folder) throws
// the file system's std::system_error.
std::vector<std::string> list_image_files(const std::string& folder);
// Natural order of two file names (keys of text runs lower-cased and digit
// runs by value); false for equal keys.
bool natural_name_less(const std::string& a, const std::string& b);

// `img` as float32 of exactly `shape`: grey repeated into three channels or
// colour to luminance, then cropped or zero-padded about the centre. An
// image that already fits is returned with its pixels shared when it is
// already dense float32.
cv::Mat fit_to_shape(const cv::Mat& img, const FrameShape& shape);

// Modification time of the file in UTC as "%Y-%m-%d %H:%M:%S UTC"; empty
// when the file system cannot give it.
std::string mtime_utc_text(const std::string& path);

}  // namespace brennic::sources
