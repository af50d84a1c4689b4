// Giving memory the catalogue freed back to the system. Blocks hold their
// records and pools in pieces of megabytes; once the threshold above which the
// allocator maps a chunk of its own has risen past that size (it rises with
// every such chunk freed), freed pools stay in the allocator's heaps between
// live ones and the process keeps them resident. Whoever drops many blocks at
// once (a publication that replaced them, a load that decoded them through
// large buffers) asks for the free pages to be handed back.
#pragma once

#include <cstddef>

namespace pw::core {

// Fixes the size from which the allocator gives an allocation a mapping of
// its own, and returns it to the system when it is freed, at 1 MiB: a pool
// of a full block is larger, so dropped blocks leave nothing behind, whatever
// thread allocated them. Without a fixed size the allocator raises it past
// every mapped chunk freed, and pools end up in its heaps. Process-wide; the
// first call does it, later ones nothing.
void map_large_allocations();

// Counts `bytes` as freed since memory was last handed back.
void note_freed(size_t bytes);

// Hands the allocator's free pages back to the system when at least a few
// megabytes were counted freed since the last time, or always with `force`.
void return_freed_memory(bool force = false);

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
