#include "core/cv_threads.h"

#include <opencv2/core.hpp>

#include <mutex>

namespace brennic {

namespace {
std::mutex g_mutex;
int g_depth = 0;
int g_saved = 0;
}  // namespace

CvSingleThreadGuard::CvSingleThreadGuard()
{
    std::lock_guard lock(g_mutex);
    if (g_depth++ == 0) {
        g_saved = cv::getNumThreads();
        cv::setNumThreads(1);
    }
}

CvSingleThreadGuard::~CvSingleThreadGuard()
{
    std::lock_guard lock(g_mutex);
    if (--g_depth == 0)
        cv::setNumThreads(g_saved);
}

}  // namespace brennic
