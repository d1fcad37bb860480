#pragma once
// The frame source for a path: a folder, a video or (anything else) a SER file.
#include "sources/frame_source.h"

#include <memory>
#include <string>

namespace brennic::sources {

// Constructor failures pass through unchanged; never returns null.
std::unique_ptr<FrameSource> open_source(const std::string& path);

}  // namespace brennic::sources
