#pragma once
// Work on hostile bytes run in a child process, so that a library crashing,
// hanging or being killed on them ends only the child. The child sees a copy
// of the caller's memory and hands its result back through a pipe. In a
// process with threads, `work` may only do what is safe after fork (move
// descriptors, exec): locks other threads held at the fork stay held.
#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace brennic::sources {

struct ChildOutcome {
    enum class End {
        Exited,     // `code` is the exit status (0 after `work` returned)
        Signalled,  // `code` is the signal that ended the child
        TimedOut,   // killed after the time-out
        Oversized,  // killed when its output passed the limit
        NoChild,    // fork or pipe failed; `code` is errno
    };
    End end = End::NoChild;
    int code = 0;
    std::vector<unsigned char> output;  // everything the child wrote
};

// Forks; the child runs `work(fd)`, which writes its result to `fd`, and
// leaves with _exit (status 0, or 2 when `work` threw) without running any
// destructor or exit handler of the parent's. The parent reads what arrives
// (growing its buffer with the data, never with what the child announces),
// kills the child at `timeout` or beyond `max_output` bytes, and reaps it.
// Thread-safe: several children may run at once.
ChildOutcome run_in_child(const std::function<void(int fd)>& work, std::chrono::milliseconds timeout,
                          std::size_t max_output);

// Writes all of `size` bytes, retrying on interruption; false on error.
bool write_fully(int fd, const void* data, std::size_t size);

}  // namespace brennic::sources
