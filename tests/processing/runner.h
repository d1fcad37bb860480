#pragma once
// For tests: a pipeline call's strip runner of the given thread count made
// current while this lives, or none at all for 0 threads.
#include "processing/strips.h"

#include <optional>

namespace brennic::processing::testing {

class MaybeStrips {
public:
    explicit MaybeStrips(int threads)
    {
        if (threads > 0) {
            strips_.emplace(threads);
            scope_.emplace(*strips_);
        }
    }

private:
    std::optional<Strips> strips_;
    std::optional<StripScope> scope_;
};

}  // namespace brennic::processing::testing
