#include "catalogue/freed_memory.h"

#include <fcntl.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <string_view>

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

// A build's resident memory may grow above its catalogue by a fifth of it
// before freed memory goes back at all, and then only once its excess over
// the catalogue has grown past its working set by a thirty-second of it.
// Measured on trees of 1M entries: a build that handed memory back every few
// megabytes freed held 50 to 170 MiB of working set above its catalogue
// (folders read ahead, stored forms, the store's cache of the pages it
// wrote), which returns do not hand back, each return giving back a megabyte
// or two; one that never did grew by about 0.15 of the catalogue more by its
// end and spent a tenth less processor time, mostly in page faults and in
// the returns' system calls. The fifth keeps the peak of a catalogue of 365
// MiB, whose working set is a fifth of it, at about 1.2 times the catalogue.
constexpr size_t kResidentShare = 5;
constexpr size_t kAllowanceShare = 32;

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

size_t ReturnPacing::allowance(size_t held) {
  return std::max(kWorthReturning, held / kAllowanceShare);
}

size_t ReturnPacing::budget(size_t held) { return held + held / kResidentShare; }

bool ReturnPacing::due(size_t grown, size_t held, size_t returns) {
  if (asked_) {
    if (returns == returns_at_ask_) return false;
    asked_ = false;
    working_set_.reset();
  }
  const size_t excess = grown - std::min(grown, held);
  if (!working_set_ || excess < *working_set_) {
    working_set_ = excess;
    return false;
  }
  if (grown <= budget(held) || excess - *working_set_ <= allowance(held)) return false;
  asked_ = true;
  returns_at_ask_ = returns;
  return true;
}

std::optional<size_t> resident_bytes() {
  // /proc/self/statm: sizes in pages separated by spaces, the second the
  // resident set.
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[128];
  const ssize_t got = ::read(fd, text, sizeof text);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  const std::string_view fields(text, static_cast<size_t>(got));
  const size_t space = fields.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  size_t pages = 0;
  const char* const end = fields.data() + fields.size();
  if (std::from_chars(fields.data() + space + 1, end, pages).ec != std::errc()) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return pages * static_cast<size_t>(page);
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
