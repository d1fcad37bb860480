#pragma once
// The processing presets, whose table lives with the processing parameters
// so that computing code can apply them.
#include "processing/presets.h"

namespace brennic::app {

using processing::find_preset;
using processing::Preset;
using processing::PRESETS;

}  // namespace brennic::app
