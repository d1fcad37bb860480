#include "batch/batch_engine.h"

#include "core/text.h"
#include "geometry/ephemeris.h"
#include "sources/formats.h"
#include "sources/image_io.h"
#include "sources/open_source.h"

#include <sys/stat.h>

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

struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const fs::path& p)
{
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0)
        return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// Whether the canonical `p` is `dir` or lies beneath it, by device and inode.
bool lies_in(fs::path p, const FileId& dir)
{
    for (;;) {
        if (file_id(p) == dir)
            return true;
        if (!p.has_relative_path())
            return false;
        p = p.parent_path();
    }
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

bool is_run_output(const std::string& path, const std::vector<std::string>& outputs)
{
    if (outputs.empty())
        return false;
    fs::path entry(path);
    if (!entry.has_filename())
        entry = entry.parent_path();  // "frames/" names the folder "frames"
    std::error_code ec;
    const fs::path real = fs::canonical(entry, ec);
    if (ec)
        return false;
    const fs::path parent = entry.has_parent_path() ? entry.parent_path() : fs::path(".");
    const fs::path folder = fs::canonical(parent, ec);
    if (ec)
        return false;
    return std::any_of(outputs.begin(), outputs.end(), [&](const std::string& out) {
        const auto id = file_id(out);
        if (!id)
            return false;
        if (file_id(real) == id)
            return true;
        return lies_in(real, *id) && !lies_in(folder, *id);
    });
}

std::vector<std::string> list_ser_files(const std::string& folder, const std::vector<std::string>& outputs)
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
        if (take && !is_run_output(path, outputs))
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
