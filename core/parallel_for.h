#pragma once
// A strip runner: one call split over a fixed set of threads.
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brennic {

// Runs fn(0, t) .. fn(n - 1, t) on its threads and the calling thread, and
// returns when all have run; for splitting one image into strips. t, in
// [0, threads()), names the thread running the call (0 the caller), so that
// fn can use work buffers of that thread. The first failure
// is rethrown by run() once every running call has returned; the indices not
// yet started are then skipped.
// Threading: run() is called from one thread at a time (the owner's); fn may
// only touch what its index owns and shared read-only state.
class ParallelFor {
public:
    // threads: total including the caller, at least 1.
    explicit ParallelFor(int threads);
    ~ParallelFor();
    ParallelFor(const ParallelFor&) = delete;
    ParallelFor& operator=(const ParallelFor&) = delete;

    int threads() const { return int(helpers_.size()) + 1; }
    void run(int n, const std::function<void(int, int)>& fn);

private:
    void drain(int thread);
    void helper(int thread);

    std::mutex mutex_;
    std::condition_variable start_, done_;
    const std::function<void(int, int)>* fn_ = nullptr;
    int n_ = 0;
    std::atomic<int> next_{0};
    int active_ = 0;
    unsigned generation_ = 0;
    bool stopping_ = false;
    std::exception_ptr error_;
    std::vector<std::thread> helpers_;
};

}  // namespace brennic
