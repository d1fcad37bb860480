#pragma once
// Pixel-noise sigma of a stacked image, in image units, from the finest
// wavelet layer: on the flat zones of the disc, and on the dark sky.
#include <opencv2/core.hpp>

#include <optional>

namespace brennic::processing {

// img: CV_32F grey or three-channel (reduced to the channel mean). Measured
// on the less structured half of the disc; small or dark images on every
// pixel; an empty image gives 0. Pure.
double estimate_noise(const cv::Mat& img);

// The same on the sky at least 12 px from any bright pixel; none when fewer
// than 5000 such pixels remain (for example a zone inside the disc). Pure.
std::optional<double> estimate_noise_sky(const cv::Mat& img);

// Both measurements of one image, the smoothing they share made once.
struct NoiseLevels {
    double disc = 0.0;
    std::optional<double> sky;
};
NoiseLevels estimate_noise_levels(const cv::Mat& img);

}  // namespace brennic::processing
