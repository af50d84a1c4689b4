// The allocator_state table as a sorted map, for tests of the allocator
// state code without trees.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "base/internal_fault.h"
#include "system_types.h"
#include "tree_store/page_store/allocator_state.h"

namespace velk::testing {

// Keeps table entries in memory as encoded bytes, ordered by what the key codec makes of them and
// not by plain byte order. Look-ups and range visits in the map rely on that one order, so a visit
// meets keys as the codec sorts them. Plain inserts run a hook that can change other state midway,
// while in-place writes skip it and are counted instead.
struct KeyOrder {
  bool operator()(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) const {
    return Codec<AllocatorStateKey>::compare(a, b) < 0;
  }
};

// The table as a sorted map. `on_insert` runs after each insert, as the
// pages a real insert allocates would.
class MapStateTable final : public AllocatorStateTableMut {
 public:
  // An absent key is a success holding nothing, not an error. A found value is copied, so later
  // writes do not change it.
  std::expected<std::optional<std::vector<uint8_t>>, StorageError> get(Bytes key) override {
    auto it = entries.find({key.begin(), key.end()});
    if (it == entries.end()) return std::optional<std::vector<uint8_t>>();
    return std::optional<std::vector<uint8_t>>(it->second);
  }
  std::expected<void, StorageError> for_each_in(Bytes start, Bytes end,
                                                const EntryVisitor& visit) override {
    // Both ends are included. The first failing visit stops the walk and its error is returned.
    for (auto it = entries.lower_bound({start.begin(), start.end()});
         it != entries.end() && Codec<AllocatorStateKey>::compare(it->first, end) <= 0; ++it)
      if (auto r = visit(it->first, it->second); !r) return r;
    return {};
  }
  std::expected<void, StorageError> insert(Bytes key, Bytes value) override {
    entries[{key.begin(), key.end()}] = {value.begin(), value.end()};
    // Runs once the entry is stored, so the hook already finds it in the map.
    if (on_insert) on_insert();
    return {};
  }
  std::expected<void, StorageError> insert_inplace(Bytes key, Bytes value) override {
    auto it = entries.find({key.begin(), key.end()});
    // The key must exist and the new value may not be longer than the old. A shorter one shrinks
    // the entry, which lowers the limit for the next write.
    PW_ASSERT(it != entries.end() && value.size() <= it->second.size());
    it->second.assign(value.begin(), value.end());
    ++inplace_writes;
    return {};
  }

  // Gives the stored bytes themselves, so a test can alter them; an absent key throws.
  std::vector<uint8_t>& at(const AllocatorStateKey& key) {
    return entries.at(allocator_state_key(key));
  }

  std::map<std::vector<uint8_t>, std::vector<uint8_t>, KeyOrder> entries;
  std::function<void()> on_insert;
  size_t inplace_writes = 0;
};

}  // namespace velk::testing
