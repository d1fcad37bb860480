#pragma once
// While a worker pool runs, OpenCV's own threading is set to one thread and
// restored afterwards. cv::setNumThreads is process-wide, so overlapping guards
// share one counter: the first saves and sets, the last restores.
namespace brennic {

class CvSingleThreadGuard {
public:
    CvSingleThreadGuard();
    ~CvSingleThreadGuard();
    CvSingleThreadGuard(const CvSingleThreadGuard&) = delete;
    CvSingleThreadGuard& operator=(const CvSingleThreadGuard&) = delete;
};

}  // namespace brennic
