#pragma once
// Detail-preserving denoising: non-local means at a strength of k noise
// sigmas, with a second, weaker pass for a sky clearly quieter than the disc.
//
// Threading: called from the preview, full-size and batch threads at once.
// The only shared state is the result cache (two entries, oldest inserted
// evicted). A mutex is held only for the lookup and for eviction plus
// insertion, never while filtering; two threads missing on one key both
// compute and the later insertion wins. Cached results are shared: every
// caller must treat the returned image as read-only. A result stays valid
// after its entry is evicted.
#include <opencv2/core.hpp>

#include <cstddef>

namespace brennic::processing {

// The strength in noise sigmas that 100 % of the slider gives.
inline constexpr double DENOISE_MAX_K = 2.0;

// img: grey or colour (B, G, R), any depth. k: strength in noise sigmas; 0
// or below (or an empty img) returns img itself. Otherwise a CV_32F image of img's shape, not
// negative, quantised to steps of max(1, max(img)) / 65535; on a cache hit
// the very image stored earlier for equal content and k (to 3 decimals).
cv::Mat guided_denoise(const cv::Mat& img, double k);

// A guided filter with the image as its own guide (box radius r, variance
// regulariser eps): flattens where the local variance is small against eps.
// Returns a new image of img's depth. No stage uses it at present.
cv::Mat _guided_pass(const cv::Mat& img, int r, double eps);

// Pieces of the denoising, exposed for tests.
// One channel (CV_32F) to 16 bits with 65535 standing for top: float32
// scaling, clipped, NaN to 0, truncated.
cv::Mat _to_u16(const cv::Mat& ch, double top);
// The filter strength in 16-bit levels: max(1, h / top).
double _nlm_strength(double h, double top);
// One CV_32F channel denoised at strength h (levels before the top scaling);
// with a `need` mask, only its pixels are sure to be filtered (nlm_u16).
cv::Mat _nlm_channel(const cv::Mat& ch, double h, double top, const cv::Mat& need = cv::Mat());
// Disc weight from the grey plane: 0 where its 3-px blur is at most 10 % of
// its maximum, 1 from 55 %, linear between. Empty for a plane without a
// positive maximum.
cv::Mat _disc_weight(const cv::Mat& grey);
// The same from an already blurred level.
cv::Mat _disc_weight_of_level(const cv::Mat& lv);

std::size_t denoise_cache_size();
void clear_denoise_cache();

}  // namespace brennic::processing
