// The root of one stored tree: its root page, that page's checksum and the
// number of entries. Commit slots, the table directory, savepoint records and
// multimap values embed it in a fixed 32-byte form:
//
//   offset  width  field
//   0       8      root, the stored u64 form of a PageNumber
//   8       16     checksum, low 64 bits first
//   24      8      length (entries)
//
// All little-endian. An empty tree has no header; formats that embed one carry
// their own presence flag.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "tree_store/page_store/base.h"
#include "velk/types.h"

namespace velk {

// The checksum of a page the running write transaction built or changed, until
// the commit computes the real checksums bottom-up.
inline constexpr u128 kPlaceholderChecksum = 999;

struct BtreeHeader {
  static constexpr size_t kSerializedSize = 32;

  PageNumber root;
  u128 checksum = 0;
  uint64_t length = 0;

  std::array<uint8_t, kSerializedSize> to_le_bytes() const;
  // Every 32 bytes decode; the root's index is masked by its order.
  static BtreeHeader from_le_bytes(std::span<const uint8_t, kSerializedSize> bytes);

  friend bool operator==(const BtreeHeader& a, const BtreeHeader& b) {
    return a.root == b.root && a.checksum == b.checksum && a.length == b.length;
  }
};

}  // namespace velk
