// Giving memory the catalogue freed back to the system. Blocks hold their
// records and pools in pieces of megabytes. Left to itself the allocator
// raises the size from which it maps a chunk of its own past every such chunk
// freed, and with it the free space it keeps at the top of each thread's
// heap; freed pools then stay resident between live ones. Whoever drops many
// blocks at once (a publication that replaced them, a load that decoded them
// through large buffers) asks for the free pages to be handed back.
#pragma once

#include <cstddef>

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
