// Detail images, features and pair registration, mostly on hand-built
// features whose matches and geometry are known exactly.
#include "batch/mosaic_register.h"
#include "core/cv_threads.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <vector>

namespace brennic::batch {
namespace {

// Panel a's features at known points with distinct descriptors; panel b sees
// the same points through the inverse of M (M maps b onto a).
struct HandPair {
    PanelFeatures a, b;
};

// Rotation by the angle in degrees and uniform scaling, followed by the translation.
cv::Matx23d similarity(double scale, double angle_deg, double tx, double ty)
{
    const double t = angle_deg * CV_PI / 180.0;
    return {scale * std::cos(t), -scale * std::sin(t), tx, scale * std::sin(t), scale * std::cos(t), ty};
}

// Row i of both descriptor sets is identical, so point i matches point i at distance 0 and the
// other rows are far off. Up to seven points lie in one row of the grid, and further ones start
// new rows. The fixed seed makes each call repeatable.
HandPair hand_pair(int count, const cv::Matx23d& M)
{
    cv::RNG rng(5);
    HandPair p;
    p.a.descriptors = cv::Mat(count, 32, CV_32F);
    rng.fill(p.a.descriptors, cv::RNG::UNIFORM, 0.0, 100.0);
    p.b.descriptors = p.a.descriptors.clone();
    const cv::Matx33d Minv = h3(M).inv();
    for (int i = 0; i < count; ++i) {
        // The grid steps of 37 and 41 pixels exceed the jitter of up to 9, so points stay at least
        // 28 pixels apart; the jitter keeps them off exact lines.
        const cv::Point2f pa(float(40 + 37 * (i % 7) + rng.uniform(0.0, 9.0)),
                             float(30 + 41 * (i / 7) + rng.uniform(0.0, 9.0)));
        // M maps b onto a, so b's point is the inverse applied to a's point, and a registration of
        // the pair should give back M.
        const cv::Vec3d q = Minv * cv::Vec3d(pa.x, pa.y, 1.0);
        p.a.keypoints.emplace_back(pa, 3.0f);
        p.b.keypoints.emplace_back(cv::Point2f(float(q[0]), float(q[1])), 3.0f);
    }
    return p;
}

// A detail image with a few thousand keypoints.
cv::Mat textured_detail()
{
    cv::Mat g(700, 1000, CV_32F);
    cv::RNG(9).fill(g, cv::RNG::NORMAL, 0.5, 0.1);
    // The blur turns single-pixel noise into blobs a few pixels wide that the detector can find;
    // the kernel size of 0 is derived from the sigma of 2.
    cv::GaussianBlur(g, g, cv::Size(0, 0), 2.0);
    return mosaic_detail(g, 1.0);
}

TEST(MosaicDetail, Scale_ReducesOnlyBelowOne)
{
    cv::Mat g(800, 1000, CV_32F);
    cv::randu(g, 0.0, 1.0);
    // cv::Size is width first: 800 rows by 1000 columns at 0.5 become 500 × 400. A scale of 1.5
    // leaves the size alone, as panels are never enlarged.
    EXPECT_EQ(mosaic_detail(g, 0.5).size(), cv::Size(500, 400));
    EXPECT_EQ(mosaic_detail(g, 1.0).size(), cv::Size(1000, 800));
    EXPECT_EQ(mosaic_detail(g, 1.5).size(), cv::Size(1000, 800));
    EXPECT_EQ(mosaic_detail(g, 0.5).type(), CV_8U);
}

TEST(MosaicDetail, FlatPanel_AllZero)
{
    // A constant panel has no contrast to stretch. Anything but zeros here would hand the detector
    // false detail.
    const cv::Mat g(120, 90, CV_32F, cv::Scalar(0.6));
    const cv::Mat det = mosaic_detail(g, 1.0);
    EXPECT_EQ(cv::countNonZero(det), 0);
}

TEST(MosaicDetail, Stretch_SpansTheFullRangeAndIgnoresBrightness)
{
    cv::Mat g(300, 300, CV_32F);
    cv::randn(g, 0.5, 0.1);
    cv::GaussianBlur(g, g, cv::Size(0, 0), 2.0);
    const cv::Mat det = mosaic_detail(g, 1.0);
    double lo, hi;
    cv::minMaxLoc(det, &lo, &hi);
    EXPECT_EQ(lo, 0.0);
    EXPECT_EQ(hi, 255.0);
    // A brighter copy with an added level keeps nearly the same detail.
    const cv::Mat brighter = mosaic_detail(g * 1.0 + 0.3, 1.0);
    cv::Mat diff;
    cv::absdiff(det, brighter, diff);
    // One grey level is allowed for rounding; NORM_INF is the largest single difference, so no
    // pixel may exceed it.
    EXPECT_LE(cv::norm(diff, cv::NORM_INF), 1.0);
}

TEST(MosaicFeatures, TexturedDetail_SiftWithL2)
{
    cv::Mat g(400, 400, CV_32F);
    cv::randn(g, 0.5, 0.1);
    cv::GaussianBlur(g, g, cv::Size(0, 0), 2.0);
    const PanelFeatures f = mosaic_features(mosaic_detail(g, 1.0));
    EXPECT_EQ(f.norm, cv::NORM_L2);
    EXPECT_GT(f.keypoints.size(), 100u);
    // Matching refers to keypoints by descriptor row, so the two counts must agree.
    EXPECT_EQ(f.descriptors.rows, int(f.keypoints.size()));
}

TEST(MosaicFeatures, BlankDetail_NoDescriptorsAndNoPair)
{
    const PanelFeatures blank = mosaic_features(cv::Mat(200, 200, CV_8U, cv::Scalar(0)));
    EXPECT_TRUE(blank.keypoints.empty());
    EXPECT_TRUE(blank.descriptors.empty());
    // The other panel has 30 good features, so the missing pair is due to the blank one alone.
    const HandPair p = hand_pair(30, similarity(1.0, 0.0, 5.0, 5.0));
    const PairResult r = mosaic_pair(p.a, blank);
    EXPECT_FALSE(r.M);
    EXPECT_EQ(r.n, 0);
}

TEST(MosaicPair, RatioTest_StrictlyBelowThreeQuarters)
{
    const std::vector<std::vector<cv::DMatch>> knn{
        {cv::DMatch(0, 5, 3.0f), cv::DMatch(0, 6, 4.0f)},   // exactly 0.75: dropped
        {cv::DMatch(1, 7, 2.99f), cv::DMatch(1, 2, 4.0f)},  // kept
        {cv::DMatch(2, 1, 0.0f)},                           // one neighbour: dropped
        {},                                                 // none: dropped
        {cv::DMatch(4, 3, 0.0f), cv::DMatch(4, 9, 0.0f)},   // ambiguous: dropped
        {cv::DMatch(5, 0, 1.0f), cv::DMatch(5, 8, 10.0f)},  // kept
    };
    // The test is strict: 2.99 / 4 = 0.7475 passes and 0.75 does not. For two zero distances 0 < 0
    // is false, which drops the ambiguous match without a special case. Kept matches stay in query
    // order.
    const std::vector<cv::DMatch> good = ratio_test(knn);
    ASSERT_EQ(good.size(), 2u);
    EXPECT_EQ(good[0].queryIdx, 1);
    EXPECT_EQ(good[0].trainIdx, 7);
    EXPECT_EQ(good[1].queryIdx, 5);
}

TEST(MosaicPair, ScaleBounds_BothEndsExcluded)
{
    struct Case {
        double sc;
        bool ok;
    };
    // Both limits are exclusive, which the values a hair inside them pin down. The reciprocal of
    // the lower limit, about 1.1765, still lies inside the range.
    for (const Case& c : {Case{0.85, false}, Case{0.8500001, true}, Case{0.86, true}, Case{1.0, true},
                          Case{1.17, true}, Case{1.1799999, true}, Case{1.18, false}, Case{1.0 / 0.85, true}})
        EXPECT_EQ(scale_accepted(c.sc), c.ok) << c.sc;
}

TEST(MosaicPair, HandBuiltSimilarities_AcceptedWithinTheScaleRange)
{
    struct Case {
        double scale, angle;
        bool accepted;
    };
    // Only the scale is limited: a turn of 170 degrees passes, while 0.84 and 1.19 fall just
    // outside whatever the angle.
    for (const Case& c : {Case{0.86, 170.0, true}, Case{1.17, -35.0, true}, Case{1.0, 3.0, true},
                          Case{0.84, 10.0, false}, Case{1.19, 0.0, false}}) {
        const cv::Matx23d M = similarity(c.scale, c.angle, 120.0, -40.0);
        const HandPair p = hand_pair(40, M);
        const PairResult r = mosaic_pair(p.a, p.b);
        // This has to stop the test on a mismatch, because the matrix is dereferenced below.
        ASSERT_EQ(bool(r.M), c.accepted) << c.scale;
        if (!c.accepted) {
            // A refused scale also clears the inlier count, though all 40 points fitted.
            EXPECT_EQ(r.n, 0);
            continue;
        }
        EXPECT_EQ(r.n, 40);
        // The translation gets the wider tolerance, since a small error in the other entries is
        // multiplied by coordinates of up to a few hundred pixels.
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 3; ++j)
                EXPECT_NEAR((*r.M)(i, j), M(i, j), j == 2 ? 1e-3 : 1e-5);
    }
}

TEST(MosaicPair, SevenKeypoints_NotMatched)
{
    const cv::Matx23d M = similarity(1.0, 0.0, 3.0, 4.0);
    // Seven keypoints are one short of the minimum even though they match perfectly; with eight,
    // each one counts as an inlier.
    HandPair seven = hand_pair(7, M);
    EXPECT_FALSE(mosaic_pair(seven.a, seven.b).M);
    HandPair eight = hand_pair(8, M);
    const PairResult r = mosaic_pair(eight.a, eight.b);
    ASSERT_TRUE(r.M);
    EXPECT_EQ(r.n, 8);
}

TEST(MosaicPair, SevenGoodMatches_NotRegistered)
{
    const cv::Matx23d M = similarity(1.0, 2.0, 3.0, 4.0);
    HandPair p = hand_pair(9, M);
    // a's last two descriptors are equal, so b's query for either of them
    // has two neighbours at the same distance: 7 good matches of 9.
    p.a.descriptors.row(7).copyTo(p.a.descriptors.row(8));
    // b's row is copied too; otherwise its query 8 would have no exact partner and the ratio test
    // could go either way.
    p.b.descriptors.row(7).copyTo(p.b.descriptors.row(8));
    // Nine keypoints pass the first minimum, so this refusal comes from the count of good matches
    // after the ratio test.
    const PairResult seven = mosaic_pair(p.a, p.b);
    EXPECT_FALSE(seven.M);
    EXPECT_EQ(seven.n, 0);

    // With ten points and one equal pair, 10 - 2 = 8 good matches remain, which is just enough.
    HandPair q = hand_pair(10, M);
    q.a.descriptors.row(8).copyTo(q.a.descriptors.row(9));
    q.b.descriptors.row(8).copyTo(q.b.descriptors.row(9));
    const PairResult eight = mosaic_pair(q.a, q.b);
    ASSERT_TRUE(eight.M);
    EXPECT_EQ(eight.n, 8);
}

TEST(MosaicPair, FewInliers_StillReported)
{
    // Twelve inliers are fewer than the 20 that accept_pairs asks for. That limit belongs to the
    // layout step, so registration still returns the matrix and the true count.
    const HandPair p = hand_pair(12, similarity(1.0, 1.0, 50.0, 20.0));
    const PairResult r = mosaic_pair(p.a, p.b);
    ASSERT_TRUE(r.M);
    EXPECT_EQ(r.n, 12);
}

TEST(MosaicH3, AppendsTheHomogeneousRow)
{
    // The six entries are copied without arithmetic, so exact equality is required.
    const cv::Matx33d H = h3(cv::Matx23d(1, 0, 5, 0, 1, 7));
    const cv::Matx33d want(1, 0, 5, 0, 1, 7, 0, 0, 1);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(H.val[i], want.val[i]);
}

TEST(MosaicFeatures, SearchOnSeveralThreads_SameKeypointsAndDescriptors)
{
    // The thread count is fixed first, so that the baseline search really runs on one thread.
    pin_cv_single_thread();
    const cv::Mat det = textured_detail();
    const PanelFeatures one = mosaic_features(det);
    PanelFeatures many;
    {
        // The inner block limits this object's lifetime to the second search.
        const CvThreadsHere six(6);
        // If OpenCV did not take the six threads, both searches would run alike and the comparison
        // would prove nothing.
        ASSERT_EQ(cv::getNumThreads(), 6);
        many = mosaic_features(det);
    }
    ASSERT_GT(one.keypoints.size(), 100u);
    ASSERT_EQ(one.keypoints.size(), many.keypoints.size());
    for (std::size_t i = 0; i < one.keypoints.size(); ++i) {
        const cv::KeyPoint &a = one.keypoints[i], &b = many.keypoints[i];
        // Keypoints are compared by position and without tolerance, so a different order or a
        // changed last bit fails.
        ASSERT_TRUE(a.pt == b.pt && a.size == b.size && a.angle == b.angle && a.response == b.response &&
                    a.octave == b.octave && a.class_id == b.class_id)
            << i;
    }
    // Equal sizes come first because the byte count below is taken from one matrix and used to
    // read both.
    ASSERT_EQ(one.descriptors.size(), many.descriptors.size());
    // The rows are read as a single block, which relies on continuous descriptor matrices.
    EXPECT_EQ(std::memcmp(one.descriptors.data, many.descriptors.data,
                          one.descriptors.total() * one.descriptors.elemSize()),
              0);
}

}  // namespace
}  // namespace brennic::batch
