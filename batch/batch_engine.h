#pragma once
// The batch engine: the inputs of a folder in observation order, and the
// unattended grading, stacking and processing of each of them.
#include "sources/natural_key.h"

#include <string>
#include <vector>

namespace brennic::batch {

// Input extensions: ".ser" and the video extensions.
bool is_batch_input_name(const std::string& name);

// The natural key of a name (the image sequences' order).
inline sources::NaturalKey _natural_key(const std::string& s) { return sources::natural_key(s); }

// SER files, videos and sub-folders of at least two images of `folder`,
// ordered by observation time (inputs without one last), then by the
// natural order of their names. Each input is opened only to read its
// time; one that cannot be opened is listed without a time. Throws
// std::filesystem_error when the folder or an examined sub-folder cannot be
// listed.
std::vector<std::string> list_ser_files(const std::string& folder);

}  // namespace brennic::batch
