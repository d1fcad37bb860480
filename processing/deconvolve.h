#pragma once
// Richardson-Lucy deconvolution of the luminance around the disc with a
// Gaussian point-spread function, blended with the input; with a disc the
// dark ring it leaves just outside the limb is removed afterwards.
// Stateless; safe from any thread.
#include "geometry/types.h"

#include <opencv2/core.hpp>

#include <optional>

namespace brennic::processing {

// img: float32 grey or BGR. sigma in pixels (raised to at least 0.3), iters
// (its integer part), amount 0..1. Returns img itself when amount < 0.01 or
// iters < 1; otherwise a new float32 image, never negative in the window.
cv::Mat rl_deconvolve(const cv::Mat& img, double sigma, double iters, double amount,
                      const std::optional<geometry::Disc>& disc = std::nullopt);

}  // namespace brennic::processing
