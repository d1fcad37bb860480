#pragma once
// The whole processing of a stack into the image that is shown, saved and
// published: prominence layer, preview reduction, sky, early colour gains,
// the correction chain, denoising, sharpening, blend, limb flattening, HDR,
// tones, palette or grey, late colour stages, back to full size, output
// orientation and crop.
//
// Threading: reentrant. It keeps no state and writes into none of its
// arguments (stack, parameters, layer, table); the stage caches it goes
// through hand out arrays that it only reads. Several calls may run at once
// (preview, full-size result, batch); each call splits its heavy steps over
// a strip runner of its own, so two calls never share one. Strip bounds do
// not depend on the thread count: one thread and eight give the same image.
#include "processing/params.h"

#include <opencv2/core.hpp>

namespace brennic::processing {

// Threads of a call's strip runner: min(8, logical processors), at least 1.
int pipeline_threads();

// stack: float32 grey or B, G, R (may exceed 1); lut: the palette table
// (n x 3, R, G, B) or empty. A float32 image in [0, 1], grey or B, G, R, at
// the stack's full size after orientation and crop. Throws MissingParam for
// a missing required key; any stage failure propagates.
cv::Mat process_image(const cv::Mat& stack, const ProcParams& p, const cv::Mat& lut);
// The same on a given number of threads (including the caller's).
cv::Mat process_image(const cv::Mat& stack, const ProcParams& p, const cv::Mat& lut, int threads);

}  // namespace brennic::processing
