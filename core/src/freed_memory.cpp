#include "freed_memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace pw::core {
namespace {

// Less than this freed is not worth a walk over the allocator's heaps.
constexpr size_t kWorthReturning = size_t{8} << 20;

std::atomic<size_t> freed_since_return{0};

// Allocations of at least this size get a mapping of their own (the largest
// value the allocator takes).
constexpr int kMappedFrom = 32 << 20;
// Free space at the top of a heap beyond this goes back to the system.
constexpr int kKeptAtTop = 1 << 20;

// The step of heap growth while a load runs (as much as a thread's heap can
// hold, so that a heap grown for the load is not shrunk before it ends), and
// the allocator's usual one.
constexpr int kLargeHeapStep = 64 << 20;
constexpr int kUsualHeapStep = 128 << 10;

std::mutex large_steps_lock;
size_t large_steps_wanted = 0;  // guarded by large_steps_lock

}  // namespace

GrowHeapsInLargeSteps::GrowHeapsInLargeSteps() {
  std::lock_guard lock(large_steps_lock);
#if defined(__GLIBC__)
  if (large_steps_wanted == 0) ::mallopt(M_TOP_PAD, kLargeHeapStep);
#endif
  ++large_steps_wanted;
}

GrowHeapsInLargeSteps::~GrowHeapsInLargeSteps() {
  std::lock_guard lock(large_steps_lock);
  --large_steps_wanted;
#if defined(__GLIBC__)
  if (large_steps_wanted == 0) ::mallopt(M_TOP_PAD, kUsualHeapStep);
#endif
}

void grow_thread_heap(size_t bytes) {
#if defined(__GLIBC__)
  // A thread's heap holds at most 64 MiB; taken in pieces below the size
  // that gets a mapping of its own, and given back at once. Pages never
  // written are not resident.
  bytes = std::min(bytes, size_t{62} << 20);
  constexpr size_t kPiece = size_t{kMappedFrom} - (size_t{1} << 20);
  std::vector<void*> taken;
  for (size_t grown = 0; grown < bytes; grown += kPiece) {
    void* const piece = std::malloc(std::min(kPiece, bytes - grown));
    if (piece == nullptr) break;
    taken.push_back(piece);
  }
  for (void* piece : taken) std::free(piece);
#else
  (void)bytes;
#endif
}

void tune_allocator() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    ::mallopt(M_MMAP_THRESHOLD, kMappedFrom);
    ::mallopt(M_TRIM_THRESHOLD, kKeptAtTop);
  });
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
