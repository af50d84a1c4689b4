// The whole-pool checks of a block read from storage: whether its text is
// well-formed UTF-8, whether it holds a NUL byte and whether a "/" in it is
// followed by "/" or "." (which no path of a sound pool holds, so that its
// paths' components need not be checked one by one), in one pass. A loaded
// catalogue is a few hundred megabytes of pools, and the byte-by-byte
// validation of their non-ASCII names took a sixth of an open; on processors
// with AVX2 this pass looks at 32 bytes at a time, names in Chinese included.
#pragma once

#include <cstdint>
#include <string_view>

namespace pw::core {

struct PoolScan {
  bool utf8 = false;         // well-formed UTF-8 (as pw::validate_utf8 has it)
  bool holds_nul = false;    // some byte is 0 (told only when `utf8`)
  bool slash_pairs = false;  // some "/" is followed by "/" or "." (told only when `utf8`)
};

// With `crc`, also carries on the zlib CRC-32 in it over the pool's bytes,
// piece by piece while they are at hand (a stored block's check covers the
// pool last).
PoolScan scan_pool(std::string_view pool, uint32_t* crc = nullptr);

// The same checks by the portable validator and memchr; what scan_pool
// answers wherever it cannot use the wide path.
PoolScan scan_pool_portable(std::string_view pool, uint32_t* crc = nullptr);

}  // namespace pw::core
