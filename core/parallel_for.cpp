#include "core/parallel_for.h"

namespace brennic {

ParallelFor::ParallelFor(int threads)
{
    for (int i = 1; i < threads; ++i)
        helpers_.emplace_back([this, i] { helper(i); });
}

ParallelFor::~ParallelFor()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    start_.notify_all();
    for (std::thread& t : helpers_)
        t.join();
}

void ParallelFor::drain(int thread)
{
    for (;;) {
        const int i = next_.fetch_add(1);
        if (i >= n_)
            return;
        try {
            (*fn_)(i, thread);
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (!error_)
                error_ = std::current_exception();
            next_.store(n_);
        }
    }
}

void ParallelFor::helper(int thread)
{
    unsigned seen = 0;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_)
                return;
            seen = generation_;
        }
        drain(thread);
        std::lock_guard lock(mutex_);
        if (--active_ == 0)
            done_.notify_all();
    }
}

void ParallelFor::run(int n, const std::function<void(int, int)>& fn)
{
    {
        std::lock_guard lock(mutex_);
        fn_ = &fn;
        n_ = n;
        next_.store(0);
        error_ = nullptr;
        active_ = int(helpers_.size());
        ++generation_;
    }
    start_.notify_all();
    drain(0);
    std::exception_ptr error;
    {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return active_ == 0; });
        error = error_;
        error_ = nullptr;
        fn_ = nullptr;
    }
    if (error)
        std::rethrow_exception(error);
}

}  // namespace brennic
