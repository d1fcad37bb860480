#pragma once
// A piece of a test run in a forked child, for what must not touch the test
// process: another user id, a system-call filter, a memory peak of its own.
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <string>

namespace brennic::testsupport {

// The text `work` returns in the child; an exception from it gives its
// what(). "no pipe" / "no fork" when the child could not be made.
inline std::string text_from_child(const std::function<std::string()>& work)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return "no pipe";
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return "no fork";
    }
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        try {
            out = work();
        } catch (const std::exception& e) {
            out = e.what();
        } catch (...) {
            out = "unknown exception";
        }
        for (std::size_t done = 0; done < out.size();) {
            const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return got;
}

}  // namespace brennic::testsupport
