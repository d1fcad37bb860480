#include "app/cli.h"

#include "core/text.h"
#include "sources/formats.h"

#include <filesystem>

namespace brennic::app {

CliOpen classify_cli_path(const std::string& path)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    if (path.empty())
        return CliOpen::Nothing;
    const fs::path p(path);
    if (fs::is_directory(p, ec))
        return CliOpen::Folder;
    if (!fs::is_regular_file(p, ec))
        return CliOpen::Nothing;
    if (ends_with_ci(path, sources::SESSION_EXT))
        return CliOpen::WorkSession;
    if (sources::is_recording_name(path))
        return CliOpen::Recording;
    return CliOpen::Image;
}

}  // namespace brennic::app
