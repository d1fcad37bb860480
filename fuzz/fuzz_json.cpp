// The JSON reader of the program's own files, and writing back what it read.
#include "core/json.h"

#include <cstddef>
#include <cstdint>
#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        const brennic::Json j = brennic::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
        (void)brennic::dump_json(j, 1);
    } catch (const std::exception&) {
    }
    return 0;
}
