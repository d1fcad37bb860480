#pragma once
// Runs one job per item on a pool of threads and hands the results to the
// calling thread strictly in item order.
//
// Threading contract: the caller's thread pulls results with next() and is the
// only one that sees them, so it may add them into sums without a lock. Pool
// threads run only the job function, which must be safe to call concurrently
// (it may only read shared state). Items are sent in batches of twice the
// worker count; the cancel token is read once before each batch and nowhere
// else. A job that throws makes next() throw when that job's result is due,
// after the results of the earlier items. However the sequence ends (done,
// cancelled, failed, dropped), queued jobs are dropped and running ones are
// waited for before the pool's threads are joined.
#include "core/parallel_for.h"
#include "core/progress.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace brennic::stacking {

// The strip runner lives in core now; stacking code keeps its old name.
using brennic::ParallelFor;

// max(1, min(8, logical processors)); a count the system cannot tell is 2.
int default_workers();
// The same rule for a given processor count (0 meaning unknown).
int default_workers_for(unsigned logical_processors);

namespace detail {

// Fixed set of threads over one FIFO queue. shutdown() drops what is queued,
// waits for the running jobs and joins; the destructor calls it.
class ThreadPool {
public:
    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void submit(std::function<void()> job);
    void shutdown();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace detail

template <class Item, class Fn>
class ParallelResults {
public:
    using Result = std::decay_t<std::invoke_result_t<const Fn&, const Item&>>;

    ParallelResults(Fn fn, std::vector<Item> items, int workers, CancelToken cancel)
        : fn_(std::make_shared<const Fn>(std::move(fn))),
          items_(std::make_shared<const std::vector<Item>>(std::move(items))),
          workers_(workers < 1 ? 1 : workers),
          batch_(std::size_t(2) * std::size_t(workers < 1 ? 1 : workers)),
          cancel_(std::move(cancel))
    {
    }
    ~ParallelResults() { finish(); }
    ParallelResults(ParallelResults&&) noexcept = default;
    ParallelResults(const ParallelResults&) = delete;
    ParallelResults& operator=(const ParallelResults&) = delete;
    ParallelResults& operator=(ParallelResults&&) = delete;

    // The next result in item order, or empty once the sequence has ended
    // (all items done, or a cancel seen between batches). Rethrows a job's
    // failure when its result is due; the sequence has then ended.
    std::optional<Result> next()
    {
        if (ended_)
            return std::nullopt;
        if (due_ == pending_.size()) {
            pending_.clear();
            due_ = 0;
            if (start_ >= items_->size() || cancel_.is_set()) {
                finish();
                return std::nullopt;
            }
            if (!pool_) {
                std::size_t threads = std::min<std::size_t>(std::size_t(workers_), items_->size());
                pool_ = std::make_unique<detail::ThreadPool>(int(threads));
            }
            submit_batch();
        }
        std::future<Result>& f = pending_[due_++];
        try {
            Result r = f.get();
            return r;
        } catch (...) {
            finish();
            throw;
        }
    }

private:
    void submit_batch()
    {
        std::size_t end = std::min(items_->size(), start_ + batch_);
        for (std::size_t i = start_; i < end; ++i) {
            auto task = std::make_shared<std::packaged_task<Result()>>(
                [fn = fn_, items = items_, i]() { return (*fn)((*items)[i]); });
            pending_.push_back(task->get_future());
            pool_->submit([task]() { (*task)(); });
        }
        start_ = end;
    }

    void finish()
    {
        ended_ = true;
        if (pool_) {
            pool_->shutdown();
            pool_.reset();
        }
        pending_.clear();
    }

    // Shared with the queued jobs, so a job never outlives what it reads.
    std::shared_ptr<const Fn> fn_;
    std::shared_ptr<const std::vector<Item>> items_;
    int workers_;
    std::size_t batch_;
    CancelToken cancel_;
    std::unique_ptr<detail::ThreadPool> pool_;
    std::vector<std::future<Result>> pending_;
    std::size_t due_ = 0;
    std::size_t start_ = 0;
    bool ended_ = false;
};

// Lazy: no thread starts before the first next(). workers must be at least 1.
template <class Item, class Fn>
ParallelResults<Item, Fn> iter_parallel(Fn fn, std::vector<Item> items, int workers,
                                        const CancelToken& cancel)
{
    return ParallelResults<Item, Fn>(std::move(fn), std::move(items), workers, cancel);
}

}  // namespace brennic::stacking
