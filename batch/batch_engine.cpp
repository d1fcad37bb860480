#include "batch/batch_engine.h"

#include "core/text.h"
#include "geometry/ephemeris.h"
#include "sources/formats.h"
#include "sources/image_io.h"
#include "sources/open_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>

namespace brennic::batch {

namespace fs = std::filesystem;

namespace {

// An image file of a folder of frames, as list_image_files takes them.
bool is_frame_entry(const fs::directory_entry& e)
{
    const std::string name = e.path().filename().string();
    if (name.empty() || name[0] == '.')
        return false;
    const std::string lower = to_lower_ascii(name);
    const bool image = std::any_of(sources::IMG_SEQ_EXT.begin(), sources::IMG_SEQ_EXT.end(),
                                   [&](const std::string& ext) { return lower.ends_with(ext); });
    std::error_code ec;
    return image && fs::is_regular_file(e.path(), ec);
}

// Image files of a sub-folder, counted for the listing; a folder that
// cannot be listed is an error, as in list_image_files.
int count_images(const fs::path& dir)
{
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (is_frame_entry(e) && ++n >= 2)
            return n;
    return n;
}

// What follows "NNNN_" (four digits or more) in the name of each image of
// `dir` so named; other images (a camera's frames, the user's own) give
// nothing. Empty when the folder cannot be read.
std::vector<std::string> numbered_rests(const fs::path& dir)
{
    std::vector<std::string> rests;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // Every name of a camera's thousands of frames is read: no copies.
        const std::string_view full = it->path().native();
        const std::string_view name = full.substr(full.rfind('/') + 1);
        const auto digits = name.find_first_not_of("0123456789");
        if (digits == std::string_view::npos || digits < 4 || name[digits] != '_' || !is_frame_entry(*it))
            continue;
        rests.emplace_back(name.substr(digits + 1));
    }
    if (ec)
        return {};
    return rests;
}

// The stems of the inputs of a folder, each with how many inputs bear it.
using StemCounts = std::map<std::string, int>;

// Whether one of the rests is what a run writes after the number for a
// recording of `stems` (the entry `own`, which asks, is no recording of its
// own): its image in one of the formats, or its raw stack. One such image
// marks a run's writing; the others, and recordings gone since, do not
// take it away.
bool names_a_recording(const std::vector<std::string>& rests, const StemCounts& stems, const std::string& own)
{
    const auto beside = [&](const std::string& stem) {
        const auto it = stems.find(stem);
        return it != stems.end() && it->second > (stem == own ? 1 : 0);
    };
    return std::any_of(rests.begin(), rests.end(), [&](const std::string& rest) {
        const auto written = [&](const std::string& end) {
            return rest.ends_with(end) && beside(rest.substr(0, rest.size() - end.size()));
        };
        return written("_raw.tif") || std::any_of(BATCH_FORMATS.begin(), BATCH_FORMATS.end(),
                                                  [&](const BatchFormatRow& r) { return written(r.ext); });
    });
}

struct Candidate {
    std::string path;
    bool frames;  // a sub-folder of images, not a file taken by its name
};

// SER files, videos and sub-folders of at least two images of `folder`, as
// listed, with nothing left out yet.
std::vector<Candidate> candidates(const std::string& folder)
{
    std::vector<Candidate> found;
    const bool has_sep = !folder.empty() && folder.back() == '/';
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        const std::string path = folder + (has_sep ? "" : "/") + name;
        if (is_batch_input_name(name)) {
            found.push_back({path, false});
        } else if (!name.empty() && name[0] != '.') {
            std::error_code ec;
            if (fs::is_directory(path, ec) && count_images(path) >= 2)
                found.push_back({path, true});
        }
    }
    return found;
}

StemCounts stems_of(const std::vector<Candidate>& found)
{
    StemCounts stems;
    for (const auto& c : found)
        ++stems[input_stem(c.path)];
    return stems;
}

// The entry a path names ("frames/" names the folder "frames") and the
// folder it lies in.
fs::path entry_of(const std::string& path)
{
    fs::path entry(path);
    return entry.has_filename() ? entry : entry.parent_path();
}

fs::path folder_of(const fs::path& entry)
{
    return entry.has_parent_path() ? entry.parent_path() : fs::path(".");
}

// Whether `dir` holds an image a run wrote for a recording of `folder`
// other than the entry of stem `own`.
bool holds_run_image(const fs::path& dir, const fs::path& folder, const std::string& own)
{
    // A camera's frames fail on their names, before the folder is read.
    const auto rests = numbered_rests(dir);
    if (rests.empty())
        return false;
    try {
        return names_a_recording(rests, stems_of(candidates(folder.string())), own);
    } catch (const fs::filesystem_error&) {
        return false;  // nothing there can be told
    }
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
    const fs::path entry = entry_of(path);
    std::error_code ec;
    const fs::path real = fs::canonical(entry, ec);
    if (ec)
        return false;
    const fs::path folder = fs::canonical(folder_of(entry), ec);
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

bool is_earlier_output(const std::string& path)
{
    std::error_code ec;
    // Without an image named for a recording beside it, it stays an input.
    return fs::is_directory(path, ec) && holds_run_image(path, folder_of(entry_of(path)), input_stem(path));
}

bool is_earlier_timelapse(const std::string& path, const std::string& tl_name)
{
    const fs::path video(path);
    std::error_code ec;
    if (tl_name.empty() || video.filename() != tl_name || !fs::is_regular_file(video, ec))
        return false;
    // Without an image beside it named for another recording, it stays one.
    const fs::path folder = folder_of(video);
    return holds_run_image(folder, folder, input_stem(path));
}

std::vector<std::string> list_ser_files(const std::string& folder, const std::vector<std::string>& outputs)
{
    struct Entry {
        std::optional<geometry::Instant> time;
        sources::NaturalKey key;
        std::string path;
    };
    const auto found = candidates(folder);
    const StemCounts stems = stems_of(found);
    std::vector<Entry> entries;
    for (const auto& c : found) {
        if (c.frames && names_a_recording(numbered_rests(c.path), stems, input_stem(c.path)))
            continue;
        if (!is_run_output(c.path, outputs))
            entries.push_back({observation_time(c.path), sources::natural_key(fs::path(c.path).filename().string()),
                               c.path});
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
