#include "processing/plane_pool.h"

#include <opencv2/core.hpp>

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace brennic::processing {

struct PlanePool::State {
    std::mutex mutex;
    std::vector<std::pair<std::size_t, void*>> free;
    std::size_t held = 0;
    bool open = true;
    // The pool itself and every plane it handed out.
    std::atomic<long> refs{1};

    void unref()
    {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
};

namespace {

// What the pool keeps at most between a plane's release and its reuse.
constexpr std::size_t kMaxHeld = std::size_t{1} << 30;

thread_local PlanePool::State* CURRENT = nullptr;

// A fresh plane on huge pages where the system grants them: a few hundred
// page faults less per plane.
void* fresh_plane(std::size_t bytes)
{
    constexpr std::size_t huge = std::size_t{2} << 20;
    void* p = nullptr;
    if (posix_memalign(&p, huge, bytes) != 0)
        throw std::bad_alloc();
    madvise(p, bytes, MADV_HUGEPAGE);
    return p;
}

// cv::Mat's default allocator: OpenCV's own, except for big planes made on
// a thread with a pool in use.
class PoolAllocator final : public cv::MatAllocator {
public:
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, size_t* step, cv::AccessFlag flags,
                           cv::UMatUsageFlags usage) const override
    {
        PlanePool::State* pool = CURRENT;
        std::size_t total = CV_ELEM_SIZE(type);
        for (int i = 0; i < dims; ++i)
            total *= static_cast<std::size_t>(sizes[i]);
        if (!pool || data0 || total < kPoolMinBytes)
            return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data0, step, flags, usage);
        if (step) {
            std::size_t s = CV_ELEM_SIZE(type);
            for (int i = dims - 1; i >= 0; --i) {
                step[i] = s;
                s *= static_cast<std::size_t>(sizes[i]);
            }
        }
        void* data = nullptr;
        {
            const std::lock_guard<std::mutex> lock(pool->mutex);
            for (auto it = pool->free.begin(); it != pool->free.end(); ++it)
                if (it->first == total) {
                    data = it->second;
                    pool->held -= total;
                    pool->free.erase(it);
                    break;
                }
        }
        if (!data)
            data = fresh_plane(total);
        auto* u = new cv::UMatData(this);
        u->data = u->origdata = static_cast<uchar*>(data);
        u->size = total;
        u->userdata = pool;
        pool->refs.fetch_add(1, std::memory_order_relaxed);
        return u;
    }

    bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }

    void deallocate(cv::UMatData* u) const override
    {
        if (!u)
            return;
        auto* pool = static_cast<PlanePool::State*>(u->userdata);
        bool kept = false;
        {
            const std::lock_guard<std::mutex> lock(pool->mutex);
            if (pool->open && pool->held + u->size <= kMaxHeld) {
                pool->free.emplace_back(u->size, u->origdata);
                pool->held += u->size;
                kept = true;
            }
        }
        if (!kept)
            std::free(u->origdata);
        u->origdata = nullptr;
        delete u;
        pool->unref();
    }
};

// Installed before main, while no other thread makes arrays.
const bool INSTALLED = [] {
    // Never destroyed: arrays in static storage are freed after main.
    cv::Mat::setDefaultAllocator(new PoolAllocator);
    return true;
}();

}  // namespace

PlanePool::PlanePool() : state_(new State) {}

PlanePool::~PlanePool()
{
    std::vector<std::pair<std::size_t, void*>> free;
    {
        const std::lock_guard<std::mutex> lock(state_->mutex);
        state_->open = false;
        free.swap(state_->free);
        state_->held = 0;
    }
    for (const auto& [size, data] : free)
        std::free(data);
    state_->unref();
}

PoolUse::PoolUse(PlanePool* pool) : prev_(CURRENT) { CURRENT = pool ? pool->state_ : nullptr; }
PoolUse::~PoolUse() { CURRENT = prev_; }

}  // namespace brennic::processing
