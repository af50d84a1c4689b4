// Process-wide settings of the C library's allocator.
#pragma once

namespace pw::platform {

// Makes freed small blocks merge with their neighbours at once instead of
// waiting in the allocator's quick lists for a later merge. A window drops
// listings of 100,000 rows of a few small blocks each; left waiting, their
// merge falls on the next large request in that memory area, typically the
// next folder read, whose first rows then wait tens of milliseconds. The
// per-thread cache of recently freed blocks stays. Call once at start-up.
// False when the allocator refuses the setting.
bool mergeFreedBlocksAtOnce();

}  // namespace pw::platform
