// Giving memory the catalogue freed back to the system. Blocks hold their
// records and pools in pieces of megabytes. Left to itself the allocator
// raises the size from which it maps a chunk of its own past every such chunk
// freed, and with it the free space it keeps at the top of each thread's
// heap; freed pools then stay resident between live ones. Whoever drops many
// blocks at once (a publication that replaced them, a load that decoded them
// through large buffers) asks for the free pages to be handed back.
#pragma once

#include <cstddef>
#include <optional>

namespace pw::core {

// Fixes the allocator's thresholds, process-wide, the first time it is called
// (later calls do nothing): chunks of up to 32 MiB come from its heaps, where
// a freed pool is used again without the page faults of a fresh mapping, and
// free space above 1 MiB at the top of a heap goes back to the system at
// once; `return_freed_memory` gives back the free pages between live chunks.
void tune_allocator();

// Counts `bytes` as freed since memory was last handed back.
void note_freed(size_t bytes);
// The bytes counted freed since memory was last handed back.
size_t freed_since_returned();

// The freed bytes after which a build that holds `held` bytes of catalogue
// hands memory back: a fixed few megabytes while the catalogue is small, a
// share of it once it is large. Each return walks the allocator's heaps and
// makes every processor running the process drop its cached page mappings,
// so a catalogue of a gigabyte that gave back every few megabytes spent most
// of its commits waiting on that; a share keeps the build's peak the same
// proportion above the catalogue however large it grows.
size_t build_return_threshold(size_t held);

// Paces a build's returns of freed memory by its resident memory. Above
// the catalogue it holds lie the build's working set (folders read ahead,
// stored forms, the store's cache of the pages it wrote) and the free room
// in the allocator's heaps, which a return hands back. The build takes most
// of that room again soon, each page then a page fault and a page cleared,
// and every return makes every processor running the process drop its
// cached mappings. So memory goes back only while the build's resident
// memory lies past a budget above the catalogue, and then only once the
// excess over the catalogue has grown past what it was after the last
// return (the working set) by an allowance. The catalogue only grows in a
// build, so the budget bounds its peak against the finished catalogue.
class ReturnPacing {
 public:
  // Whether freed memory goes back now, for a build whose resident memory
  // grew by `grown` bytes since it began and that holds `held` bytes of
  // catalogue; `returns` counts the returns of freed memory done so far.
  // After answering true it answers false until `returns` rose, and then
  // takes the excess as the working set again.
  bool due(size_t grown, size_t held, size_t returns);

  // The resident growth below which nothing goes back for a catalogue of
  // `held` bytes: a fifth more than the catalogue.
  static size_t budget(size_t held);
  // How far the excess may grow past the working set for a catalogue of
  // `held` bytes: a thirty-second of it, at least a few megabytes.
  static size_t allowance(size_t held);

 private:
  std::optional<size_t> working_set_;  // the least excess seen since the last return
  bool asked_ = false;                 // a return was asked for and is not yet done
  size_t returns_at_ask_ = 0;          // `returns` when it was asked for
};

// The process's resident memory in bytes; nothing when the system does not
// tell.
std::optional<size_t> resident_bytes();

// Hands the allocator's free pages back to the system when at least `worth`
// bytes (by default a few megabytes) were counted freed since the last time,
// or always with `force`.
void return_freed_memory(bool force = false, size_t worth = 0);

// Calls `return_freed_memory` when it leaves scope: declared first in a
// function, it runs after every local that drops blocks is gone.
class ReturnFreedOnExit {
 public:
  explicit ReturnFreedOnExit(bool force = false) : force_(force) {}
  ReturnFreedOnExit(const ReturnFreedOnExit&) = delete;
  ReturnFreedOnExit& operator=(const ReturnFreedOnExit&) = delete;
  ~ReturnFreedOnExit() { return_freed_memory(force_); }

 private:
  bool force_;
};

}  // namespace pw::core
