// The program fixes OpenCV to one thread at start; the pipeline is tested
// as it runs there.
#include "core/cv_threads.h"

#include <gtest/gtest.h>

namespace {

class OneOpenCvThread : public ::testing::Environment {
public:
    void SetUp() override { brennic::pin_cv_single_thread(); }
};

[[maybe_unused]] ::testing::Environment* const kOneOpenCvThread =
    ::testing::AddGlobalTestEnvironment(new OneOpenCvThread);

}  // namespace
