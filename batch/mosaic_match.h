#pragma once
// Exact k-nearest matching of L2 descriptors that are whole numbers 0..255
// (what SIFT gives): squared distances are then exact integers whatever the
// order of the sums, so an integer dot-product kernel finds the very
// distances, neighbours and tie order of a brute-force matcher, several
// times faster. Anything else goes to cv::BFMatcher.
#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace brennic::batch {

// Descriptors prepared for matching: rows as 16-bit integers and their
// squared norms. A pair prepares both panels again: it costs about a
// millisecond, against the matching itself. codes is empty when the rows are not whole numbers 0..255
// (or not float), and matching then falls back to cv::BFMatcher.
struct MatchRows {
    cv::Mat descriptors;
    cv::Mat codes;  // CV_16S, rows x cols padded to a multiple of 16
    std::vector<std::int32_t> norms;
};

MatchRows match_rows(const cv::Mat& descriptors);

// The same result as cv::BFMatcher(norm).knnMatch(query, train, out, k):
// per query row its k nearest train rows (fewer when train has fewer),
// nearest first, ties to the lower train index.
std::vector<std::vector<cv::DMatch>> knn_match(const MatchRows& query, const MatchRows& train, int k,
                                               int norm = cv::NORM_L2);

}  // namespace brennic::batch
