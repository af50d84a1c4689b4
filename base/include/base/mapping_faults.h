// What a read of a file mapping does when the file cannot give the page: a
// mapped read past the end of a file another process shortened, or over a
// page the disk cannot read, raises SIGBUS, which would end the process.
//
// Every file mapping of the process that its owner watches here is handled
// by one SIGBUS handler, installed once: a fault inside a watched mapping
// sets the mapping's mark and replaces the whole mapping with zero pages, so
// that the faulting read and every later read of it go on over zeros. The
// owner checks the mark (`mapping_failed`) after it is done with the bytes
// and answers an I/O error instead of what it read. A fault outside every
// watched mapping goes to the action installed before ours (or ends the
// process, as it would have without us).
//
// The handler allocates nothing and takes no lock: the watched mappings sit
// in a fixed table whose slots it reads through atomics, each slot guarded
// by a version count that is odd while the slot is being filled or cleared.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace pw {

// How many mappings can be watched at once.
inline constexpr size_t kMaxWatchedMappings = 4096;

// Watches the mapping [base, base + len); installs the handler at the first
// call. Answers false, watching nothing, when the handler cannot be
// installed or every slot is taken: the caller must then not read the file
// through that mapping (it reads through the descriptor instead). Requires:
// len > 0, the range is mapped, and `failed` (set, never cleared, by the
// handler) outlives the watch. One mark may serve several mappings.
bool watch_mapping(const void* base, size_t len, std::atomic<bool>* failed);

// Stops watching the mapping that starts at `base`; nothing when none is
// watched there. Requires: no read of the mapping runs or follows. Call it
// before unmapping.
void unwatch_mapping(const void* base);

// Whether a read of a mapping that `failed` marks has faulted: from then on
// its bytes read as zero. Checked after a read, it tells whether the bytes
// read were the file's. A cheap load, for use on every row.
inline bool mapping_failed(const std::atomic<bool>& failed) {
  // The bytes read before must not be taken as read after the check (the
  // handler may run on this thread or on another one that faulted first).
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_acquire);
  return failed.load(std::memory_order_relaxed);
}

// Reads the byte at `at`, inside a mapping that `failed` marks, and then
// whether the mapping failed: a page the file no longer has faults at the
// read, so the answer covers that byte. For a check on every row handed out
// of a mapping: the mark's load depends on the byte read (an ordering that
// needs no fence), so the compiler keeps the reader's other values where
// they are.
inline bool mapping_failed_at(const uint8_t* at, const std::atomic<bool>& failed) {
  const uint8_t byte = *reinterpret_cast<const volatile uint8_t*>(at);
  const std::atomic<bool>* mark = &failed;
  asm("" : "+r"(mark) : "r"(byte));
  return mark->load(std::memory_order_relaxed);
}

}  // namespace pw
