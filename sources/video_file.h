#pragma once
// AVI, MP4, MOV and MKV recordings through cv::VideoCapture.
//
// Threading: the capture is one stateful decoder, so every fetch (cache
// lookup, seek, decode, conversion, cache update) runs under `lock_`; frames
// are decoded one at a time whichever thread asks. The calibration is
// applied after the lock is released, on the calling thread. Reading frames
// in increasing order needs no seek: `next_` is the index the decoder
// delivers on its next read, and -1 after a failed read (position unknown).
#include "sources/formats.h"
#include "sources/frame_source.h"

#include <opencv2/videoio.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace brennic::sources {

class VideoFile final : public FrameSource {
public:
    static constexpr int CACHE = VIDEO_CACHE;

    // UserError "No se ha podido abrir el vídeo (formato o códec no
    // soportado).", "El vídeo no contiene ningún fotograma legible." or
    // "No se ha podido contar los fotogramas del vídeo.".
    explicit VideoFile(const std::string& path);

    double fps = 0.0;
    std::string codec;  // four-character code, empty when unknown

    cv::Mat get_frame(int i) const override;
    cv::Mat get_raw_frame(int i) const override;
    std::string info() const override;

    // Decoder bookkeeping, for tests.
    int _next() const;
    int seeks() const;

private:
    // Settles n_frames from the container's count `n` (constructor only).
    int _check_count(int n);
    cv::Mat _get_frame(int i) const;
    cv::Mat _convert(const cv::Mat& frame) const;
    bool read_frame(cv::Mat& out) const;
    void seek(int i) const;

    mutable std::mutex lock_;
    mutable cv::VideoCapture cap_;
    mutable int next_ = 1;
    mutable int seeks_ = 0;
    mutable std::map<int, cv::Mat> cache_;  // converted frames, never handed out
    mutable std::deque<int> order_;
};

}  // namespace brennic::sources
