/*
 * Checks the lazy, ordered result sequence of iter_parallel and the reusable index loop of
 * ParallelFor, using counters and logs that jobs write from pool threads. Pulls drive a sequence:
 * next() submits a batch of twice the worker count when the previous one is used up, and hands
 * results over in item order. Cancellation is looked at between batches, and a job's exception
 * leaves next() at that item's place. State that jobs capture by reference is declared before the
 * sequence, so it outlives them.
 */
#include "stacking/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace brennic;
using namespace brennic::stacking;

namespace {

// Each item equals its index, so range(k) is also the expected list of the first k results. n must
// not be negative, as the cast would make it huge.
std::vector<int> range(int n)
{
    std::vector<int> v(static_cast<std::size_t>(n));
    std::iota(v.begin(), v.end(), 0);
    return v;
}

// Records which items started, and when relative to the consumer's pulls.
struct Log {
    std::mutex m;
    std::vector<int> started;
    void start(int i)
    {
        std::lock_guard l(m);
        started.push_back(i);
    }
    // Returns a copy made under the lock, so a test can sort or walk it while jobs may still be
    // appending.
    std::vector<int> snapshot()
    {
        std::lock_guard l(m);
        return started;
    }
};

}  // namespace

TEST(DefaultWorkers, ProcessorCounts_ClampedToOneToEight)
{
    EXPECT_EQ(default_workers_for(16), 8);
    EXPECT_EQ(default_workers_for(8), 8);
    EXPECT_EQ(default_workers_for(3), 3);
    EXPECT_EQ(default_workers_for(1), 1);
    // Zero does not go to the lower bound 1 but gives 2.
    EXPECT_EQ(default_workers_for(0), 2);
    // The result depends on the machine, so only its range can be checked.
    int d = default_workers();
    EXPECT_GE(d, 1);
    EXPECT_LE(d, 8);
}

TEST(IterParallel, EmptyList_NoJobRuns)
{
    std::atomic<int> calls{0};
    auto seq = iter_parallel([&](const int& i) { ++calls; return i; }, std::vector<int>{}, 4, CancelToken{});
    EXPECT_FALSE(seq.next().has_value());
    EXPECT_EQ(calls.load(), 0);
}

TEST(IterParallel, Lazy_NothingRunsBeforeFirstPull)
{
    std::atomic<int> calls{0};
    {
        // The inner scope destroys the sequence without a pull, so the second check covers the
        // destructor as well as the construction.
        auto seq = iter_parallel([&](const int& i) { ++calls; return i; }, range(10), 2, CancelToken{});
        EXPECT_EQ(calls.load(), 0);
    }
    EXPECT_EQ(calls.load(), 0);
}

TEST(IterParallel, LaterJobFinishesFirst_ResultsInItemOrder)
{
    // Job 0 waits until job 1 has finished, so results complete out of order.
    std::mutex m;
    std::condition_variable cv;
    bool one_done = false;
    auto fn = [&](const int& i) {
        if (i == 0) {
            std::unique_lock l(m);
            // The predicate is tested before sleeping, so if job 1 has already finished, its
            // missed notification does no harm. The time limit keeps the wait finite.
            cv.wait_for(l, std::chrono::seconds(10), [&] { return one_done; });
        }
        if (i == 1) {
            // Setting the flag under the waiter's mutex keeps the change from falling between its
            // test of the predicate and its sleep.
            std::lock_guard l(m);
            one_done = true;
            cv.notify_all();
        }
        return i * 10;
    };
    auto seq = iter_parallel(fn, range(10), 2, CancelToken{});
    std::vector<int> got;
    // The loop tests whether there is a result, not its value, so the 0 from item 0 does not end
    // it.
    while (auto r = seq.next())
        got.push_back(*r);
    std::vector<int> want;
    for (int i = 0; i < 10; ++i)
        want.push_back(i * 10);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(one_done);
}

TEST(IterParallel, Batches_NextBatchStartsOnlyAfterPullPastLastResult)
{
    // workers 2: batches 0-3, 4-7, 8-9.
    Log log;
    auto seq = iter_parallel([&](const int& i) { log.start(i); return i; }, range(10), 2, CancelToken{});
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(*seq.next(), i);
    // Every job of batch 0 has been handed over; batch 1 is not submitted yet.
    std::vector<int> s = log.snapshot();
    // Two workers may log their starts in either order, so only the set of items is compared.
    std::sort(s.begin(), s.end());
    EXPECT_EQ(s, (std::vector<int>{0, 1, 2, 3}));
    // This fifth pull is the one that submits items 4-7.
    ASSERT_EQ(*seq.next(), 4);
    for (int i = 5; i < 10; ++i)
        ASSERT_EQ(*seq.next(), i);
    EXPECT_FALSE(seq.next().has_value());
    // A pull after the end must stay empty.
    EXPECT_FALSE(seq.next().has_value());
    EXPECT_EQ(log.snapshot().size(), 10u);
}

TEST(IterParallel, OneWorker_JobsRunInItemOrder)
{
    Log log;
    auto seq = iter_parallel([&](const int& i) { log.start(i); return i; }, range(7), 1, CancelToken{});
    int n = 0;
    while (seq.next())
        ++n;
    EXPECT_EQ(n, 7);
    // Compared unsorted, unlike the two-worker log, because one worker must start the items in
    // list order.
    EXPECT_EQ(log.snapshot(), range(7));
}

TEST(IterParallel, CancelAlreadySet_EmptyAndNoJob)
{
    CancelToken cancel;
    cancel.set();
    std::atomic<int> calls{0};
    auto seq = iter_parallel([&](const int& i) { ++calls; return i; }, range(10), 2, cancel);
    EXPECT_FALSE(seq.next().has_value());
    EXPECT_EQ(calls.load(), 0);
}

