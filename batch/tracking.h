#pragma once
// Sun tracking of finished images: keeps the Sun where it was in the first
// image of a run ("first") or centres the disc ("frame"). Measuring works on
// a reduced grey copy; only the final warp touches the full image. Images
// are never modified; a moved image is a new one. No shared state: a
// TrackState belongs to one run and its thread.
#include <opencv2/core.hpp>

#include <array>
#include <optional>
#include <string>
#include <utility>

namespace brennic::batch {

struct TrackModeRow {
    const char* label;
    const char* mode;  // nullptr: no tracking
};

inline constexpr std::array<TrackModeRow, 3> TRACK_MODES = {{
    {"No centrar", nullptr},
    {"Mantener la posición de la primera imagen", "first"},
    {"Centrar el disco en la imagen", "frame"},
}};

// Longest accepted shift, as a fraction of the image's smaller side.
inline constexpr double TRACK_MAX_JUMP = 0.4;

// Made once from the first image of a run; never changed afterwards.
struct TrackReference {
    std::optional<cv::Point2d> center;  // disc centre, full-image pixels
    cv::Mat corr;                       // reduced grey correlation image
};

struct TrackState {
    std::optional<TrackReference> ref;
};

// How far the content must move (pixels of the full image, +x right,
// +y down) and how it was measured: "disco" or "correlación".
struct Offset {
    double tx = 0.0;
    double ty = 0.0;
    std::string method;
};

// Contiguous float32 grey copy (8/16-bit scaled to [0, 1]) reduced so that
// its longer side is at most max_side, and the factor applied.
std::pair<cv::Mat, double> _track_gray(const cv::Mat& img, int max_side = 900);
// Copy of g with its bottom 8 % (where a date stamp may be) set to g's median.
cv::Mat _corr_img(const cv::Mat& g);

TrackReference make_track_ref(const cv::Mat& img);
std::optional<Offset> measure_offset(const cv::Mat& img, const TrackReference* ref, const std::string& mode);
// New image of the same size and type, content moved by (tx, ty), black margin.
cv::Mat translate_image(const cv::Mat& img, double tx, double ty);
// The image (img itself when nothing moved) and the note for the run's log.
std::pair<cv::Mat, std::string> track_image(const cv::Mat& img, const std::string& mode, TrackState& track);

}  // namespace brennic::batch
