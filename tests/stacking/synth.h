#pragma once
// Synthetic fixtures for the stacking tests: an in-memory frame source and a
// textured solar disc evaluated analytically at any sub-pixel position, so
// that shifted and warped frames are exact, not interpolated.
#include "sources/frame_source.h"

#include <opencv2/core.hpp>

#include <atomic>
#include <functional>
#include <optional>
#include <vector>

namespace brennic::stacking::test {

// Serves the frames it was given, shared (callers must not write). An
// optional hook runs at each get_frame on the reading thread; a failing
// index raises like an unreadable frame.
class MemorySource : public sources::FrameSource {
public:
    explicit MemorySource(std::vector<cv::Mat> frames);

    cv::Mat get_frame(int i) const override;
    cv::Mat get_raw_frame(int i) const override { return get_frame(i); }
    std::string info() const override { return "memoria"; }

    std::vector<cv::Mat> frames;
    std::optional<int> failing;
    std::function<void(int)> on_read;
    mutable std::atomic<int> reads{0};
};

struct Blob {
    double x, y, sigma, amp;
};

// A disc of radius R centred at (cx, cy) with limb darkening, a soft edge and
// a granular texture of Gaussian blobs; background 0.02.
struct DiscModel {
    int W = 256, H = 256;
    double cx = 128, cy = 128, R = 96;
    std::vector<Blob> blobs;

    static DiscModel make(int W, int H, double R, unsigned seed, int n_blobs = 220);

    // Image whose pixel (x, y) shows the model at (x - dx - wx, y - dy - wy);
    // wx, wy: optional smooth warp fields in pixels (empty for none).
    cv::Mat render(double dx = 0, double dy = 0, const cv::Mat& wx = {}, const cv::Mat& wy = {}) const;
};

// Smooth random warp field of amplitude amp pixels (one sinusoid per axis).
cv::Mat warp_field(int W, int H, double amp, double wavelength, cv::RNG& rng);

// The frame blurred by sigma (none when 0) with Gaussian noise of sd noise.
cv::Mat degrade(const cv::Mat& img, double sigma, double noise, cv::RNG& rng);

// Error of img against truth after registering it on truth by its global shift
// and fitting gain and offset, as RMS over the disc's inner part (r < R - margin).
double registered_error(const cv::Mat& truth, const cv::Mat& img, const DiscModel& m,
                        double margin = 14);

// The CV_32F Hanning window of size s.
cv::Mat hann(cv::Size s);

// A small textured image for tests that need only structure.
cv::Mat texture(int W, int H, unsigned seed);

}  // namespace brennic::stacking::test
