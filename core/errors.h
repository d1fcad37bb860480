#pragma once
// Failures meant for the user carry the finished Spanish sentence that the
// window shows unchanged.
#include <stdexcept>
#include <string>

namespace brennic {

class UserError : public std::runtime_error {
public:
    explicit UserError(const std::string& message) : std::runtime_error(message) {}
};

// Size refusals that callers tell apart from other user errors (a master that
// does not fit a frame, a zone too large, an image over a pixel budget).
class SizeError : public UserError {
public:
    using UserError::UserError;
};

// "<type>: <what>" for the last line of an unexpected failure's report.
std::string describe_exception(const std::exception& e);

}  // namespace brennic
