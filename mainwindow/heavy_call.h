#pragma once
// Types of the modal heavy call (MainWindow::_run_heavy).
//
// Threading: the computation writes a HeavyProgress from its thread while
// the GUI thread reads it every 40 ms. Each field is read and written whole
// (i and n atomically, text under a small mutex); a new i seen with an old
// text is harmless, so no consistency across fields is kept.
#include "core/progress.h"

#include <QString>

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

namespace brennic::mainwindow {

class HeavyProgress {
public:
    // n 0 means no measurable progress: the bar stays animated.
    explicit HeavyProgress(int n = 0) : n_(n) {}

    int i() const { return i_.load(); }
    int n() const { return n_.load(); }
    QString text() const
    {
        std::lock_guard lock(mutex_);
        return text_;
    }
    void set_i(int i) { i_.store(i); }
    void set_n(int n) { n_.store(n); }
    void set_text(const QString& text)
    {
        std::lock_guard lock(mutex_);
        text_ = text;
    }
    // i = the integer part of n x fraction, and the text.
    void report(double fraction, const std::string& text);
    // A progress callback for computing functions that writes this record.
    ProgressFn callback();

private:
    std::atomic<int> i_{0};
    std::atomic<int> n_{0};
    mutable std::mutex mutex_;
    QString text_;
};

// Result holder of one heavy call: exactly one of v and e is set once the
// thread has ended. Shared only with that thread; read after the join.
template <class T>
struct HeavyResult {
    std::optional<T> v;
    std::exception_ptr e;
};

template <>
struct HeavyResult<void> {
    std::exception_ptr e;
};

}  // namespace brennic::mainwindow
