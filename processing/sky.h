#pragma once
// The smooth sky background (sky gradient, vignetting) per channel: a
// polynomial fitted to cell medians of a reduced copy, cells above the model
// (disc, prominences, halo) rejected, and its subtraction.
//
// Threading: subtract_sky runs on the preview, full-size, batch and colour
// neutralisation threads at once. Its one-entry cache pairs the image key
// with the models fitted from that image (and those models brought up to the
// image's size, what a repeated call subtracts); a mutex is held only to
// look the pair up and to replace it, never during the fit. Each call
// subtracts the models it looked up or fitted itself, whatever another call
// stores. The stored models are never written after the store.
#include <opencv2/core.hpp>

#include <memory>
#include <vector>

namespace brennic::processing {

using SkyModels = std::vector<cv::Mat>;  // float32, one per channel in channel order

// img: float32 grey or B, G, R. Models at most 600 px on the long side (the
// image's own size up to 600 px); model pixel (r, q) stands at X = q / (gw -
// 1) * 2 - 1, Y = r / (gh - 1) * 2 - 1. Does not modify img.
SkyModels sky_model(const cv::Mat& img, int order = 3, int cell = 24);

// img with amount (0..1) times its sky removed and clipped below at 0, as a
// new float32 array; img itself when amount < 0.001.
cv::Mat subtract_sky(const cv::Mat& img, double amount);

// Per channel (B, G, R; one value for grey) the median over the darkest
// fifth of every fourth row and column. Not used by the pipeline.
std::vector<float> sky_level(const cv::Mat& img);

// For tests: how many fits subtract_sky has run, and emptying its cache.
long sky_fit_count();
void clear_sky_cache();

}  // namespace brennic::processing
