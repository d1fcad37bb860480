#pragma once
// While a worker pool runs, OpenCV's own threading is set to one thread and
// restored afterwards. cv::setNumThreads is process-wide, so overlapping guards
// share one counter: the first saves and sets, the last restores.
#include <memory>

namespace brennic {

class ParallelFor;

// cv::setNumThreads is not safe while another thread is inside an OpenCV
// parallel call (it can crash the threading back-end). The program calls this
// once at start, before any other thread exists: OpenCV then runs on one
// thread for the whole process, and guards no longer switch anything. It
// does so through a parallel back-end of its own that runs every OpenCV loop
// on the calling thread, except on a thread inside a CvThreadsHere.
void pin_cv_single_thread();

// In a pinned process, OpenCV's parallel loops called from this thread run
// on n threads of this object's own while it lives; every other thread's
// stay on one, and nothing process-wide switches. Elsewhere it does nothing.
// For one large OpenCV call at a time whose result does not depend on its
// threads (checked by a test for each use).
class CvThreadsHere {
public:
    explicit CvThreadsHere(int n);
    ~CvThreadsHere();
    CvThreadsHere(const CvThreadsHere&) = delete;
    CvThreadsHere& operator=(const CvThreadsHere&) = delete;

private:
    ParallelFor* previous_ = nullptr;
    std::unique_ptr<ParallelFor> team_;
};

class CvSingleThreadGuard {
public:
    CvSingleThreadGuard();
    ~CvSingleThreadGuard();
    CvSingleThreadGuard(const CvSingleThreadGuard&) = delete;
    CvSingleThreadGuard& operator=(const CvSingleThreadGuard&) = delete;
};

}  // namespace brennic
