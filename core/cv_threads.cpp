#include "core/cv_threads.h"

#include <opencv2/core.hpp>

#include <mutex>

namespace brennic {

namespace {

// Never destroyed: a job thread that outlives main may still end its guard.
struct State {
    std::mutex mutex;
    int depth = 0;
    int saved = 0;
    bool pinned = false;
};

State& state()
{
    static State* s = new State;
    return *s;
}

}  // namespace

void pin_cv_single_thread()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    cv::setNumThreads(1);
    s.pinned = true;
}

CvSingleThreadGuard::CvSingleThreadGuard()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.depth++ == 0 && !s.pinned) {
        s.saved = cv::getNumThreads();
        cv::setNumThreads(1);
    }
}

CvSingleThreadGuard::~CvSingleThreadGuard()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (--s.depth == 0 && !s.pinned)
        cv::setNumThreads(s.saved);
}

}  // namespace brennic
