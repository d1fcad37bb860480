// The integer matcher against cv::BFMatcher, match for match and bit for bit.
#include "batch/mosaic_match.h"
#include "batch/mosaic_register.h"

#include <gtest/gtest.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace brennic::batch {
namespace {

// Fills a float matrix with whole numbers from 0 to hi inclusive; the upper bound of uniform is
// exclusive, hence hi + 1.
cv::Mat whole_numbers(int rows, int cols, int hi, std::uint64_t seed)
{
    cv::Mat m(rows, cols, CV_32F);
    cv::RNG rng(seed);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            m.at<float>(r, c) = float(rng.uniform(0, hi + 1));
    return m;
}

// Demands the same lists in the same order, not just equally good ones, so the rule for breaking
// ties is tested too.
void expect_as_bfmatcher(const cv::Mat& query, const cv::Mat& train, int k, const std::string& what)
{
    std::vector<std::vector<cv::DMatch>> want;
    // Cross-checking has to stay off, because OpenCV allows it only with k = 1.
    cv::BFMatcher(cv::NORM_L2, false).knnMatch(query, train, want, k);
    const std::vector<std::vector<cv::DMatch>> got = knn_match(match_rows(query), match_rows(train), k);
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < want.size(); ++i) {
        // The list lengths are compared before indexing: with k = 5 and three train rows each list
        // holds three matches.
        ASSERT_EQ(got[i].size(), want[i].size()) << what << " query " << i;
        for (std::size_t s = 0; s < want[i].size(); ++s) {
            const cv::DMatch &g = got[i][s], &w = want[i][s];
            EXPECT_EQ(g.queryIdx, w.queryIdx) << what << " query " << i;
            EXPECT_EQ(g.trainIdx, w.trainIdx) << what << " query " << i << " rank " << s;
            EXPECT_EQ(g.imgIdx, w.imgIdx) << what;
            // Comparing the bytes is stricter than ==, so a distance that differs only in its last
            // bit fails.
            EXPECT_EQ(std::memcmp(&g.distance, &w.distance, sizeof(float)), 0)
                << what << " query " << i << ": " << g.distance << " vs " << w.distance;
        }
    }
}

TEST(MosaicMatch, SameMatchesAsBruteForce)
{
    struct Case {
        std::string what;
        cv::Mat query, train;
        int k;
    };
    const cv::Mat many = whole_numbers(300, 128, 255, 1);
    // Few distinct values: many equal distances, ties broken by train order.
    const cv::Mat coarse_q = whole_numbers(200, 128, 1, 2), coarse_t = whole_numbers(150, 128, 1, 3);
    cv::Mat dup = whole_numbers(40, 128, 255, 4);
    // Rows 3, 17 and 30 become equal. A query for any of them has three neighbours at distance 0,
    // and with k = 2 train order decides which one is left out.
    dup.row(3).copyTo(dup.row(17));
    dup.row(3).copyTo(dup.row(30));
    cv::Mat frac = whole_numbers(50, 128, 255, 5);
    // One half in row 7 is enough to break the whole-number condition, and the ranges used below
    // contain that row on both sides.
    frac.at<float>(7, 9) += 0.5f;
    // Rows near the top of the range give squared distances near 2^23.
    cv::Mat far_q(6, 128, CV_32F, cv::Scalar(255)), far_t(9, 128, CV_32F, cv::Scalar(0));
    // Against zeros the squared distance is 128 × 255² = 8,323,200, just under 2^23 = 8,388,608.
    // The value r in column r sets the rows slightly apart: row 8 comes 4,016 lower and is the
    // nearest.
    for (int r = 0; r < far_t.rows; ++r)
        far_t.at<float>(r, r) = float(r);
    // The slices also vary the row counts between even and odd (150, 151, 37, 7) and down to a
    // single train row, where groups of rows leave a remainder.
    const std::vector<Case> cases{
        {"random", many.rowRange(0, 150), many.rowRange(150, 300), 2},
        {"random k 1", many.rowRange(0, 150), many.rowRange(150, 300), 1},
        {"random k 3", many.rowRange(0, 151), many.rowRange(150, 300), 3},
        {"query in train", many.rowRange(0, 37), many, 2},
        {"ties", coarse_q, coarse_t, 2},
        {"ties k 4", coarse_q, coarse_t, 4},
        {"duplicates", dup, dup, 2},
        {"duplicates k 3", dup.rowRange(0, 9), dup, 3},
        {"one train row", many.rowRange(0, 5), many.rowRange(9, 10), 2},
        {"k beyond the set", many.rowRange(0, 5), many.rowRange(10, 13), 5},
        {"odd train count", many.rowRange(0, 7), many.rowRange(20, 27), 2},
        {"32 columns", whole_numbers(60, 32, 255, 6), whole_numbers(45, 32, 255, 7), 2},
        {"not whole numbers", frac.rowRange(0, 20), frac.rowRange(5, 50), 2},
        {"largest distances", far_q, far_t, 2},
    };
    for (const Case& c : cases)
        expect_as_bfmatcher(c.query, c.train, c.k, c.what);
}

TEST(MosaicMatch, SiftDescriptorsAreWholeNumbersAndMatchAsBruteForce)
{
    cv::Mat g(400, 500, CV_32F);
    cv::RNG(11).fill(g, cv::RNG::NORMAL, 0.0, 1.0);
    cv::GaussianBlur(g, g, cv::Size(0, 0), 2.0);
    const PanelFeatures a = mosaic_features(mosaic_detail(g, 1.0));
    // The second panel is a cut-out of the first, so true matches exist. Cloning gives it its own
    // continuous memory.
    const PanelFeatures b = mosaic_features(mosaic_detail(g(cv::Rect(40, 30, 400, 340)).clone(), 1.0));
    // Too few keypoints would make the comparison pass while testing almost nothing.
    ASSERT_GT(a.keypoints.size(), 100u);
    if (a.norm != cv::NORM_L2)
        GTEST_SKIP() << "no SIFT in this OpenCV";
    // Codes are present only for whole-number descriptors, so this shows that SIFT's floats take
    // the integer route.
    EXPECT_FALSE(match_rows(a.descriptors).codes.empty());
    expect_as_bfmatcher(b.descriptors, a.descriptors, 2, "sift");
}

}  // namespace
}  // namespace brennic::batch
