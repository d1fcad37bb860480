#pragma once
// Big planes of one pipeline call, kept for that call: a plane it frees goes
// back to its pool and is handed out again for the next plane of the same
// size, so that the call does not fault in fresh pages for every plane of
// every stage. When the call ends its pool is emptied; planes that outlive
// it (the result, cached arrays) are freed as usual when their last user
// lets go.
//
// Threading: a pool belongs to one call, but its planes may be freed on any
// thread, at any time; a lock guards the pool. Which pool (if any) serves
// an allocation is a per-thread setting (PoolUse).
#include <cstddef>

namespace brennic::processing {

class PlanePool {
public:
    PlanePool();
    ~PlanePool();  // empties the pool; planes still in use are freed later
    PlanePool(const PlanePool&) = delete;
    PlanePool& operator=(const PlanePool&) = delete;

    struct State;

private:
    State* state_;
    friend class PoolUse;
};

// While it lives, big allocations of cv::Mat on this thread come from pool,
// or from none for a null pool.
class PoolUse {
public:
    explicit PoolUse(PlanePool* pool);
    ~PoolUse();
    PoolUse(const PoolUse&) = delete;
    PoolUse& operator=(const PoolUse&) = delete;

private:
    PlanePool::State* prev_;
};

// Bytes at which an allocation is served by the pool.
inline constexpr std::size_t kPoolMinBytes = std::size_t{4} << 20;

}  // namespace brennic::processing
