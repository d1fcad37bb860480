/*
 * Serves still images as numbered video frames. The constructor settles the path list, reads the
 * first image and takes from it the size, colour and display details that stand for the whole
 * sequence. Frame requests go through `cached`, which on a miss reads the file, fits it to the
 * first image's shape and keeps it in a small FIFO; `frame_with` then gives out a calibrated
 * result or a copy. `info` formats what the constructor stored and opens no file.
 */
#include "sources/image_sequence.h"

#include "core/errors.h"
#include "core/text.h"
#include "sources/calibration.h"
#include "sources/exif_reader.h"
#include "sources/image_io.h"

#include <algorithm>
#include <filesystem>
#include <set>

namespace brennic::sources {

namespace fs = std::filesystem;

namespace {

const char* const NO_IMAGES = "No hay imágenes (PNG, TIFF, JPEG, BMP o FITS) en esa carpeta.";

std::string directory_of(const std::string& p)
{
    // A bare file name gives an empty string, which normalise_path later turns into "."; "/a.png"
    // gives "/" rather than an empty folder.
    const auto slash = p.find_last_of('/');
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? "/" : p.substr(0, slash);
}

}  // namespace

std::string normalise_path(const std::string& p)
{
    if (p.empty())
        return ".";
    // lexically_normal leaves a closing slash on "a/b/", so the loop strips it; the size test
    // keeps the root "/" whole.
    std::string s = fs::path(p).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s.empty() ? "." : s;
}

ImageSequence::ImageSequence(std::optional<std::string> folder_, std::optional<std::vector<std::string>> files_)
{
    // A given list wins over the folder's contents; the folder then serves just as the name shown.
    std::vector<std::string> list = files_ ? *files_ : list_image_files(folder_.value_or(""));
    for (auto& f : list)
        f = normalise_path(f);
    if (list.empty())
        throw UserError(NO_IMAGES);
    files = std::move(list);
    folder = normalise_path(folder_ ? *folder_ : directory_of(files.front()));
    path = folder;

    const std::string& first_path = files.front();
    cv::Mat first = read_image_float(first_path);
    height = first.rows;
    width = first.cols;
    is_color = first.channels() == 3;
    // Clamped before the cast, so a list longer than an int can count cannot turn negative.
    n_frames = static_cast<int>(std::min<std::size_t>(files.size(), 2147483647));

    const std::string ext = to_lower_ascii(path_extension(first_path));
    if (has_ext(ext, FITS_EXT) || has_ext(ext, RAW_EXT)) {
        depth = 16;
    } else {
        // The float image hides the stored sample type, so the file is opened again. 16 stands
        // unless that probe finds 8-bit or floating-point samples.
        depth = 16;
        try {
            if (const auto raw = imread_unicode(first_path)) {
                if (raw->depth() == CV_8U)
                    depth = 8;
                else if (raw->depth() == CV_32F || raw->depth() == CV_64F || raw->depth() == CV_16F)
                    depth = 32;
            }
        } catch (const std::exception&) {
            // Only for display: an unreadable probe keeps 16.
        }
    }
    is_raw = !ext.empty() && has_ext(ext, RAW_EXT);
    if (is_raw || ext == ".jpg" || ext == ".jpeg" || ext == ".tif" || ext == ".tiff")
        exif = exif_text(first_path);
    date_utc = mtime_utc_text(first_path);

    // Frame 0 is seeded here, made contiguous like those `cached` stores. It must enter `order_`
    // too, or eviction would never reach it.
    if (!first.isContinuous())
        first = first.clone();
    cache_[0] = first;
    order_.assign({0});
}

cv::Mat ImageSequence::_fit(const cv::Mat& img) const
{
    return fit_to_shape(img, {height, width, is_color ? 3 : 1});
}

cv::Mat ImageSequence::cached(int i) const
{
    if (i < 0 || i >= n_frames)
        throw UserError("La imagen " + std::to_string(i + 1) + " no existe: la secuencia tiene " +
                        std::to_string(n_frames) + " imágenes.");
    {
        // The lock ends with this block, so a slow read on a miss does not hold up other threads.
        std::lock_guard lock(lock_);
        const auto it = cache_.find(i);
        if (it != cache_.end())
            return it->second;
    }
    cv::Mat f = _fit(read_image_float(files[static_cast<std::size_t>(i)]));
    if (f.depth() != CV_32F || !f.isContinuous()) {
        cv::Mat g;
        f.convertTo(g, CV_32F);
        f = g;
    }
    std::lock_guard lock(lock_);
    cache_[i] = f;
    order_.push_back(i);
    while (static_cast<int>(order_.size()) > CACHE) {
        cache_.erase(order_.front());  // may already be gone after a double store
        order_.pop_front();
    }
    return f;
}

cv::Mat ImageSequence::frame_with(int i, const Calibration* cal) const
{
    // This matrix shares its pixels with the cache, hence the clone below: a caller writing into
    // the bare one would alter later reads.
    const cv::Mat f = cached(i);
    return cal ? cal->apply(f) : f.clone();
}

cv::Mat ImageSequence::get_frame(int i) const
{
    // The local holds the calibration until frame_with has finished with it.
    const auto cal = calib();
    return frame_with(i, cal.get());
}

cv::Mat ImageSequence::get_raw_frame(int i) const { return frame_with(i, nullptr); }

std::string ImageSequence::info() const
{
    const std::string sep = "  ·  ";
    // The set sorts and merges: a.png, b.jpg and c.JPG give "JPG, PNG".
    std::set<std::string> kinds;
    for (const auto& f : files) {
        std::string e = path_extension(f);
        if (!e.empty())
            e.erase(0, 1);
        std::transform(e.begin(), e.end(), e.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
        kinds.insert(e);
    }
    std::string joined;
    for (const auto& k : kinds) {
        if (!joined.empty())
            joined += ", ";
        joined += k;
    }
    std::string s = std::to_string(width) + "×" + std::to_string(height) + sep +
                    (is_raw ? std::string("RAW revelado lineal, 16 bits") : std::to_string(depth) + " bits") +
                    sep + (is_color ? "Color" : "Mono") + sep + std::to_string(n_frames) + " imágenes (" + joined +
                    ")";
    if (!exif.empty())
        s += "\nEXIF (primera): " + exif;
    if (!date_utc.empty())
        s += "\nPrimera imagen: " + date_utc;
    return s;
}

}  // namespace brennic::sources
