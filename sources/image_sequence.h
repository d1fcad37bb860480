#pragma once
// A folder or a list of still images served as a video.
//
// Threading: files are decoded, fitted and calibrated outside the lock;
// `lock_` guards only the FIFO cache bookkeeping (`cache_`, `order_`). Cached
// frames are fitted, uncalibrated and never written after they are stored;
// callers always receive new arrays. Two threads missing the same index both
// decode it and the later store wins with an equal frame.
#include "sources/formats.h"
#include "sources/frame_source.h"

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brennic::sources {

class ImageSequence final : public FrameSource {
public:
    static constexpr int CACHE = IMAGE_SEQUENCE_CACHE;

    // Without `files` the image files of `folder` are listed in natural
    // order; with them, that list is used as given. UserError "No hay
    // imágenes (PNG, TIFF, JPEG, BMP o FITS) en esa carpeta." for an empty
    // list; the first image's read failure passes unchanged.
    explicit ImageSequence(std::optional<std::string> folder,
                           std::optional<std::vector<std::string>> files = std::nullopt);

    std::vector<std::string> files;  // lexically normalised, one per frame
    std::string folder;
    bool is_raw = false;
    std::string exif;

    cv::Mat get_frame(int i) const override;
    cv::Mat get_raw_frame(int i) const override;
    std::string info() const override;

    cv::Mat _fit(const cv::Mat& img) const;

private:
    cv::Mat cached(int i) const;  // shared, read-only
    cv::Mat frame_with(int i, const Calibration* cal) const;

    mutable std::mutex lock_;
    mutable std::map<int, cv::Mat> cache_;
    mutable std::deque<int> order_;
};

// Lexical normalisation of a path: "a//b/./c/../d/" gives "a/b/d"; "" gives ".".
std::string normalise_path(const std::string& p);

}  // namespace brennic::sources
