// The prominence layer's warp split into row strips gives the single call's pixels.
#include "processing/prominence_layer.h"

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

namespace {

using namespace brennic;

TEST(AlignLayerStrips, SameAsSingleCall)
{
    cv::Mat layer(301, 437, CV_32FC3);
    // The fixed seed gives the same noise in each run, and the range starts at -0.1 so that
    // negative levels go through the comparison too.
    cv::RNG(9).fill(layer, cv::RNG::UNIFORM, -0.1, 1.0);
    for (int channels : {1, 3}) {
        const cv::Mat one =
            processing::align_layer(layer, 280, 410, channels, {210, 150, 120}, {200, 141, 118.6}, -2.25, 1.5, 1.015);
        for (int threads : {2, 8}) {
            const cv::Mat split = processing::align_layer(layer, 280, 410, channels, {210, 150, 120},
                                                          {200, 141, 118.6}, -2.25, 1.5, 1.015, threads);
            // cv::norm needs both images to be of one type, so a mismatch must end the test here.
            ASSERT_EQ(split.type(), one.type());
            EXPECT_EQ(cv::norm(one, split, cv::NORM_INF), 0.0) << channels << " " << threads;
        }
    }
}

}  // namespace
