#pragma once
// Allocation failure on demand, for handlers that must survive running out
// of memory: the next allocation of exactly `bytes` throws std::bad_alloc.
#include <cstddef>

namespace brennic::testing {

void fail_next_allocation_of(std::size_t bytes);

}  // namespace brennic::testing
