#pragma once
// The one frame interface of every source (SER, video, image folder, region).
//
// Threading: every field is set by the constructor and fixed afterwards.
// get_frame and get_raw_frame may be called from several threads at once;
// each source guards its own decoder and cache. The calibration is a
// shared_ptr snapshot: set_calib swaps it under a mutex, and a reader keeps
// the calibration it took for the whole frame, so workers never see a
// half-switched source.
#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace brennic::sources {

class Calibration;

// A frame's grey samples as stored, for readers that convert a few rows at a
// time instead of building the whole float frame.
struct StoredGray {
    const std::uint8_t* data = nullptr;  // first sample of row 0
    std::size_t row_bytes = 0;
    int bytes_per_sample = 1;  // 1: v / 255, 2: v / 65535
    bool big_endian = false;

    // Row y, columns x0 .. x0 + n - 1, with the bits get_frame gives them.
    void convert_row(int y, int x0, int n, float* out) const;
};

// A frame's grey rows made a strip at a time, for readers that sweep the
// frame once from the top.
class GrayRows {
public:
    virtual ~GrayRows();
    // Row y, columns x0 .. x0 + n - 1, with the bits get_gray gives them.
    // Cheapest when rows come in order.
    virtual void row(int y, int x0, int n, float* out) = 0;
};

class FrameSource {
public:
    virtual ~FrameSource();

    std::string path;
    int width = 0;
    int height = 0;
    int n_frames = 0;
    bool is_color = false;
    int depth = 8;
    std::string observer, instrument, telescope;
    std::string date_utc;  // "%Y-%m-%d %H:%M:%S UTC" or empty

    // Only SER sources can be Bayer mosaics.
    virtual bool is_bayer() const { return false; }

    // Calibrated, demosaiced frame: float32 H x W or H x W x 3 (B, G, R).
    // Callers never write into the result. Failures are UserError.
    virtual cv::Mat get_frame(int i) const = 0;
    // The frame as recorded: float32 in [0, 1], not calibrated, Bayer mosaic kept.
    virtual cv::Mat get_raw_frame(int i) const = 0;
    // to_gray(get_frame(i)), bit for bit, for readers that only want grey:
    // a source may make it without building the colour frame.
    virtual cv::Mat get_gray(int i) const;
    // get_frame(i) and to_gray of it, bit for bit, made together into frame
    // and gray. A source may write into their memory when they have the size
    // and type wanted: they must share it with nothing else.
    virtual void get_frame_and_gray(int i, cv::Mat& frame, cv::Mat& gray) const;
    // Frame i's grey rows without a frame-size image, where the source can
    // make them so (uncalibrated Bayer SER); empty otherwise. Valid while the
    // source lives. Failures as get_frame.
    virtual std::unique_ptr<GrayRows> gray_rows(int i) const;
    // The stored samples of frame i when get_frame(i) is exactly their
    // conversion (one plane, no mosaic, no calibration); empty otherwise.
    // The view stays valid while the source lives. Failures as get_frame.
    virtual std::optional<StoredGray> stored_gray(int i) const;
    // Multi-line description for the source panel.
    virtual std::string info() const = 0;

    std::shared_ptr<const Calibration> calib() const;
    void set_calib(std::shared_ptr<const Calibration> c);

private:
    mutable std::mutex calib_mutex_;
    std::shared_ptr<const Calibration> calib_;
};

}  // namespace brennic::sources
