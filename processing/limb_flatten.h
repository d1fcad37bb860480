#pragma once
// Divides out the limb darkening: the disc's mean radial profile, smoothed,
// against a central reference level, as a per-pixel gain that fades to 1
// over 4 px centred on the limb.
// Stateless apart from the shared distance-map cache; safe from any thread.
#include "geometry/types.h"

#include <opencv2/core.hpp>

namespace brennic::processing {

// img: float32 grey or B, G, R; disc in img's pixels; strength: exponent
// of the gain (0 none, 1 full). covered: 8-bit, img's size, non-zero where
// the image holds the Sun (a mosaic's panels), empty for everywhere; the
// profile is measured on covered pixels alone. A new, unclipped float32
// image; img itself when fewer than 10 radial bins hold covered pixels or
// the reference is black.
cv::Mat limb_flatten(const cv::Mat& img, const geometry::Disc& disc, double strength,
                     const cv::Mat& covered = cv::Mat());

// The per-bin gain table (bins of 1 px, 0..int(R) + 2) for img and disc at
// strength, measured on the covered pixels, or empty when the image is to
// be left as it is. Exposed so the pipeline can apply it strip by strip.
std::vector<float> limb_gain_table(const cv::Mat& L, const cv::Mat& r, const geometry::Disc& disc,
                                   double strength, const cv::Mat& covered = cv::Mat());

// out rows [y0, y1) = img * (1 + (g[bin] - 1) * edge), r the distance map.
void apply_limb_gain_rows(const cv::Mat& img, const cv::Mat& r, const std::vector<float>& g,
                          const geometry::Disc& disc, cv::Mat& out, int y0, int y1);

}  // namespace brennic::processing
