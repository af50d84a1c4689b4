// Open-addressing hash maps from byte keys (terms, column names, dictionary
// values) to fixed-size values that live next to their key in a page arena.
// `SharedArenaHashMap` keeps only its slot table and takes the arena on every
// call, so several maps can share one arena; `ArenaHashMap` owns its arena.
//
// Entry in the arena, written once at insertion:
//
//   width        content
//   2            key length, u16 little-endian (at most 65,535)
//   key length   key bytes
//   sizeof(V)    the value, a raw copy; updated in place
//
// A slot is 8 bytes: the entry's address (null for an empty slot) and the
// key's 32-bit hash. Probing is linear and starts one past the hash; the
// table doubles (to at least 8 slots) before any call that finds it half
// full, so a resize re-inserts stored hashes without reading keys.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tessivo/arena/memory_arena.h"

namespace tessivo::arena {

inline constexpr size_t kMaxKeyLen = 65535;

// MurmurHash2, 32 bits, seed 0xC13F64AF.
uint32_t murmurhash2(std::span<const uint8_t> key);

// Equality tuned for short keys: overlapping word loads instead of byte loops.
bool fast_short_slice_compare(std::span<const uint8_t> left, std::span<const uint8_t> right);
// Copy tuned the same way. Requires equal lengths ("source slice length ({})
// does not match destination slice length ({})").
void fast_short_slice_copy(std::span<const uint8_t> src, std::span<uint8_t> dst);

inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class SharedArenaHashMap {
 public:
  struct KeyValue {
    Addr key_value_addr = Addr::null();
    uint32_t hash = 0;
    bool is_not_empty() const { return !key_value_addr.is_null(); }
  };

  // 4 slots.
  SharedArenaHashMap() : SharedArenaHashMap(4) {}
  // The largest power of two not above n slots. Requires n > 0
  // ("assertion failed: n > 0").
  static SharedArenaHashMap with_capacity(size_t n) { return SharedArenaHashMap(n); }

  size_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  size_t capacity() const { return table_.size(); }
  // Bytes of the slot table.
  size_t mem_usage() const { return table_.size() * sizeof(KeyValue); }

  // Finds or creates the entry of key: updater(std::optional<V>) receives the
  // stored value (or nothing when the key is new) and returns the value to
  // store, which is also returned. Requires key.size() <= 65,535 (callers
  // refuse longer keys). The updater may allocate in another arena, never in
  // this map's arena (the entry address is kept across the call).
  template <typename V, typename F>
  V mutate_or_create(std::span<const uint8_t> key, MemoryArena& arena, F&& updater);

  // The value address of key, or nothing.
  std::optional<Addr> get_value_addr(std::span<const uint8_t> key, const MemoryArena& arena) const;
  template <typename V>
  std::optional<V> get(std::span<const uint8_t> key, const MemoryArena& arena) const {
    auto a = get_value_addr(key, arena);
    if (!a) return std::nullopt;
    return arena.read<V>(*a);
  }

  // Walks the filled slots in table order (neither insertion nor key order):
  // f(key bytes, value address).
  template <typename F>
  void for_each(const MemoryArena& arena, F&& f) const {
    for (const KeyValue& kv : table_) {
      if (!kv.is_not_empty()) continue;
      const auto [key, value] = entry(kv.key_value_addr, arena);
      f(key, value);
    }
  }
  // The same walk as an iterator: next() gives (key, value address) or
  // nothing at the end. Borrows the map and the arena.
  class Iter {
   public:
    Iter(const SharedArenaHashMap& map, const MemoryArena& arena) : map_(map), arena_(arena) {}
    std::optional<std::pair<std::span<const uint8_t>, Addr>> next();

   private:
    const SharedArenaHashMap& map_;
    const MemoryArena& arena_;
    size_t slot_ = 0;
  };
  Iter iter(const MemoryArena& arena) const { return Iter(*this, arena); }

 private:
  explicit SharedArenaHashMap(size_t n);
  // (key, value address) of the entry at addr.
  static std::pair<std::span<const uint8_t>, Addr> entry(Addr addr, const MemoryArena& arena);
  void resize();
  // The slot of key: (slot index, found).
  std::pair<size_t, bool> probe(std::span<const uint8_t> key, uint32_t hash,
                                const MemoryArena& arena) const;
  Addr insert_entry(size_t slot, std::span<const uint8_t> key, uint32_t hash, size_t value_len,
                    MemoryArena& arena);

  std::vector<KeyValue> table_;
  size_t mask_ = 0;
  size_t len_ = 0;
};

template <typename V, typename F>
V SharedArenaHashMap::mutate_or_create(std::span<const uint8_t> key, MemoryArena& arena,
                                       F&& updater) {
  static_assert(std::is_trivially_copyable_v<V>);
  PW_ASSERT(key.size() <= kMaxKeyLen);
  if (table_.size() <= 2 * len_) resize();
  const uint32_t hash = murmurhash2(key);
  const auto [slot, found] = probe(key, hash, arena);
  if (found) {
    const Addr value_addr = entry(table_[slot].key_value_addr, arena).second;
    const V v = updater(std::optional<V>(arena.read<V>(value_addr)));
    arena.write_at(value_addr, v);
    return v;
  }
  const V v = updater(std::optional<V>());
  const Addr value_addr = insert_entry(slot, key, hash, sizeof(V), arena);
  arena.write_at(value_addr, v);
  return v;
}

// A SharedArenaHashMap with its own arena. Movable, not copyable.
class ArenaHashMap {
 public:
  ArenaHashMap() = default;
  static ArenaHashMap with_capacity(size_t n) {
    return ArenaHashMap(SharedArenaHashMap::with_capacity(n));
  }

  size_t len() const { return map_.len(); }
  bool is_empty() const { return map_.is_empty(); }
  size_t capacity() const { return map_.capacity(); }
  // Slot table plus the arena's pages.
  size_t mem_usage() const { return map_.mem_usage() + arena_.mem_usage(); }

  template <typename V, typename F>
  V mutate_or_create(std::span<const uint8_t> key, F&& updater) {
    return map_.mutate_or_create<V>(key, arena_, std::forward<F>(updater));
  }
  template <typename V>
  std::optional<V> get(std::span<const uint8_t> key) const {
    return map_.get<V>(key, arena_);
  }
  template <typename F>
  void for_each(F&& f) const {
    map_.for_each(arena_, std::forward<F>(f));
  }
  SharedArenaHashMap::Iter iter() const { return map_.iter(arena_); }

  // The arena holding the entries (to read values at the addresses the
  // iteration yields).
  const MemoryArena& arena() const { return arena_; }
  MemoryArena& arena_mut() { return arena_; }
  const SharedArenaHashMap& shared() const { return map_; }

 private:
  explicit ArenaHashMap(SharedArenaHashMap map) : map_(std::move(map)) {}
  SharedArenaHashMap map_;
  MemoryArena arena_;
};

}  // namespace tessivo::arena