TEST(IterParallel, CancelDuringBatch_BatchDeliveredThenEnds)
{
    // Set while batch 1 (items 4-7) runs: all of batch 1 arrives, batch 2 never runs.
    CancelToken cancel;
    Log log;
    auto fn = [&](const int& i) {
        log.start(i);
        if (i == 5)
            cancel.set();
        return i;
    };
    auto seq = iter_parallel(fn, range(12), 2, cancel);
    std::vector<int> got;
    while (auto r = seq.next())
        got.push_back(*r);
    EXPECT_EQ(got, range(8));
    // Delivered results alone would not show a job of batch 2 that ran and was discarded, so the
    // starts are checked too.
    for (int i : log.snapshot())
        EXPECT_LT(i, 8);
}

TEST(IterParallel, CancelWhileConsumerHandlesResult_TestedBeforeNextBatch)
{
    CancelToken cancel;
    Log log;
    auto seq = iter_parallel([&](const int& i) { log.start(i); return i; }, range(10), 2, cancel);
    std::vector<int> got;
    while (auto r = seq.next()) {
        got.push_back(*r);
        // Set in the middle of batch 0: results 2 and 3 still arrive, and the pull after 3 sees
        // the token before submitting items 4-7.
        if (*r == 1)
            cancel.set();
    }
    EXPECT_EQ(got, range(4));
    EXPECT_EQ(log.snapshot().size(), 4u);
}

TEST(IterParallel, FailureAtItemFive_EarlierResultsThenErrorAndNoLaterBatch)
{
    Log log;
    auto fn = [&](const int& i) {
        log.start(i);
        // Item 5 is in batch 1, so 0-4 arrive and the sixth pull throws. Items 6 and 7 may or may
        // not have started, hence only the bound of 8 below.
        if (i == 5)
            throw std::runtime_error("fotograma 5");
        return i;
    };
    auto seq = iter_parallel(fn, range(20), 2, CancelToken{});
    std::vector<int> got;
    try {
        while (auto r = seq.next())
            got.push_back(*r);
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "fotograma 5");
    }
    EXPECT_EQ(got, range(5));
    for (int i : log.snapshot())
        EXPECT_LT(i, 8);
    // The error is delivered once; after it the sequence has ended and does not go on to item 6.
    EXPECT_FALSE(seq.next().has_value());
}

TEST(IterParallel, DroppedEarly_RunningJobsAwaitedAndPoolJoined)
{
    std::atomic<int> finished{0};
    {
        auto seq = iter_parallel(
            [&](const int& i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                ++finished;
                return i;
            },
            range(100), 4, CancelToken{});
        // With 4 workers this pull submits 8 jobs, and the scope then closes with up to seven of
        // them unfinished.
        ASSERT_EQ(*seq.next(), 0);
    }
    // The destructor joined the pool: no job runs any more and none of a
    // later batch ever started.
    int now = finished.load();
    // An upper bound, since how many of the batch's waiting jobs still run after the drop is left
    // open.
    EXPECT_LE(now, 8);
    // Ten times a job's own sleep, so a job that outlived the pool would show as a changed count.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(finished.load(), now);
}

TEST(IterParallel, MoveOnlyResults_Delivered)
{
    // A unique_ptr cannot be copied, so this compiles only if results are moved all the way from
    // job to consumer.
    auto seq = iter_parallel([](const int& i) { return std::make_unique<int>(i); }, range(5), 3,
                             CancelToken{});
    int sum = 0;
    while (auto r = seq.next())
        sum += **r;
    EXPECT_EQ(sum, 10);
}

TEST(ParallelFor, Runs_EveryIndexOnceOnNamedThreads)
{
    for (int threads : {1, 3, 8}) {
        ParallelFor pf(threads);
        EXPECT_EQ(pf.threads(), threads);
        // Reused for several runs of different lengths, as a pass does per frame.
        for (int n : {0, 1, 5, 200}) {
            // Sized once at construction, because atomics can be neither copied nor moved. For n =
            // 0 it is empty and run() must make no call.
            std::vector<std::atomic<int>> hits(static_cast<std::size_t>(n));
            std::atomic<bool> bad_thread{false};
            // The second argument is a thread number from 0 to threads - 1, which callers can use
            // to index per-thread data.
            pf.run(n, [&](int i, int t) {
                if (t < 0 || t >= threads)
                    bad_thread = true;
                ++hits[static_cast<std::size_t>(i)];
            });
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(hits[static_cast<std::size_t>(i)].load(), 1) << threads << " " << n << " " << i;
            EXPECT_FALSE(bad_thread.load());
        }
    }
}

TEST(ParallelFor, FailingIndex_RethrownAfterRunningCallsReturn)
{
    ParallelFor pf(4);
    std::atomic<int> running{0};
    EXPECT_THROW(pf.run(100,
                        [&](int i, int) {
                            ++running;
                            std::this_thread::sleep_for(std::chrono::microseconds(200));
                            // Counted down before the throw, so the failing call also leaves the
                            // balance at zero.
                            --running;
                            if (i == 10)
                                throw std::runtime_error("strip");
                        }),
                 std::runtime_error);
    // Nothing is still running once run() has returned, and the pool is usable.
    EXPECT_EQ(running.load(), 0);
    std::atomic<int> count{0};
    // A run after the failure must reach all its indices and not throw the old error again.
    pf.run(10, [&](int, int) { ++count; });
    EXPECT_EQ(count.load(), 10);
}
