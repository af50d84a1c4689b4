/*
 * Computes the store's checksum by calling the xxHash library.
 */
#include "tree_store/page_store/xxh3.h"

#include <xxhash.h>

namespace velk {

u128 hash128_with_seed(std::span<const uint8_t> bytes, uint64_t seed) {
  XXH128_hash_t h = XXH3_128bits_withSeed(bytes.data(), bytes.size(), seed);
  // The cast comes before the shift: shifting a 64-bit value by 64 is undefined.
  return (u128(h.high64) << 64) | h.low64;
}

}  // namespace velk
