/*
 * Tests the path in order, so a folder named like a video still opens as an image sequence; an
 * unreadable path counts as no folder and falls through.
 */
#include "sources/open_source.h"

#include "sources/formats.h"
#include "sources/image_sequence.h"
#include "sources/ser_file.h"
#include "sources/video_file.h"

#include <filesystem>

namespace brennic::sources {

std::unique_ptr<FrameSource> open_source(const std::string& path)
{
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        return std::make_unique<ImageSequence>(path);
    if (has_ext(path, VIDEO_EXT))
        return std::make_unique<VideoFile>(path);
    return std::make_unique<SerFile>(path);
}

}  // namespace brennic::sources
