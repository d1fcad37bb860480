#pragma once
// What the path named on the command line opens as.
#include <string>

namespace brennic::app {

enum class CliOpen { Nothing, Folder, WorkSession, Recording, Image };

// A folder as an image sequence; an existing file by the end of its name in
// any case; a path that names nothing opens nothing.
CliOpen classify_cli_path(const std::string& path);

}  // namespace brennic::app
