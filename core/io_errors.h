#pragma once
// One Spanish sentence for each way a local file can fail to be written or
// read, so every writer (sessions, images, masters, CSV and JSON, batch,
// time-lapse, log download) names the cause the same way, once.
#include "core/errors.h"

#include <exception>
#include <string>
#include <system_error>
#include <utility>

namespace brennic {

// The cause of a failed file operation, from the system's error number:
// no space, quota, file too large, read-only, no permission, folder gone,
// a folder in the file's place; anything else as "Detalle: …" with the
// system's own text.
std::string io_failure_text(int err);
std::string io_failure_text(const std::error_code& ec);

// The same for a file being read, whose sentences above (about a folder to
// write in) would name the wrong cause: a missing file, a read refused;
// the rest as io_failure_text.
std::string io_read_failure_text(int err);

// "<what>: <cause>", the cause as io_failure_text gives it.
std::string io_failure_message(const std::string& what, int err);

// The cause to put after a writer's own sentence: io_failure_text of the
// error number an IoError or a std::system_error (filesystem errors too)
// carries, so neither a path nor an English text appears twice; any other
// exception's own text.
std::string io_failure_cause(const std::exception& e);
// The same for a failed read: io_read_failure_text of a std::system_error's
// number; any other exception's own text (an IoError's whole sentence).
std::string io_read_failure_cause(const std::exception& e);

// A user error that keeps the system's error number, so callers can tell a
// full disk from a missing folder without parsing the sentence.
class IoError : public UserError {
public:
    IoError(const std::string& what, int err)
        : UserError(io_failure_message(what, err)), code_(err), cause_(io_failure_text(err)) {}
    // With a cause of its own where the number alone would misname it.
    IoError(const std::string& what, int err, const std::string& cause)
        : UserError(what + ": " + cause), code_(err), cause_(cause) {}
    int code() const noexcept { return code_; }
    const std::string& cause() const noexcept { return cause_; }

private:
    int code_;
    std::string cause_;
};

// A refusal to replace a file that the system's error number alone would
// misname (a write-protected file, another user's file): std::system_error
// as every writer throws, its what() naming the path, with the sentence
// that io_failure_cause gives in place of the number's.
class WriteRefused : public std::system_error {
public:
    WriteRefused(int err, const std::string& path, std::string cause)
        : std::system_error(err, std::generic_category(), path), cause_(std::move(cause)) {}
    const std::string& cause() const noexcept { return cause_; }

private:
    std::string cause_;
};

}  // namespace brennic
