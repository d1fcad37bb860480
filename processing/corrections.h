#pragma once
// The four slow corrections (illumination gradient, dust motes, non-local
// means, Richardson-Lucy) in that order, with a one-entry cache so that
// moving any later slider reuses their result.
//
// Threading: the preview worker, the full-size computation and the batch
// engine may call apply_corrections at once. One module mutex is held for
// look-up, all four stages and the store, so a second caller with an equal
// key waits and then gets the stored result. An exception from a stage
// releases the lock and leaves the stored entry as it was. The returned
// arrays are shared with the cache and with every other caller: read only.
#include "processing/helpers.h"
#include "processing/params.h"

#include <opencv2/core.hpp>

#include <optional>
#include <utility>

namespace brennic::processing {

struct Corrected {
    cv::Mat image;                // float32, the input itself when nothing is on
    std::optional<cv::Mat> gain;  // float32 H x W the image was multiplied by
};

// src_key must change whenever raw's content changes: the cache never looks
// at raw. With every step at or below its threshold, or an empty raw, raw
// itself comes back and neither the lock nor the cache is touched.
Corrected apply_corrections(const cv::Mat& raw, const ProcParams& p, const CacheKey& src_key);

// For tests: whether the stored entry is the one for (src_key, p).
bool corrections_cached(const ProcParams& p, const CacheKey& src_key);

}  // namespace brennic::processing
