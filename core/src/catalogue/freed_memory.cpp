#include "catalogue/freed_memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <mutex>

namespace pw::core {
namespace {

// Less than this freed is not worth a walk over the allocator's heaps.
constexpr size_t kWorthReturning = size_t{8} << 20;

std::atomic<size_t> freed_since_return{0};

// The most a build lets pile up freed before handing it back, as a share of
// its catalogue: reached at `kFullShareFrom`, and smaller in proportion below
// it. Measured: a sixteenth of a catalogue of a few hundred megabytes raised
// the build's peak by about as much (to near 1.3 times the catalogue), while
// a catalogue of a gigabyte with the same share made less than half the
// system calls of returns every 8 MiB for a peak a few hundredths higher.
constexpr size_t kBuildHeldShare = 16;
constexpr size_t kFullShareFrom = size_t{1} << 30;

// Allocations of at least this size get a mapping of their own (the largest
// value the allocator takes).
constexpr int kMappedFrom = 32 << 20;
// Free space at the top of a heap beyond this goes back to the system.
constexpr int kKeptAtTop = 1 << 20;

}  // namespace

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

size_t freed_since_returned() { return freed_since_return.load(std::memory_order_relaxed); }

size_t build_return_threshold(size_t held) {
  const size_t scaled = held / kBuildHeldShare;
  // Below the full share `held` is under a gigabyte, so the product fits.
  const size_t share = held >= kFullShareFrom ? scaled : scaled * held / kFullShareFrom;
  return std::max(kWorthReturning, share);
}

void return_freed_memory(bool force, size_t worth) {
  if (worth == 0) worth = kWorthReturning;
  if (!force && freed_since_return.load(std::memory_order_relaxed) < worth) return;
  freed_since_return.store(0, std::memory_order_relaxed);
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace pw::core
