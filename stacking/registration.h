#pragma once
// Global registration: phase correlation, sub-pixel shift and the first
// reference image of a stack.
//
// Shift convention of all registration: for phase_corr(a, b) = (dx, dy), b
// sampled at x + (dx, dy) matches a at x, so shift_image(b, dx, dy) lines b up
// with a. When b(x, y) = a(x - tx, y - ty) the shift is (tx, ty).
#include "core/progress.h"
#include "sources/frame_source.h"

#include <opencv2/core.hpp>

#include <optional>
#include <vector>

namespace brennic::stacking {

struct PhaseCorrResult {
    cv::Point2d shift;      // (dx, dy) in pixels
    double response = 0.0;  // height of the correlation peak, 0..1
};

// Phase correlation against one reference whose windowed spectrum is computed
// once, for many frames. The steps are those of cv::phaseCorrelate (zero
// padding to OpenCV's DFT sizes, window, forward DFTs, cross-power spectrum
// normalised entry by entry with OpenCV's rounding, unscaled inverse DFT, the
// peak of the centred surface and its 5 x 5 weighted centroid); the DFTs are
// FFTW's, by rows (two real rows as one complex one) and by blocks of
// columns, so shifts and responses agree with OpenCV's to rounding.
//
// Threading: never changed after construction; correlate() may run on many
// threads at once, each with its own work images. The FFTW plans of a size
// are made once per process and only executed afterwards.
class PhaseCorrelator {
public:
    PhaseCorrelator() = default;
    // a: single-channel reference, at least 2 x 2 (converted to float32);
    // win: CV_32F window of a's size, or empty for none (copied).
    PhaseCorrelator(const cv::Mat& a, const cv::Mat& win);

    // Work images of a correlation, reused from call to call: b the half
    // spectrum, kept column after column, and then the cross-power spectrum;
    // a two real rows (windowed input, then rows of the surface), c two
    // complex rows (a pair of real rows packed as one, and its transform),
    // tile eight spectrum rows on their way to b, best each surface row's
    // largest value.
    struct Workspace {
        cv::Mat a, b, c, tile;
        std::vector<float> best;
    };

    // Shift of b (single-channel, the reference's size, any view) relative to
    // the reference. b is only read. The first form keeps its work images in
    // the calling thread (one set per DFT size, freed with the thread), for
    // the pool threads that correlate frame after frame.
    PhaseCorrResult correlate(const cv::Mat& b) const;
    PhaseCorrResult correlate(const cv::Mat& b, Workspace& ws) const;

    struct Plans;  // the transforms of one DFT size, shared by all correlators

private:
    void keep_window(const cv::Mat& win);
    void forward_rows(const cv::Mat& src, Workspace& s, cv::Mat& spec) const;

    cv::Size size_;
    cv::Size dft_;
    const Plans* plans_ = nullptr;
    cv::Mat win_;       // own or shared read-only copy; empty for no window or when the factors below stand for it
    std::vector<double> win_rows_, win_cols_;  // factors that give the window (hanning_factors), or empty
    cv::Mat spectrum_;  // half spectrum of the padded, windowed reference, column after column ((cols / 2 + 1) x rows, CV_32FC2)
};

// Shift of b relative to a (both single-channel, one size, at least 2 x 2).
// win is a Hanning window of that size (CV_32F) or empty. Never writes into
// a, b or win, so many threads may correlate against one shared reference.
PhaseCorrResult phase_corr(const cv::Mat& a, const cv::Mat& b, const cv::Mat& win);

// New image of img's size, channels and type with out(x, y) = img(x + dx, y + dy):
// bilinear, edges repeated.
cv::Mat shift_image(const cv::Mat& img, double dx, double dy);

// The part `part` (inside img) of shift_image(img, dx, dy), bit for bit,
// computed on that part alone.
cv::Mat shift_image(const cv::Mat& img, double dx, double dy, const cv::Rect& part);

// The same part, bit for bit, written into out (reused when it already has
// the part's size and type). Grey float32 images take a direct row loop with
// warpAffine's fixed-point positions and weights; anything else warpAffine.
void shift_image_into(const cv::Mat& img, double dx, double dy, const cv::Rect& part, cv::Mat& out);

// shift_image_into a row at a time, as the rows are wanted, to the same
// bits: a reader that follows right behind finds them still in cache.
// img and out must outlive it; warpAffine's cases are made whole at once.
class ShiftedPart {
public:
    ShiftedPart(const cv::Mat& img, double dx, double dy, const cv::Rect& part, cv::Mat& out);
    // Rows [0, min(y, part's height)) of out are made.
    void rows_until(int y);

private:
    const cv::Mat& img_;
    cv::Mat& out_;
    cv::Rect part_;
    int done_ = 0;
    int ox_ = 0, oy_ = 0;
    float w0_ = 0, w1_ = 0, w2_ = 0, w3_ = 0;
};

// Mean of the first k frames of best_idx (best first, at least one), each grey
// and moved onto the grey best frame by its global shift. k is clamped to
// [1, best_idx.size()]. The frames after the best one are registered on the
// worker pool and added in order. Empty when cancelled (tested before every
// frame after the best one is added). Grey float32 height x width, also for
// colour sources.
std::optional<cv::Mat> build_reference(const sources::FrameSource& ser,
                                       const std::vector<int>& best_idx, const cv::Mat& win,
                                       const CancelToken& cancel, int k = 20);

namespace detail {

// Vector widths of the phase correlation's inner loops. The widest one the
// machine has is taken; all give the same bits, which the tests check by
// running every supported width against the plain loop.
enum class Lanes { plain, v128, v256, v512 };
bool lanes_supported(Lanes lanes);

// Entries 1 .. j1 - 1 (complex pairs) of one row of the normalised
// cross-power spectrum d = a * conj(b) / |a * conj(b)|, with OpenCV's rounding.
void cross_power_row(Lanes lanes, const float* a, const float* b, float* d, int j1);

// Largest of p[0 .. n - 1], NaN left out (-inf when nothing else).
float row_max(Lanes lanes, const float* p, int n);

// Row and column factors of a Hanning window (cv::createHanningWindow's, in
// double) when sqrt(float(rows[y] * cols[x])) is win(y, x) bit for bit
// everywhere; false, with both empty, for any other window.
bool hanning_factors(const cv::Mat& win, std::vector<double>& rows, std::vector<double>& cols);

}  // namespace detail

}  // namespace brennic::stacking
