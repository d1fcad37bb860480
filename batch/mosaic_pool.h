#pragma once
// Independent per-item jobs of the mosaic builder, run on the worker pool
// with their results taken in item order.
//
// Threading contract: job(k) runs on a pool thread and may only read shared
// state; before(k) (the progress report) and the collection run on the
// calling thread, in item order. The cancel token is tested on the calling
// thread before each item, so a cancel seen before item k means no report
// for k; a job whose turn comes after a cancel returns at once. With one
// worker every job runs on the calling thread. The results do not depend on
// the worker count.
#include "core/progress.h"
#include "stacking/worker_pool.h"

#include <optional>
#include <vector>

namespace brennic::batch {

template <class R, class Job, class Before>
std::optional<std::vector<R>> run_in_order(int count, const Job& job, const Before& before,
                                           const CancelToken& cancel, int workers)
{
    auto guarded = [&job, cancel](const int& k) -> std::optional<R> {
        if (cancel.is_set())
            return std::nullopt;
        return job(k);
    };
    std::vector<int> items(std::size_t(count > 0 ? count : 0));
    for (int k = 0; k < count; ++k)
        items[std::size_t(k)] = k;
    std::optional<stacking::ParallelResults<int, decltype(guarded)>> pool;
    if (workers > 1 && count > 1)
        pool.emplace(guarded, std::move(items), workers, cancel);

    std::vector<R> out;
    out.reserve(std::size_t(count > 0 ? count : 0));
    for (int k = 0; k < count; ++k) {
        if (cancel.is_set())
            return std::nullopt;
        before(k);
        std::optional<R> r;
        if (pool) {
            std::optional<std::optional<R>> got = pool->next();
            if (!got)
                return std::nullopt;
            r = std::move(*got);
        } else {
            r = guarded(k);
        }
        if (!r)
            return std::nullopt;
        out.push_back(std::move(*r));
    }
    return out;
}

}  // namespace brennic::batch
