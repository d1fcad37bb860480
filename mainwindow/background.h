#pragma once
// Threads the window starts (the long job, previews, transfers) and must not
// outlive it.
//
// Threading contract: spawn, alive and join_all run on the GUI thread. A
// thread body touches no widget and no window field; it reports through the
// bridge's queued signals. Each body is wrapped so that it never throws and
// marks its handle finished as its very last act.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace brennic::mainwindow {

// Tells whether one started thread is still running; empty = never started.
class ThreadHandle {
public:
    ThreadHandle() = default;
    explicit ThreadHandle(std::shared_ptr<const std::atomic<bool>> running) : running_(std::move(running)) {}
    bool alive() const { return running_ && running_->load(std::memory_order_acquire); }
    explicit operator bool() const { return static_cast<bool>(running_); }

private:
    std::shared_ptr<const std::atomic<bool>> running_;
};

class BackgroundThreads {
public:
    BackgroundThreads() = default;
    BackgroundThreads(const BackgroundThreads&) = delete;
    BackgroundThreads& operator=(const BackgroundThreads&) = delete;
    ~BackgroundThreads();

    // fn must not throw (callers wrap it); finished threads are joined here.
    ThreadHandle spawn(std::function<void()> fn);
    // Waits up to `bound` for every thread; those still running afterwards
    // are detached (they hold shared ownership of what they use). True when
    // all have ended.
    bool join_all(std::chrono::milliseconds bound);
    std::size_t running() const;
    // Takes over a thread started elsewhere (a dialog's worker that outlived
    // its dialog); `running` is cleared by that thread as its last act.
    void adopt(std::thread thread, std::shared_ptr<std::atomic<bool>> running);

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> running;
    };
    void reap();
    std::vector<Entry> threads_;
};

}  // namespace brennic::mainwindow
