/*
 * Turns a zone of the frame into a larger box to stack, and serves that box out of each frame of
 * another source. The padding works on each axis separately and records where the zone sits inside
 * the box. The wrapper fixes its box once, at construction, and both frame getters go through the
 * same cut, so raw and normal frames cover the same pixels.
 */
#include "stacking/region.h"

#include <algorithm>
#include <stdexcept>

namespace brennic::stacking {

namespace {

std::pair<int, int> grow(int a0, int a1, int L, int pad, int min_side)
{
    const int side = std::min(min_side, L);
    int b0 = std::max(0, a0 - pad);
    int b1 = std::min(L, a1 + pad);
    const int shortfall = side - (b1 - b0);
    if (shortfall > 0) {
        // Half the shortfall goes before the zone; what the far edge then cuts off is regained by
        // moving the start back. With L = 200, zone 190..200, pad 48 and side 160: 142..200, then
        // 91..200, then 40..200.
        b0 = std::max(0, b0 - shortfall / 2);
        b1 = std::min(L, b0 + side);
        b0 = std::max(0, b1 - side);
    }
    return {b0, b1};
}

RegionRect clamped(const RegionRect& r, int W, int H)
{
    RegionRect c;
    c.x0 = std::clamp(r.x0, 0, W);
    c.y0 = std::clamp(r.y0, 0, H);
    // The lower bound is the clamped start, so an inverted or outside rectangle collapses to zero
    // size, never a negative one.
    c.x1 = std::clamp(r.x1, c.x0, W);
    c.y1 = std::clamp(r.y1, c.y0, H);
    return c;
}

}  // namespace

PaddedRegion padded_region(const RegionRect& roi, int W, int H, int pad, int min_side)
{
    const auto [bx0, bx1] = grow(roi.x0, roi.x1, W, pad, min_side);
    const auto [by0, by1] = grow(roi.y0, roi.y1, H, pad, min_side);
    PaddedRegion out;
    out.box = {bx0, by0, bx1, by1};
    // Offsets are relative to the box, followed by the zone's own unpadded width and height.
    out.crop = {roi.x0 - bx0, roi.y0 - by0, roi.x1 - roi.x0, roi.y1 - roi.y0};
    return out;
}

RegionSer::RegionSer(sources::FrameSource& ser, const RegionRect& b)
    : _ser(ser), box(clamped(b, ser.width, ser.height))
{
    // Here box is the clamped member, not the argument b.
    if (box.empty())
        throw std::invalid_argument("RegionSer: the box lies outside the frame");
    width = box.width();
    height = box.height();
    is_color = ser.is_color;
    n_frames = ser.n_frames;
    path = ser.path;
}

cv::Mat RegionSer::cut(const cv::Mat& frame) const
{
    const cv::Rect want(box.x0, box.y0, width, height);
    // The intersection differs from the wanted rectangle as soon as the frame fails to cover it.
    const cv::Rect r = want & cv::Rect(0, 0, frame.cols, frame.rows);
    if (r != want)
        throw std::runtime_error("RegionSer: a frame is smaller than its source's size");
    cv::Mat view = frame(r);
    // Full-width boxes are already contiguous: no copy then.
    return view.isContinuous() ? view : view.clone();
}

cv::Mat RegionSer::get_frame(int i) const { return cut(_ser.get_frame(i)); }

cv::Mat RegionSer::get_raw_frame(int i) const { return cut(_ser.get_raw_frame(i)); }

std::string RegionSer::info() const { return _ser.info(); }

}  // namespace brennic::stacking
