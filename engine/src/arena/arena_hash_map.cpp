/*
 * Open-addressing hash table that keeps only an arena address and a 32-bit hash in each slot,
 * while the bytes live in a MemoryArena. An entry there is a 2-byte little-endian key length, the
 * key, then the value. Lookups hash the key, probe for its slot and decode the entry to find the
 * value address. Insertion goes through the same probe and then fills the empty slot it returned.
 * Slots mean nothing without their arena, so each call on one map must get the same arena.
 */
#include "tessivo/arena/arena_hash_map.h"

#include <bit>
#include <cstring>

#include "base/byte_io.h"

namespace tessivo::arena {
namespace {

// Copying through memcpy allows reads at unaligned addresses. The result is in host byte order,
// which is enough for the equality tests below.
template <typename T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

}  // namespace

// Reads four bytes at a time as little-endian, so the hash is the same on every host. The length
// is mixed into the start value, which gives keys of different length a different start even if
// they share a prefix.
uint32_t murmurhash2(std::span<const uint8_t> key) {
  constexpr uint32_t m = 0x5BD1E995;
  const size_t n = key.size();
  uint32_t h = 0xC13F64AFu ^ uint32_t(n);
  const uint8_t* p = key.data();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint32_t k = pw::load_le<uint32_t>(p + i);
    k *= m;
    k ^= k >> 24;
    k *= m;
    h *= m;
    h ^= k;
  }
  // The cases fall through on purpose: with 3 bytes left, bytes 2, 1 and 0 are all mixed in and
  // the multiply runs once. With nothing left even the multiply is skipped.
  switch (n - i) {
    case 3:
      h ^= uint32_t(p[i + 2]) << 16;
      [[fallthrough]];
    case 2:
      h ^= uint32_t(p[i + 1]) << 8;
      [[fallthrough]];
    case 1:
      h ^= uint32_t(p[i]);
      h *= m;
      break;
    default:
      break;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

bool fast_short_slice_compare(std::span<const uint8_t> left, std::span<const uint8_t> right) {
  const size_t n = left.size();
  if (n != right.size()) return false;
  const uint8_t* a = left.data();
  const uint8_t* b = right.data();
  if (n == 0) return true;
  if (n < 4) {
    for (size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  // Two loads that may overlap cover the whole slice without a byte loop: for n = 6 they compare
  // bytes 0-3 and 2-5.
  if (n < 8) {
    return load<uint32_t>(a) == load<uint32_t>(b) &&
           load<uint32_t>(a + n - 4) == load<uint32_t>(b + n - 4);
  }
  if (n <= 16) {
    return load<uint64_t>(a) == load<uint64_t>(b) &&
           load<uint64_t>(a + n - 8) == load<uint64_t>(b + n - 8);
  }
  // For n = 40, whole is 32: the loop compares bytes 0-31 and the last call bytes 24-39. That last
  // call stays in bounds because n is above 16 here.
  const size_t whole = n & ~size_t{15};
  for (size_t i = 0; i < whole; i += 16)
    if (std::memcmp(a + i, b + i, 16) != 0) return false;
  return std::memcmp(a + n - 16, b + n - 16, 16) == 0;
}

// The slices must have equal length, and they must not overlap, since more than 32 bytes go
// through a plain memcpy.
void fast_short_slice_copy(std::span<const uint8_t> src, std::span<uint8_t> dst) {
  PW_ASSERT_MSG(src.size() == dst.size(),
                "source slice length ({}) does not match destination slice length ({})", src.size(),
                dst.size());
  const size_t n = src.size();
  const uint8_t* s = src.data();
  uint8_t* d = dst.data();
  // Copies the first and last W bytes, which covers everything as long as W <= n <= 2W. For n = 5
  // and W = 4 these are bytes 0-3 and 1-4.
  auto copy_ends = [&]<size_t W>() {
    uint8_t head[W], tail[W];
    std::memcpy(head, s, W);
    std::memcpy(tail, s + n - W, W);
    std::memcpy(d, head, W);
    std::memcpy(d + n - W, tail, W);
  };
  if (n == 0) return;
  if (n < 2) {
    d[0] = s[0];
  } else if (n < 4) {
    copy_ends.template operator()<2>();
  } else if (n < 8) {
    copy_ends.template operator()<4>();
  } else if (n <= 16) {
    copy_ends.template operator()<8>();
  } else if (n <= 32) {
    copy_ends.template operator()<16>();
  } else {
    std::memcpy(d, s, n);
  }
}

SharedArenaHashMap::SharedArenaHashMap(size_t n) {
  PW_ASSERT_MSG(n > 0, "assertion failed: n > 0");
  // The capacity must be a power of two for the mask to work as a modulo. Rounding goes down: n =
  // 100 gives 64 slots and mask 63.
  const size_t cap = std::bit_floor(n);
  table_.assign(cap, KeyValue{});
  mask_ = cap - 1;
}

// The returned key is a view into the arena, not a copy. For a 5-byte key the value starts 7 bytes
// after addr.
std::pair<std::span<const uint8_t>, Addr> SharedArenaHashMap::entry(Addr addr,
                                                                    const MemoryArena& arena) {
  const auto len_bytes = arena.slice(addr, 2);
  const uint16_t key_len = pw::load_le<uint16_t>(len_bytes.data());
  return {arena.slice(addr.offset(2), key_len), addr.offset(2 + uint32_t(key_len))};
}

// Moves slots by their stored hash alone, without reading the arena; keys are already distinct, so
// no comparison is needed. Slot numbers obtained from probe before this call are stale afterwards.
void SharedArenaHashMap::resize() {
  const size_t cap = std::max<size_t>(2 * table_.size(), 8);
  std::vector<KeyValue> old = std::move(table_);
  table_.assign(cap, KeyValue{});
  mask_ = cap - 1;
  for (const KeyValue& kv : old) {
    if (!kv.is_not_empty()) continue;
    size_t slot = kv.hash;
    // The first candidate is hash + 1, as in probe. Both must walk the same sequence, or moved
    // entries could no longer be found.
    do {
      slot = (slot + 1) & mask_;
    } while (table_[slot].is_not_empty());
    table_[slot] = kv;
  }
}

// Returns the slot of the key, or the first empty slot of its run, where it can be inserted. The
// loop stops only at a match or an empty slot, so the table must keep at least one slot empty.
// Blanking a single slot would also cut off keys stored further along the run.
std::pair<size_t, bool> SharedArenaHashMap::probe(std::span<const uint8_t> key, uint32_t hash,
                                                  const MemoryArena& arena) const {
  size_t slot = hash;
  for (;;) {
    slot = (slot + 1) & mask_;
    const KeyValue& kv = table_[slot];
    if (!kv.is_not_empty()) return {slot, false};
    // Comparing hashes first avoids an arena read for nearly all slots that hold another key.
    if (kv.hash == hash && fast_short_slice_compare(entry(kv.key_value_addr, arena).first, key)) {
      return {slot, true};
    }
  }
}

// Claims a slot that probe reported empty for this key and returns the address of the value. The
// value_len bytes there are only reserved; the caller writes them. The length is stored in 16
// bits, so the key may have at most 65535 bytes, and the whole entry must fit one arena page.
Addr SharedArenaHashMap::insert_entry(size_t slot, std::span<const uint8_t> key, uint32_t hash,
                                      size_t value_len, MemoryArena& arena) {
  const Addr addr = arena.allocate_space(2 + key.size() + value_len);
  auto head = arena.slice_mut(addr, 2);
  pw::store_le<uint16_t>(head.data(), uint16_t(key.size()));
  fast_short_slice_copy(key, arena.slice_mut(addr.offset(2), key.size()));
  table_[slot] = KeyValue{addr, hash};
  ++len_;
  return addr.offset(2 + uint32_t(key.size()));
}

std::optional<Addr> SharedArenaHashMap::get_value_addr(std::span<const uint8_t> key,
                                                       const MemoryArena& arena) const {
  if (key.size() > kMaxKeyLen) return std::nullopt;
  const auto [slot, found] = probe(key, murmurhash2(key), arena);
  if (!found) return std::nullopt;
  return entry(table_[slot].key_value_addr, arena).second;
}

// Yields entries in slot order, not insertion order. The position advances before the return, so
// the next call resumes behind this entry; a resize in between would reorder the slots under it.
std::optional<std::pair<std::span<const uint8_t>, Addr>> SharedArenaHashMap::Iter::next() {
  while (slot_ < map_.table_.size()) {
    const KeyValue& kv = map_.table_[slot_++];
    if (kv.is_not_empty()) return entry(kv.key_value_addr, arena_);
  }
  return std::nullopt;
}

}  // namespace tessivo::arena
