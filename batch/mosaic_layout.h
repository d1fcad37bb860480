#pragma once
// The graph step of the mosaic layout: which registered pairs count, the
// reference panel, and the placement of every panel in the reference panel's
// pixel frame. Positions are (x, y, 1) columns in full-size pixels; a matrix
// acts from the left, the rightmost factor first.
#include "batch/mosaic_register.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace brennic::batch {

// Least inlier count with which a registered pair counts.
constexpr int MOSAIC_MIN_INLIERS = 20;

// One direction of an accepted pair: M maps panel j onto panel i.
struct PairLink {
    int i = 0, j = 0;
    cv::Matx33d M;
    int ninl = 0;
};
// Insertion order: for each accepted pair in registration order, (i, j) then
// (j, i).
using PairMap = std::vector<PairLink>;

// T[k] maps panel k into the reference panel; order lists the panels in the
// order they were placed (the reference first).
struct Placement {
    int ref = 0;
    std::vector<int> order;
    std::vector<cv::Matx33d> T;
};

// Panel names, "panel 1", "panel 2", ... when none are given.
std::vector<std::string> panel_names(const std::vector<std::string>& names, int n);

// regs holds the registrations of every pair i < j, i ascending then j, in
// detection-scale pixels at scale sc; the accepted ones come back in
// full-size pixels.
PairMap accept_pairs(const std::vector<PairResult>& regs, int n, double sc);

// Inlier total of every panel over the accepted pairs.
std::vector<int> inlier_totals(const PairMap& pairs, int n);

// First maximum of the totals.
int choose_reference(const std::vector<int>& deg);

// Greedy growth from the reference along the strongest links; fails naming
// the panels that no accepted pair joins to the reference.
Placement place_panels(const PairMap& pairs, int n, int ref, const std::vector<std::string>& names);

}  // namespace brennic::batch
