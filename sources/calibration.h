#pragma once
// Dark and flat correction of raw frames: clip((frame - dark) x gain, 0, 1).
//
// Threading: a Calibration is immutable after construction except for its
// per-shape cache of prepared (dark, gain) pairs. Any number of threads may
// call apply at once; each cache lookup and store takes the mutex for that
// single map operation only, the preparation itself runs unlocked. Two
// threads meeting a new shape together may both prepare it; the later store
// wins with equal content, and a pair already handed out stays valid because
// it is held by shared_ptr. The masters are shared with their creator and
// never written.
#include "sources/frame_shape.h"

#include <opencv2/core.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace brennic::sources {

class FrameSource;

class Calibration {
public:
    // Masters are float32 H x W or H x W x 3; an empty Mat means none.
    explicit Calibration(cv::Mat dark = {}, cv::Mat flat = {}, cv::Mat flatdark = {},
                         bool bayer = false);
    Calibration(const Calibration&) = delete;
    Calibration& operator=(const Calibration&) = delete;

    const cv::Mat dark;
    const cv::Mat flat;
    const cv::Mat flatdark;
    const bool bayer;

    // Adapted dark (or empty) and gain map in [0.2, 5] (or empty). Read-only.
    struct Prepared {
        cv::Mat dark;
        cv::Mat gain;
    };

    // A dark or a flat is set; a flat-dark alone corrects nothing.
    bool active() const;

    // The master brought to `shape`: itself, its grey repeated into three
    // channels, or its luminance. Empty stays empty. SizeError when the
    // height or width differ ("tamaño 1280×960 en lugar de 640×480").
    static cv::Mat _adapt(const cv::Mat& a, const FrameShape& shape);

    // Empty when every master fits frames of `shape`, else the sentence
    // naming the first one that does not.
    std::string check(const FrameShape& shape) const;

    // New float32 image of f's shape in [0, 1]; f is not changed.
    // SizeError (bare size text) when a used master does not fit.
    cv::Mat apply(const cv::Mat& f) const;

    // "dark + flat", "flat-dark", ... or "nada".
    std::string describe() const;

    // The pair apply uses for frames of `shape`, prepared once per shape.
    std::shared_ptr<const Prepared> _prepared(const FrameShape& shape) const;

private:
    std::shared_ptr<const Prepared> prepare(const FrameShape& shape) const;

    mutable std::mutex cache_mutex_;
    mutable std::map<FrameShape, std::shared_ptr<const Prepared>> cache_;
};

// The shape calibration applies to: the mosaic (H, W) for a Bayer source,
// else (H, W, 3) for colour and (H, W) for grey.
FrameShape source_raw_shape(const FrameSource& src);

}  // namespace brennic::sources
