#pragma once
// Checks that a kernel left the arrays it was handed untouched.
#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

namespace brennic::processing::testing {

inline bool same_bits(const cv::Mat& a, const cv::Mat& b)
{
    if (a.size() != b.size() || a.type() != b.type())
        return false;
    const std::size_t row = a.cols * a.elemSize();
    for (int y = 0; y < a.rows; ++y)
        if (std::memcmp(a.ptr(y), b.ptr(y), row) != 0)
            return false;
    return true;
}

// Holds copies of the inputs and compares them after the call.
class Snapshot {
public:
    Snapshot(std::initializer_list<cv::Mat> inputs) : live_(inputs)
    {
        for (const cv::Mat& m : live_)
            copies_.push_back(m.clone());
    }
    void expect_unchanged() const
    {
        for (std::size_t i = 0; i < live_.size(); ++i)
            EXPECT_TRUE(same_bits(live_[i], copies_[i])) << "input " << i << " was written";
    }

private:
    std::vector<cv::Mat> live_, copies_;
};

}  // namespace brennic::processing::testing
