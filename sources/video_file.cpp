/*
 * Decodes a recording frame by frame into float images scaled by the sample's full range. The
 * constructor reads the first frame, settles whether the recording is colour and how many frames
 * it has, and puts that frame in the cache. After that, each request goes through _get_frame,
 * which answers from the cache or moves the decoder, reads, converts and stores. cap_, next_,
 * cache_ and order_ change together under one mutex, so the index the decoder delivers next stays
 * known.
 */
#include "sources/video_file.h"

#include "core/errors.h"
#include "core/text.h"
#include "sources/calibration.h"
#include "sources/image_io.h"

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace brennic::sources {

namespace {

// A frame without exactly three channels gives false, so the constructor takes a four-channel
// first frame as colour.
bool channels_identical(const cv::Mat& m)
{
    if (m.channels() != 3)
        return false;
    std::vector<cv::Mat> ch;
    cv::split(m, ch);
    return cv::countNonZero(ch[0] != ch[1]) == 0 && cv::countNonZero(ch[1] != ch[2]) == 0;
}

// Takes the code's bytes lowest first: 0x34363248 gives 48 32 36 34, "H264". A byte from 0x80 up
// becomes two UTF-8 bytes (0xE9 gives C3 A9), so the result is valid UTF-8 whatever the container
// holds.
std::string fourcc_text(int code)
{
    if (code == 0)
        return {};
    std::string raw;
    for (int shift = 0; shift < 32; shift += 8) {
        const unsigned char c = static_cast<unsigned char>((static_cast<unsigned>(code) >> shift) & 255u);
        if (c < 0x80) {
            raw += static_cast<char>(c);
        } else {
            raw += static_cast<char>(0xC0 | (c >> 6));
            raw += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    // The explicit length 2 keeps the NUL in the set; as a plain literal the string would end
    // before it. Padding goes from both ends, while inner bytes stay.
    const auto first = raw.find_first_not_of(std::string("\0 ", 2));
    if (first == std::string::npos)
        return {};
    const auto last = raw.find_last_not_of(std::string("\0 ", 2));
    return raw.substr(first, last - first + 1);
}

}  // namespace

VideoFile::VideoFile(const std::string& path_)
{
    path = path_;
    cap_.open(path);
    if (!cap_.isOpened())
        throw UserError("No se ha podido abrir el vídeo (formato o códec no soportado).");
    cv::Mat first;
    if (!cap_.read(first) || first.empty()) {
        cap_.release();
        throw UserError("El vídeo no contiene ningún fotograma legible.");
    }
    next_ = 1;
    height = first.rows;
    width = first.cols;
    // Must be settled before the first _convert, which picks one or three output channels from it.
    is_color = first.channels() >= 3 && !channels_identical(first);
    depth = 8;
    const double f = cap_.get(cv::CAP_PROP_FPS);
    fps = std::isfinite(f) ? f : 0.0;
    const double cc = cap_.get(cv::CAP_PROP_FOURCC);
    // Going through long long lets a code above the int range keep its 32 bits; a direct double to
    // int conversion would be undefined there.
    codec = fourcc_text(std::isfinite(cc) ? static_cast<int>(static_cast<long long>(cc)) : 0);
    const double fc = cap_.get(cv::CAP_PROP_FRAME_COUNT);
    // Converting an out-of-range double to int is undefined, so the range is tested first. An
    // unusable count becomes 0, which makes _check_count count by hand.
    const int n = (std::isfinite(fc) && fc < 2147483647.0 && fc > -2147483648.0) ? static_cast<int>(fc) : 0;
    n_frames = _check_count(n);

    // A colour recording may open on a grey frame (black, say): let the
    // middle frame overrule it, then put the decoder back where next_ says.
    if (!is_color && first.channels() >= 3 && n_frames > 1) {
        const int mid = n_frames / 2;
        const int back = next_;
        cap_.set(cv::CAP_PROP_POS_FRAMES, mid);
        cv::Mat m;
        if (cap_.read(m) && !m.empty() && m.channels() >= 3 && !channels_identical(m))
            is_color = true;
        cap_.set(cv::CAP_PROP_POS_FRAMES, back);
    }

    date_utc = mtime_utc_text(path);
    cache_[0] = _convert(first);
    order_.assign({0});
}

// Believes the container's count only if its last frame can be read: for n = 100, frame 99 must
// decode. Otherwise it rewinds and counts the frames one by one. Either way it leaves next_
// matching the decoder: 1 after the quick test, 0 after a full count.
int VideoFile::_check_count(int n)
{
    if (n > 0) {
        cap_.set(cv::CAP_PROP_POS_FRAMES, n - 1);
        cv::Mat last;
        if (cap_.read(last)) {
            cap_.set(cv::CAP_PROP_POS_FRAMES, 1);
            next_ = 1;
            return n;
        }
    }
    cap_.set(cv::CAP_PROP_POS_FRAMES, 0);
    int k = 0;
    // grab() advances without handing out pixels, which is enough for counting; the bound keeps k
    // from overflowing.
    while (k < 2147483647 && cap_.grab())
        ++k;
    cap_.set(cv::CAP_PROP_POS_FRAMES, 0);
    next_ = 0;
    if (k <= 0)
        throw UserError("No se ha podido contar los fotogramas del vídeo.");
    return k;
}

int VideoFile::_next() const
{
    std::lock_guard lock(lock_);
    return next_;
}

int VideoFile::seeks() const
{
    std::lock_guard lock(lock_);
    return seeks_;
}

// Leaves next_ alone, so the caller must hold lock_ and set next_ once it knows how the read
// ended.
void VideoFile::seek(int i) const
{
    cap_.set(cv::CAP_PROP_POS_FRAMES, i);
    ++seeks_;
}

bool VideoFile::read_frame(cv::Mat& out) const { return cap_.read(out) && !out.empty(); }

cv::Mat VideoFile::_convert(const cv::Mat& frame) const
{
    // Shares pixels with the argument. The conversions below change the channel count and so write
    // to new memory, leaving the caller's frame as it was.
    cv::Mat m = frame;
    if (m.channels() == 4)
        cv::cvtColor(m, m, cv::COLOR_BGRA2BGR);
    if (m.channels() == 3 && !is_color)
        cv::extractChannel(m, m, 0);
    else if (m.channels() == 1 && is_color)
        cv::cvtColor(m, m, cv::COLOR_GRAY2BGR);
    cv::Mat out;
    m.convertTo(out, CV_32F);
    // The divisor follows the source depth, as out is already float: 255 in 8 bits and 65535 in 16
    // bits both become 1.0.
    const float div = m.depth() == CV_16U ? 65535.0f : 255.0f;
    const int n = out.cols * out.channels();
    for (int y = 0; y < out.rows; ++y) {
        float* p = out.ptr<float>(y);
        for (int x = 0; x < n; ++x)
            p[x] = p[x] / div;
    }
    return out;
}

cv::Mat VideoFile::_get_frame(int i) const
{
    std::lock_guard lock(lock_);
    // A hit does not refresh the entry's place in order_: frames are evicted in the order they
    // were decoded, not by last use.
    const auto hit = cache_.find(i);
    if (hit != cache_.end())
        return hit->second.clone();
    if (i < 0 || i >= n_frames)
        throw UserError("No se ha podido leer el fotograma " + std::to_string(i + 1) + " del vídeo.");
    if (i != next_)
        seek(i);
    cv::Mat frame;
    if (!read_frame(frame)) {
        // Second try by another route: for i = 50, seek to 49, decode and drop it, then read 50.
        // Frame 0 has no predecessor, so it is just sought again.
        if (i > 0) {
            seek(i - 1);
            cv::Mat skipped;
            (void)cap_.read(skipped);
        } else {
            seek(0);
        }
        if (!read_frame(frame)) {
            // The decoder's position is unknown now: the next fetch seeks.
            next_ = -1;
            throw UserError("No se ha podido leer el fotograma " + std::to_string(i + 1) + " del vídeo.");
        }
    }
    next_ = i + 1;
    cv::Mat conv = _convert(frame);
    // The index was absent from the cache, so order_ gets it once and both containers keep the
    // same set of frames.
    cache_[i] = conv;
    order_.push_back(i);
    while (static_cast<int>(order_.size()) > CACHE) {
        cache_.erase(order_.front());
        order_.pop_front();
    }
    // conv shares its pixels with the cache entry; the clone lets callers write to their frame
    // without altering later hits.
    return conv.clone();
}

cv::Mat VideoFile::get_raw_frame(int i) const { return _get_frame(i); }

cv::Mat VideoFile::get_frame(int i) const
{
    cv::Mat f = _get_frame(i);
    // Without a calibration the decoded frame is returned as it is.
    const auto cal = calib();
    return cal ? cal->apply(f) : f;
}

std::string VideoFile::info() const
{
    const std::string sep = "  ·  ";
    std::string s = std::to_string(width) + "×" + std::to_string(height) + sep + "8 bits" + sep +
                    (is_color ? "Color" : "Mono") + sep + std::to_string(n_frames) + " fotogramas";
    if (!codec.empty())
        s += sep + "códec " + codec;
    if (fps > 0)
        s += sep + fmt_fixed(fps, 0) + " fps";
    if (!date_utc.empty())
        s += "\nFecha del archivo: " + date_utc;
    return s;
}

}  // namespace brennic::sources
