#pragma once
// The few pieces every reader and writer through POSIX descriptors needs.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <system_error>

namespace brennic {

// The system's error number as std::system_error, its what() naming `path`.
[[noreturn]] inline void throw_errno(int err, const std::string& path)
{
    throw std::system_error(err, std::generic_category(), path);
}

// Writes all `size` bytes to `fd`, going on after an interrupted or short
// write. A write that takes nothing means the disc is full.
inline void write_all(int fd, const void* data, std::size_t size, const std::string& path)
{
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw_errno(n < 0 ? errno : ENOSPC, path);
        p += n;
        size -= static_cast<std::size_t>(n);
    }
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
