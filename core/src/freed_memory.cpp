#include "freed_memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <mutex>

namespace pw::core {
namespace {

// Less than this freed is not worth a walk over the allocator's heaps.
constexpr size_t kWorthReturning = size_t{8} << 20;

std::atomic<size_t> freed_since_return{0};

// Allocations of at least this size get a mapping of their own.
constexpr size_t kMappedFrom = size_t{1} << 20;

}  // namespace

void map_large_allocations() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedFrom)); });
#endif
}

void note_freed(size_t bytes) { freed_since_return.fetch_add(bytes, std::memory_order_relaxed); }

void return_freed_memory(bool force) {
  if (!force && freed_since_return.load(std::memory_order_relaxed) < kWorthReturning) return;
  freed_since_return.store(0, std::memory_order_relaxed);
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace pw::core
