#pragma once
// The few pieces every reader and writer through POSIX descriptors needs.
#include <unistd.h>

#include <string>
#include <system_error>

namespace brennic {

// The system's error number as std::system_error, its what() naming `path`.
[[noreturn]] inline void throw_errno(int err, const std::string& path)
{
    throw std::system_error(err, std::generic_category(), path);
}

// Closes the descriptor on every way out that did not close it already
// (set `fd` to -1 after closing it by hand to check close's result).
struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

}  // namespace brennic
