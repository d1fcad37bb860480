#include "stacking/worker_pool.h"

#include <algorithm>

namespace brennic::stacking {

int default_workers_for(unsigned logical_processors)
{
    unsigned n = logical_processors == 0 ? 2u : logical_processors;
    return int(std::max(1u, std::min(8u, n)));
}

int default_workers()
{
    return default_workers_for(std::thread::hardware_concurrency());
}

namespace detail {

ThreadPool::ThreadPool(int threads)
{
    threads_.reserve(std::size_t(std::max(1, threads)));
    for (int i = 0; i < std::max(1, threads); ++i)
        threads_.emplace_back([this] { run(); });
}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::submit(std::function<void()> job)
{
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void ThreadPool::shutdown()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        if (t.joinable())
            t.join();
    threads_.clear();
    // Destroyed outside the lock: a dropped job's state may be large.
    dropped.clear();
}

void ThreadPool::run()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_)
                return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // Jobs are packaged tasks: a failure is stored for the consumer.
        job();
    }
}

}  // namespace detail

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

}  // namespace brennic::stacking
