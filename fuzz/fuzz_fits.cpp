// FITS primary images of every BITPIX, scaled or not.
#include "fuzz/fuzz_input.h"
#include "sources/fits_reader.h"

#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        (void)brennic::sources::read_fits(brennic::fuzz::input_file(data, size, "in.fits"));
    } catch (const std::exception&) {
    }
    return 0;
}
