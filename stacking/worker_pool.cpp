/*
 * A fixed set of threads takes jobs from one queue, oldest first. The mutex guards the queue and
 * the stop flag but is released while a job runs, so other threads can submit and fetch meanwhile.
 */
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

// May be called again, as the destructor does after an explicit call: threads_ is empty by then
// and nothing is left to join.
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
            // The predicate covers spurious wake-ups and jobs queued before the wait began.
            // Stopping is tested before the queue is touched, so a woken thread leaves without
            // starting another job.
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

}  // namespace brennic::stacking
