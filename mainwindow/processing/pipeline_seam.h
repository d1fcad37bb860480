#pragma once
// The window reaches the processing pipeline through this one seam, so tests
// can hold, record or fail a computation; the program always uses this base
// class, which runs the real pipeline.
//
// Threading: called on a preview job's thread or a heavy call's thread, two
// at once at most; an implementation touches no widget and no window field
// and writes into none of its arguments. Jobs share ownership of the seam,
// so it outlives a window that a job outlives.
#include "processing/params.h"

#include <opencv2/core.hpp>

namespace brennic::mainwindow {

class Pipeline {
public:
    virtual ~Pipeline() = default;
    virtual cv::Mat process_image(const cv::Mat& stack, const processing::ProcParams& p, const cv::Mat& lut);
};

}  // namespace brennic::mainwindow
