#pragma once
// Progress reporting and cancellation for long computing functions.
//
// Every long function takes a ProgressFn (fraction 0..1 and a text) and a
// CancelToken; either may be absent (an empty function, a default token that
// nobody sets). A cancelled function returns an empty optional, it never throws.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace brennic {

using ProgressFn = std::function<void(double fraction, const std::string& text)>;

inline void report(const ProgressFn& progress, double fraction, const std::string& text)
{
    if (progress)
        progress(fraction, text);
}

// Copies share one flag: the window keeps one copy and sets it ("Parar"), the
// job tests its own copy. Thread-safe.
class CancelToken {
public:
    CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    void set() const { flag_->store(true); }
    void clear() const { flag_->store(false); }
    bool is_set() const { return flag_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace brennic
