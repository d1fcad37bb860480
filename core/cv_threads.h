#pragma once
// While a worker pool runs, OpenCV's own threading is set to one thread and
// restored afterwards. cv::setNumThreads is process-wide, so overlapping guards
// share one counter: the first saves and sets, the last restores.
namespace brennic {

// cv::setNumThreads is not safe while another thread is inside an OpenCV
// parallel call (it can crash the threading back-end). The program calls this
// once at start, before any other thread exists: OpenCV then runs on one
// thread for the whole process, and guards no longer switch anything.
void pin_cv_single_thread();

class CvSingleThreadGuard {
public:
    CvSingleThreadGuard();
    ~CvSingleThreadGuard();
    CvSingleThreadGuard(const CvSingleThreadGuard&) = delete;
    CvSingleThreadGuard& operator=(const CvSingleThreadGuard&) = delete;
};

}  // namespace brennic
