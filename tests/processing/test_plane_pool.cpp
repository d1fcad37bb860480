#include "processing/plane_pool.h"
#include "processing/strips.h"

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace brennic::processing {
namespace {

const cv::Size kBig(1024, 1100);  // a float plane above the pool's size

TEST(PlanePool, PlanesFreedInACallAreReused_OthersAreNot)
{
    PlanePool pool;
    const PoolUse use(&pool);
    const uchar* first = nullptr;
    {
        cv::Mat a(kBig, CV_32F, cv::Scalar(1));
        first = a.data;
    }
    cv::Mat b(kBig, CV_32F);
    EXPECT_EQ(b.data, first);
    // Another size, or a small array, does not take it.
    cv::Mat c(kBig, CV_32FC3), d(8, 8, CV_32F);
    EXPECT_NE(c.data, first);
    EXPECT_EQ(d.u->currAllocator, cv::Mat::getStdAllocator());
}

TEST(PlanePool, PlanesOutliveTheirCall_AndAreFreedOnAnyThread)
{
    cv::Mat kept;
    {
        PlanePool pool;
        const PoolUse use(&pool);
        kept = cv::Mat(kBig, CV_32F, cv::Scalar(2));
        cv::Mat gone(kBig, CV_32F, cv::Scalar(3));
    }
    EXPECT_EQ(kept.at<float>(1099, 1023), 2.0f);
    // Freed on another thread after the pool has closed.
    std::thread([m = std::move(kept)]() mutable { m.release(); }).join();
    // Without a pool in use, arrays are OpenCV's own.
    const cv::Mat plain(kBig, CV_32F);
    EXPECT_EQ(plain.u->currAllocator, cv::Mat::getStdAllocator());
}

TEST(PlanePool, StripsTakeNoPlanesFromThePool)
{
    Strips st(3);
    const StripScope scope(st);
    const cv::Mat whole(kBig, CV_32F);
    EXPECT_NE(whole.u->currAllocator, cv::Mat::getStdAllocator());
    bool any_pooled = false;
    std::mutex m;
    st.rows(64, [&](int, int) {
        const cv::Mat part(kBig, CV_32F);
        const std::lock_guard<std::mutex> lock(m);
        any_pooled = any_pooled || part.u->currAllocator != cv::Mat::getStdAllocator();
    });
    EXPECT_FALSE(any_pooled);
}

}  // namespace
}  // namespace brennic::processing
