/*
 * Exercises the guards that hold OpenCV's process-wide thread count at one. Overlapping guards
 * share that count, a pin outlasts them, and CvThreadsHere widens only loops started by its own
 * thread. The last test counts the thread ids a loop really uses, besides reading the setting.
 */
#include "core/cv_threads.h"

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

using namespace brennic;

TEST(CvThreads, OverlappingGuardsRestoreOnlyAtTheLastEnd)
{
    cv::setNumThreads(4);
    // Optionals let the guard made first end first, an order nested scopes cannot give.
    std::optional<CvSingleThreadGuard> a, b;
    a.emplace();
    EXPECT_EQ(cv::getNumThreads(), 1);
    b.emplace();
    a.reset();  // the first job ends while the second still runs
    EXPECT_EQ(cv::getNumThreads(), 1);
    b.reset();
    EXPECT_EQ(cv::getNumThreads(), 4);
}

TEST(CvThreads, PinnedProcessNeverSwitches)
{
    // Each test runs in a process of its own under CTest, so pinning stays here.
    pin_cv_single_thread();
    EXPECT_EQ(cv::getNumThreads(), 1);
    {
        CvSingleThreadGuard g;
        EXPECT_EQ(cv::getNumThreads(), 1);
    }
    EXPECT_EQ(cv::getNumThreads(), 1);
}

TEST(CvThreads, ThreadsHere_SpreadOnlyThisThreadsLoops)
{
    pin_cv_single_thread();
    // Thread ids of a loop of 64 short items.
    auto ids = [] {
        std::mutex m;
        std::set<std::thread::id> seen;
        cv::parallel_for_(cv::Range(0, 64), [&](const cv::Range& r) {
            for (int i = r.start; i < r.end; ++i) {
                // Without the sleep one thread could finish all 64 items before another wakes, and
                // the count above one would fail by chance.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                std::lock_guard lock(m);
                seen.insert(std::this_thread::get_id());
            }
        });
        return seen.size();
    };
    EXPECT_EQ(ids(), 1u);
    {
        const CvThreadsHere four(4);
        EXPECT_EQ(cv::getNumThreads(), 4);
        EXPECT_GT(ids(), 1u);
        std::size_t other = 0;
        int other_threads = 0;
        // Runs while four is alive, so the override must not leak; join comes before other is
        // read.
        std::thread t([&] {
            other = ids();
            other_threads = cv::getNumThreads();
        });
        t.join();
        EXPECT_EQ(other, 1u);
        EXPECT_EQ(other_threads, 1);
    }
    EXPECT_EQ(cv::getNumThreads(), 1);
    EXPECT_EQ(ids(), 1u);
}
