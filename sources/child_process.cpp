#include "sources/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace brennic::sources {

namespace {

using Clock = std::chrono::steady_clock;

void reap(pid_t pid, ChildOutcome& out)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (out.end == ChildOutcome::End::TimedOut || out.end == ChildOutcome::End::Oversized)
        return;
    if (WIFSIGNALED(status)) {
        out.end = ChildOutcome::End::Signalled;
        out.code = WTERMSIG(status);
    } else {
        out.end = ChildOutcome::End::Exited;
        out.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
}

}  // namespace

bool write_fully(int fd, const void* data, std::size_t size)
{
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

ChildOutcome run_in_child(const std::function<void(int fd)>& work, std::chrono::milliseconds timeout,
                          std::size_t max_output)
{
    ChildOutcome out;
    int fds[2];
    // Close-on-exec keeps the pipe out of programs other threads start; a
    // child forked by another thread still inherits it, so the end of the
    // data is judged by the child's exit as well as by end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        out.code = errno;
        return out;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        out.code = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return out;
    }
    if (pid == 0) {
        ::close(fds[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(3);
        ::signal(SIGPIPE, SIG_DFL);
        int status = 0;
        try {
            work(fds[1]);
        } catch (...) {
            status = 2;
        }
        ::_exit(status);
    }
    ::close(fds[1]);

    const auto deadline = Clock::now() + timeout;
    std::vector<unsigned char> chunk(1 << 16);
    bool exited = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            out.end = ChildOutcome::End::TimedOut;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int wait_ms = static_cast<int>(std::min<long long>(left.count(), exited ? 0 : 100));
        const int r = ::poll(&p, 1, wait_ms);
        if (r < 0 && errno != EINTR)
            break;
        if (r > 0) {
            const ssize_t n = ::read(fds[0], chunk.data(), chunk.size());
            if (n < 0 && errno != EINTR && errno != EAGAIN)
                break;
            if (n == 0)
                break;  // end of file: every writer is gone
            if (n > 0) {
                if (out.output.size() + static_cast<std::size_t>(n) > max_output) {
                    out.end = ChildOutcome::End::Oversized;
                    break;
                }
                out.output.insert(out.output.end(), chunk.begin(), chunk.begin() + n);
                continue;
            }
        }
        if (exited)
            break;  // the child is gone and the pipe is drained
        // Peek without reaping, so the status is still there for reap().
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            exited = true;
    }
    ::close(fds[0]);
    // A child that closed its pipe but lingers still gets only the time left.
    while (out.end == ChildOutcome::End::NoChild) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            break;
        if (Clock::now() >= deadline) {
            out.end = ChildOutcome::End::TimedOut;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (out.end == ChildOutcome::End::TimedOut || out.end == ChildOutcome::End::Oversized)
        ::kill(pid, SIGKILL);
    reap(pid, out);
    return out;
}

}  // namespace brennic::sources
