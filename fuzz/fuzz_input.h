#pragma once
// Helpers shared by the fuzz targets: readers that take a path get the input
// as a file of their own, and expected refusals are not findings.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace brennic::fuzz {

// The input written to one file per process and per name, rewritten for
// every input; `name` carries the extension a reader may look at.
inline std::string input_file(const std::uint8_t* data, std::size_t size, const std::string& name)
{
    const char* tmp = std::getenv("TMPDIR");
    const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/brennic-fuzz-" + std::to_string(::getpid())
        + "-" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path;
}

}  // namespace brennic::fuzz
