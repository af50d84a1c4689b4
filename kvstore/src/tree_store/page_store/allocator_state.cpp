/*
 * Encodes allocator-state keys through their `Codec` into the bytes the table is searched by, and
 * renders the same keys as text for messages.
 */
#include "tree_store/page_store/allocator_state.h"

#include <fmt/format.h>

#include "system_types.h"

namespace velk {

std::vector<uint8_t> allocator_state_key(const AllocatorStateKey& key) {
  std::vector<uint8_t> out;
  Codec<AllocatorStateKey>::encode(key, out);
  return out;
}

std::string allocator_state_key_name(const AllocatorStateKey& key) {
  switch (key.kind) {
    case AllocatorStateKey::Kind::Region:
      return fmt::format("Region({})", key.region);
    case AllocatorStateKey::Kind::RegionTracker:
      return "RegionTracker";
    case AllocatorStateKey::Kind::TransactionId:
      return "TransactionId";
    // Leaves the switch for the final return, which also answers for a value outside the
    // enumerators.
    case AllocatorStateKey::Kind::Retired:
      break;
  }
  return "Retired";
}

}  // namespace velk
