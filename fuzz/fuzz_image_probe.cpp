// The signature and size check that decides which bytes reach the decoders.
#include "sources/image_probe.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const unsigned char> bytes(data, size);
    if (const auto probe = brennic::sources::probe_image(bytes))
        (void)brennic::sources::plausible_image_size(*probe, size);
    return 0;
}
