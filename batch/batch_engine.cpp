#include "batch/batch_engine.h"

#include "core/text.h"
#include "geometry/ephemeris.h"
#include "sources/formats.h"
#include "sources/image_io.h"
#include "sources/open_source.h"

#include <algorithm>
#include <filesystem>
#include <optional>

namespace brennic::batch {

namespace fs = std::filesystem;

namespace {

// Image files of a sub-folder, counted for the listing; a folder that
// cannot be listed is an error, as in list_image_files.
int count_images(const fs::path& dir)
{
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name[0] == '.')
            continue;
        const std::string lower = to_lower_ascii(name);
        const bool image = std::any_of(sources::IMG_SEQ_EXT.begin(), sources::IMG_SEQ_EXT.end(),
                                       [&](const std::string& ext) { return lower.ends_with(ext); });
        std::error_code ec;
        if (image && fs::is_regular_file(e.path(), ec) && ++n >= 2)
            return n;
    }
    return n;
}

std::optional<geometry::Instant> observation_time(const std::string& path)
{
    try {
        const auto src = sources::open_source(path);
        return geometry::ser_datetime(*src);
    } catch (...) {
        return std::nullopt;  // listed without a time; the run reports it
    }
}

}  // namespace

bool is_batch_input_name(const std::string& name)
{
    const std::string lower = to_lower_ascii(name);
    if (lower.ends_with(".ser"))
        return true;
    return std::any_of(sources::VIDEO_EXT.begin(), sources::VIDEO_EXT.end(),
                       [&](const std::string& ext) { return lower.ends_with(ext); });
}

std::vector<std::string> list_ser_files(const std::string& folder)
{
    struct Entry {
        std::optional<geometry::Instant> time;
        sources::NaturalKey key;
        std::string path;
    };
    std::vector<Entry> entries;
    const bool has_sep = !folder.empty() && folder.back() == '/';
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        const std::string path = folder + (has_sep ? "" : "/") + name;
        bool take = is_batch_input_name(name);
        if (!take && !name.empty() && name[0] != '.') {
            std::error_code ec;
            if (fs::is_directory(path, ec))
                take = count_images(path) >= 2;
        }
        if (take)
            entries.push_back({observation_time(path), sources::natural_key(name), path});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.time != b.time) {
            if (!a.time || !b.time)
                return a.time.has_value();  // no time counts as latest
            return *a.time < *b.time;
        }
        return sources::key_less(a.key, b.key);
    });
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (auto& e : entries)
        out.push_back(std::move(e.path));
    return out;
}

}  // namespace brennic::batch
