// NPY arrays: the header peek and the whole decode.
#include "sources/npy.h"

#include <cstddef>
#include <cstdint>
#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const unsigned char> bytes(data, size);
    try {
        (void)brennic::sources::npy_peek(bytes);
    } catch (const std::exception&) {
    }
    try {
        (void)brennic::sources::npy_decode(bytes);
    } catch (const std::exception&) {
    }
    return 0;
}
