// The store's checksum: XXH3 128-bit with a seed, as one 128-bit integer whose
// low half is the hash's low64 and whose high half its high64. It checks the
// commit slots, the pages and the allocator bitmaps.
#pragma once

#include <cstdint>
#include <span>

#include "velk/types.h"

namespace velk {

u128 hash128_with_seed(std::span<const uint8_t> bytes, uint64_t seed);

}  // namespace velk
