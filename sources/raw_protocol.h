#pragma once
// What the RAW helper program and the reader that starts it agree on: the
// helper reads the file's bytes on standard input and writes one header,
// then either the developed samples or, when LibRaw refused, its error text.
#include "sources/formats.h"

#include <cstddef>
#include <cstdint>

namespace brennic::sources::raw_protocol {

struct Header {
    std::int32_t rc = 0;  // LibRaw's result code, 0 on success
    std::int32_t height = 0, width = 0, colors = 0;
};
static_assert(sizeof(Header) == 16);

// Larger files than this are no camera RAW; refused before reading them whole.
inline constexpr std::uint64_t MAX_INPUT_BYTES = std::uint64_t{2} << 30;
// LibRaw's error texts are one short line.
inline constexpr std::size_t MAX_ERROR_TEXT = 256;
inline constexpr std::size_t MAX_OUTPUT = sizeof(Header) + MAX_IMAGE_PIXELS * 3 * 2;

// The argument with which the helper only starts and exits 0: the dynamic
// loader has then found LibRaw.
inline constexpr const char* CHECK_ARG = "--check";

}  // namespace brennic::sources::raw_protocol
