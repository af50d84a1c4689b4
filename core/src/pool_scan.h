// The whole-pool checks of a block read from storage: whether its text is
// well-formed UTF-8 and whether it holds a NUL byte, in one pass. A loaded
// catalogue is a few hundred megabytes of pools, and the byte-by-byte
// validation of their non-ASCII names took a sixth of an open; on processors
// with AVX2 this pass looks at 32 bytes at a time, names in Chinese included.
#pragma once

#include <string_view>

namespace pw::core {

struct PoolScan {
  bool utf8 = false;       // well-formed UTF-8 (as pw::validate_utf8 has it)
  bool holds_nul = false;  // some byte is 0 (told only when `utf8`)
};

PoolScan scan_pool(std::string_view pool);

// The same checks by the portable validator and memchr; what scan_pool
// answers wherever it cannot use the wide path.
PoolScan scan_pool_portable(std::string_view pool);

}  // namespace pw::core
