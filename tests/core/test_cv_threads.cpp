#include "core/cv_threads.h"

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <optional>

using namespace brennic;

TEST(CvThreads, OverlappingGuardsRestoreOnlyAtTheLastEnd)
{
    cv::setNumThreads(4);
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
