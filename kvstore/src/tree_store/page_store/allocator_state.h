// The `allocator_state` system table as the allocator-state code sees it:
// keyed by the stored form of `AllocatorStateKey`, byte-string values.
//
//   key                   value
//   Region(n), n = 0, 1…  the serialised BuddyAllocator of region n
//   RegionTracker         the serialised RegionTracker
//   TransactionId         8 bytes: the id (u64 LE) of the commit that saved it
//
// The transactional memory reserves, saves, validates and loads the state
// through these interfaces; the database implements them over its table
// handle (a read view for opening, the writable table inside the final
// commit). Keeping them abstract leaves the page store free of tree code.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "system_types.h"
#include "velk/error.h"
#include "velk/types.h"

namespace velk {

// Read access to a stored allocator state.
class AllocatorStateTable {
 public:
  virtual ~AllocatorStateTable() = default;
  using EntryVisitor = std::function<std::expected<void, StorageError>(Bytes key, Bytes value)>;

  // A copy of the value stored under the encoded `key`, or none.
  virtual std::expected<std::optional<std::vector<uint8_t>>, StorageError> get(Bytes key) = 0;
  // Calls `visit` for every entry with start <= key <= end, in key order;
  // the first error of the table or of `visit` ends the scan.
  virtual std::expected<void, StorageError> for_each_in(Bytes start, Bytes end,
                                                        const EntryVisitor& visit) = 0;
};

// Write access inside the committing transaction.
class AllocatorStateTableMut : public AllocatorStateTable {
 public:
  // Stores `value` under `key`, replacing any value. May allocate and free
  // pages of the table.
  virtual std::expected<void, StorageError> insert(Bytes key, Bytes value) = 0;
  // Overwrites the value of an existing key inside its page. Requires the
  // key to be present and `value` no longer than the stored value; never
  // allocates or frees a page.
  virtual std::expected<void, StorageError> insert_inplace(Bytes key, Bytes value) = 0;
};

// The stored form of an allocator-state key.
std::vector<uint8_t> allocator_state_key(const AllocatorStateKey& key);
// "Region(3)", "RegionTracker", "TransactionId" (or "Retired"), for messages.
std::string allocator_state_key_name(const AllocatorStateKey& key);

}  // namespace velk
