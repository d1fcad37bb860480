// Work session files: the ZIP container, "session.json" and the arrays.
#include "fuzz/fuzz_input.h"
#include "sources/session_file.h"

#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        (void)brennic::sources::read_session_file(brennic::fuzz::input_file(data, size, "in.qelvor"));
    } catch (const std::exception&) {
    }
    return 0;
}
