#include "core/cv_threads.h"

#include "core/parallel_for.h"

#include <opencv2/core.hpp>
#include <opencv2/core/parallel/parallel_backend.hpp>

#include <memory>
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

// The team of the CvThreadsHere this thread is in, and, on a team thread
// running a part of a loop, its index.
thread_local ParallelFor* t_team = nullptr;
thread_local int t_index = 0;

// OpenCV hands a loop here only while its own thread count is above one;
// then the loop runs on the caller's team, or whole on the caller.
class ScopedBackend : public cv::parallel::ParallelForAPI {
public:
    void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override
    {
        ParallelFor* team = t_team;
        if (!team || team->threads() < 2 || tasks < 2) {
            body(0, tasks, data);
            return;
        }
        team->run(tasks, [&](int k, int thread) {
            t_index = thread;
            body(k, k + 1, data);
            t_index = 0;
        });
    }
    int getThreadNum() const override { return t_index; }
    int getNumThreads() const override { return t_team ? t_team->threads() : 1; }
    int setNumThreads(int) override { return 1; }
    const char* getName() const override { return "brennic"; }
};

}  // namespace

void pin_cv_single_thread()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.pinned) {
        cv::parallel::setParallelForBackend(std::make_shared<ScopedBackend>(), false);
        // Above one, so that OpenCV passes its loops to the back-end, which
        // keeps them on one thread outside a CvThreadsHere.
        cv::setNumThreads(2);
    }
    s.pinned = true;
}

CvThreadsHere::CvThreadsHere(int n)
{
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (!s.pinned || n < 2)
            return;
    }
    previous_ = t_team;
    team_ = std::make_unique<ParallelFor>(n);
    t_team = team_.get();
}

CvThreadsHere::~CvThreadsHere()
{
    if (team_)
        t_team = previous_;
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
