// Camera RAW files through the child process that develops them: whatever
// LibRaw does with the bytes, the caller gets an image or a refusal.
#include "sources/raw_reader.h"

#include <chrono>
#include <exception>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<char> bytes(data, data + size);
    try {
        (void)brennic::sources::develop_raw_bytes(bytes, "in.dng", std::chrono::seconds(20));
    } catch (const std::exception&) {
    }
    return 0;
}
