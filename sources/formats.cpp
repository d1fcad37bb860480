/*
 * Builds the joined extension list and the file-dialog filter from the header's tables, and
 * answers lookups on file names and colour IDs.
 */
#include "sources/formats.h"

#include "core/text.h"

#include <algorithm>

namespace brennic::sources {

namespace {

std::vector<std::string> build_seq_ext()
{
    std::vector<std::string> v = STILL_EXT;
    v.insert(v.end(), RAW_EXT.begin(), RAW_EXT.end());
    return v;
}

// The RAW patterns come from RAW_EXT, but the still ones are written out, so a new STILL_EXT entry
// must be added here too.
std::string build_filter()
{
    std::string raw;
    for (const auto& e : RAW_EXT) {
        if (!raw.empty())
            raw += ' ';
        raw += "*" + e;
    }
    return "Imágenes (*.png *.tif *.tiff *.jpg *.jpeg *.bmp *.fit *.fits *.fts " + raw +
           ");;RAW de cámara (" + raw + ");;Todos (*.*)";
}

}  // namespace

const std::vector<std::string> IMG_SEQ_EXT = build_seq_ext();
const std::string IMG_FILTER = build_filter();

bool has_ext(std::string_view name, const std::vector<std::string>& exts)
{
    // Just the name is lowered, so an upper-case entry in `exts` would never match.
    const std::string low = to_lower_ascii(name);
    return std::any_of(exts.begin(), exts.end(), [&](const std::string& e) {
        return low.size() >= e.size() && low.compare(low.size() - e.size(), e.size(), e) == 0;
    });
}

bool is_recording_name(std::string_view name)
{
    return ends_with_ci(name, ".ser") || has_ext(name, VIDEO_EXT);
}

std::string color_name(int color_id)
{
    for (const auto& [id, text] : COLOR_NAMES)
        if (id == color_id)
            return text;
    return {};
}

}  // namespace brennic::sources
