/*
 * Keeps a list of threads, each with a shared flag that turns false when its work ends. Adding a
 * thread first joins the finished ones, so the list does not pile up, and join_all repeats that
 * until the list is empty or the time is over. The list has no lock and belongs to one thread;
 * only the flags are shared.
 */
#include "mainwindow/background.h"

#include <algorithm>

namespace brennic::mainwindow {

BackgroundThreads::~BackgroundThreads()
{
    // A zero bound joins what has finished and detaches the rest, because destroying a joinable
    // std::thread ends the program.
    join_all(std::chrono::milliseconds(0));
}

ThreadHandle BackgroundThreads::spawn(std::function<void()> fn)
{
    reap();
    auto running = std::make_shared<std::atomic<bool>>(true);
    std::thread th([fn = std::move(fn), running] {
        fn();
        running->store(false, std::memory_order_release);
    });
    threads_.push_back({std::move(th), running});
    return ThreadHandle(running);
}

void BackgroundThreads::adopt(std::thread thread, std::shared_ptr<std::atomic<bool>> running)
{
    reap();
    threads_.push_back({std::move(thread), std::move(running)});
}

void BackgroundThreads::reap()
{
    for (auto& e : threads_)
        if (!e.running->load(std::memory_order_acquire) && e.thread.joinable())
            e.thread.join();
    std::erase_if(threads_, [](const Entry& e) { return !e.thread.joinable(); });
}

bool BackgroundThreads::join_all(std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        reap();
        if (threads_.empty())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& e : threads_)
        e.thread.detach();
    threads_.clear();
    return false;
}

std::size_t BackgroundThreads::running() const
{
    return static_cast<std::size_t>(std::count_if(threads_.begin(), threads_.end(), [](const Entry& e) {
        return e.running->load(std::memory_order_acquire);
    }));
}

}  // namespace brennic::mainwindow
