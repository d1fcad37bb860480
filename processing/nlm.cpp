#include "processing/nlm.h"

#include "processing/strips.h"

#include <opencv2/photo.hpp>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace brennic::processing {

namespace {

// A pixel's result reads the 15 x 15 search window of 5 x 5 templates
// around it: 7 + 2 rows each way. Its integer sums do not depend on where a
// stripe starts (the library splits the same way on its own threads).
constexpr int kReach = 9;
constexpr int kStripRows = 128;

}  // namespace

cv::Mat nlm_u16(const cv::Mat& img_u16, float h)
{
    if (img_u16.type() != CV_16UC1)
        throw std::invalid_argument("nlm_u16: expected a single-channel 16-bit image");
    const std::vector<float> hs{h};
    Strips* st = current_strips();
    if (!st || st->busy() || st->threads() < 2 || img_u16.rows < 2 * kStripRows) {
        cv::Mat out;
        cv::fastNlMeansDenoising(img_u16, out, hs, 5, 15, cv::NORM_L1);
        return out;
    }
    cv::Mat out(img_u16.size(), CV_16UC1);
    st->rows(
        img_u16.rows,
        [&](int y0, int y1) {
            const int a = std::max(0, y0 - kReach), b = std::min(img_u16.rows, y1 + kReach);
            // A copy: the strip is filtered as an image of its own.
            const cv::Mat part = img_u16.rowRange(a, b).clone();
            cv::Mat den;
            cv::fastNlMeansDenoising(part, den, hs, 5, 15, cv::NORM_L1);
            den.rowRange(y0 - a, y1 - a).copyTo(out.rowRange(y0, y1));
        },
        kStripRows);
    return out;
}

}  // namespace brennic::processing
