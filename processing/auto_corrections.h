#pragma once
// A one-off look at the stack that proposes the illumination correction and
// the deconvolution settings matching the blur of the limb, with a short
// Spanish line explaining each proposal. It changes nothing itself.
// Runs on the interface thread; stores nothing.
#include "geometry/types.h"

#include <opencv2/core.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brennic::processing {

struct AutoProposal {
    // Slider units, keyed like the processing parameters: any of "illum",
    // "rl_sigma", "rl_iter", "rl_amount".
    std::map<std::string, double> vals;
    // The illumination line, then the blur line, each when proposed.
    std::vector<std::string> info;
};

// Empty without a disc or with R <= 50 px.
AutoProposal auto_corrections(const cv::Mat& stack, const std::optional<geometry::Disc>& disc);

}  // namespace brennic::processing
