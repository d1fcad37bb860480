#pragma once
// A separately stacked prominence layer: aligned onto the stack's disc, then
// taken outside the limb with a gain while the stack keeps the disc.
// Stateless apart from the shared distance-map cache; safe from any thread.
#include "geometry/types.h"

#include <opencv2/core.hpp>

namespace brennic::processing {

// src: the layer (grey or B, G, R, any depth); dst_rows x dst_cols with
// dst_channels (1 or 3) the stack's shape; the discs in their own image's
// pixels (R > 0); dx, dy: manual shift in stack pixels; user_scale: manual
// scale. A new contiguous float32 image, black where the layer does not
// reach, never negative. threads > 1 splits the warp into row strips (the
// same pixels), for the interface thread.
cv::Mat align_layer(const cv::Mat& src, int dst_rows, int dst_cols, int dst_channels,
                    const geometry::Disc& src_disc, const geometry::Disc& dst_disc, double dx = 0.0,
                    double dy = 0.0, double user_scale = 1.0, int threads = 1);

// base inside R - t, gain * prom beyond R + t, a smoothstep between
// (t = max(0.5, trans)). base and prom: float32 of one shape. A new array.
cv::Mat compose_prominences(const cv::Mat& base, const cv::Mat& prom, const geometry::Disc& disc, double gain,
                            double trans);

}  // namespace brennic::processing
