#pragma once
// The NPY array file format: versions 1.0 to 3.0 read, 1.0 written. The
// header is parsed strictly as a literal, never evaluated; arrays of objects
// and unsupported element types are refused.
#include <opencv2/core.hpp>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace brennic::sources {

// Damaged or unsupported NPY data; what() is a technical description.
class NpyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A new array independent of `bytes`, in native byte order and row-major
// element order. Shape (H, W) gives an H x W Mat, (H, W, C) an H x W Mat of
// C channels (C <= CV_CN_MAX), 0-d and 1-d arrays a 1 x N Mat, more
// dimensions an N-d Mat whose last dimension is the channels when it is 2 to
// CV_CN_MAX (so npy_shape gives the same shape back). Element types:
// b1, u1, i1, u2, i2, i4, f2, f4, f8. The element count (checked in 64-bit
// arithmetic) times the element size must equal the data length.
cv::Mat npy_decode(std::span<const unsigned char> bytes);

// What the header announces, read from the first bytes of a file (at least
// the whole header) without touching the data: the shape, the element size,
// where the data start and how many bytes they must take.
struct NpyInfo {
    std::vector<std::int64_t> shape;
    int element_size = 0;
    std::uint64_t header_size = 0;
    std::uint64_t data_size = 0;
};
NpyInfo npy_peek(std::span<const unsigned char> head);

// The shape NPY gives a Mat: its sizes, then its channels when more than one.
std::vector<std::int64_t> npy_shape(const cv::Mat& m);

// Version 1.0 header for little-endian float32 row-major data of `shape`,
// magic included, padded with blanks to a multiple of 64 bytes.
std::string npy_header_f4(const std::vector<std::int64_t>& shape);

// The whole file for `m` converted to float32 (values unchanged).
std::string npy_encode_f4(const cv::Mat& m);

}  // namespace brennic::sources
