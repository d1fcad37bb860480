#pragma once
// Colour tools for B, G, R stacks: the gains that make the bright disc
// neutral, and the removal of colour noise by an edge-following guided
// filter of the channel-to-luminance ratios. Stateless; safe from any thread.
#include <opencv2/core.hpp>

#include <array>

namespace brennic::processing {

// Gains (B, G, R) with G = 1 that neutralise the bright part (luminance
// between 0.1 and 1 times its 99.9th percentile, no channel within 5 % of the
// image maximum) of every fourth row and column; each in [0.05, 8].
// (1, 1, 1) for grey images and for fewer than 100 usable pixels.
std::array<double, 3> neutral_gains(const cv::Mat& img);

// Box radius of the chroma filter for an amount in percent: 1..5.
int chroma_radius(double amount);

// img: float32 B, G, R. Returns img itself for a grey image or amount < 0.5,
// otherwise a new float32 image whose luminance-relative colour is smoothed
// with a radius from amount.
cv::Mat chroma_denoise(const cv::Mat& img, double amount);

}  // namespace brennic::processing
