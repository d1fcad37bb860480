// EXIF blocks of TIFF-based files and of JPEG files (the first two bytes decide).
#include "fuzz/fuzz_input.h"
#include "sources/exif_reader.h"

#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        (void)brennic::sources::exif_text(brennic::fuzz::input_file(data, size, "in.nef"));
    } catch (const std::exception&) {
    }
    return 0;
}
