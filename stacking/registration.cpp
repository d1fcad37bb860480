#include "stacking/registration.h"

#include "sources/pixels.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <stdexcept>

namespace brennic::stacking {

namespace {

// cv::phaseCorrelate multiplies its inputs by the window in place when their
// size needs no DFT padding; otherwise it pads into buffers of its own. Inputs
// of such sizes (and non-float32 ones) are therefore given as fresh copies.
bool written_by_phase_correlate(const cv::Mat& m)
{
    return cv::getOptimalDFTSize(m.rows) == m.rows && cv::getOptimalDFTSize(m.cols) == m.cols;
}

cv::Mat safe_input(const cv::Mat& m)
{
    if (m.type() != CV_32F) {
        cv::Mat f;
        m.convertTo(f, CV_32F);
        return f;
    }
    return written_by_phase_correlate(m) ? m.clone() : m;
}

cv::Mat gray_f32(const cv::Mat& frame)
{
    cv::Mat g = sources::to_gray(frame);
    if (g.type() == CV_32F)
        return g;
    cv::Mat f;
    g.convertTo(f, CV_32F);
    return f;
}

}  // namespace

PhaseCorrResult phase_corr(const cv::Mat& a, const cv::Mat& b, const cv::Mat& win)
{
    if (a.channels() != 1 || b.channels() != 1 || a.size() != b.size())
        throw std::invalid_argument("phase_corr: two single-channel images of one size expected");
    PhaseCorrResult r;
    r.shift = cv::phaseCorrelate(safe_input(a), safe_input(b), win, &r.response);
    return r;
}

cv::Mat shift_image(const cv::Mat& img, double dx, double dy)
{
    cv::Matx23f m(1.f, 0.f, float(dx), 0.f, 1.f, float(dy));
    cv::Mat out;
    cv::warpAffine(img, out, m, img.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_REPLICATE);
    return out;
}

std::optional<cv::Mat> build_reference(const sources::FrameSource& ser,
                                       const std::vector<int>& best_idx, const cv::Mat& win,
                                       const CancelToken& cancel, int k)
{
    if (best_idx.empty())
        throw std::invalid_argument("build_reference: no frame given");
    k = std::max(1, std::min(int(best_idx.size()), k));

    cv::Mat anchor = gray_f32(ser.get_frame(best_idx[0]));
    cv::Mat acc = anchor.clone();
    for (int j = 1; j < k; ++j) {
        if (cancel.is_set())
            return std::nullopt;
        cv::Mat g = gray_f32(ser.get_frame(best_idx[std::size_t(j)]));
        PhaseCorrResult pc = phase_corr(anchor, g, win);
        acc += shift_image(g, pc.shift.x, pc.shift.y);
    }
    // Float division like the sums, not a multiplication by 1/k.
    const float fk = float(k);
    for (int y = 0; y < acc.rows; ++y) {
        float* row = acc.ptr<float>(y);
        for (int x = 0; x < acc.cols; ++x)
            row[x] /= fk;
    }
    return acc;
}

}  // namespace brennic::stacking
