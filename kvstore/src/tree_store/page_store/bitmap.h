// Bitmaps of the page allocators. A set bit means "not available", a clear
// bit "free". `BtreeBitmap` stacks `U64GroupedBitmap` levels so that the
// lowest clear bit is found with one word scan per level.
//
// U64GroupedBitmap encoding (little-endian):
//   offset  width         content
//   0       4             length in bits (u32)
//   4       8 each        the first ceil(length / 64) words (u64); bit i is
//                         bit i % 64 of word i / 64; padding bits set
//
// BtreeBitmap encoding:
//   0       4             height H (u32)
//   4       4 x H         end offset of each level's encoding, from offset 0
//   4 + 4H  ...           the H level encodings, root first
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "velk/types.h"

namespace velk {

// A flat bitmap. Bits between the length and the end of the last word
// (padding) are created set and never cleared, so they never look free.
class U64GroupedBitmap {
 public:
  // `length` bits with room for `capacity` bits, all set.
  static U64GroupedBitmap new_full(uint32_t length, uint32_t capacity);

  uint32_t len() const { return len_; }
  // Requires i < len().
  bool get(uint32_t i) const;
  void set(uint32_t i);
  void clear(uint32_t i);
  uint64_t word(uint32_t w) const { return data_[w]; }
  uint32_t word_count() const { return static_cast<uint32_t>(data_.size()); }
  // Words that hold the bits below len().
  uint32_t used_words() const { return (len_ + 63) / 64; }
  // Sets the length; new words and the bits from the old length on are set.
  void resize(uint32_t new_len);

  void append_to(std::vector<uint8_t>& out) const;
  // Nothing for malformed input. Requires set padding bits and set words
  // beyond the length, so that damaged bytes cannot make pages look free.
  static std::optional<U64GroupedBitmap> from_bytes(std::span<const uint8_t> bytes);
  // XXH3-128 (seed 0) of the length and the used words, padding cleared.
  u128 xxh3_hash() const;

  friend bool operator==(const U64GroupedBitmap&, const U64GroupedBitmap&) = default;

 private:
  uint32_t len_ = 0;
  std::vector<uint64_t> data_;
};

// Hierarchical bitmap: level 0 is the root (at most 64 bits), the last level
// the bitmap proper. A bit above is set exactly when the word it stands for
// below is all ones. The height is fixed when the bitmap is built.
class BtreeBitmap {
 public:
  // `length` bits with storage for `capacity` bits, all set, tall enough for
  // `padded_length` bits.
  static BtreeBitmap new_padded(uint32_t length, uint32_t capacity, uint32_t padded_length);

  uint32_t len() const { return levels_.back().len(); }
  uint32_t height() const { return static_cast<uint32_t>(levels_.size()); }
  // Requires i < len().
  bool get(uint32_t i) const;
  void set(uint32_t i);
  // Requires i < len() ("{i} must be less than {len}").
  void clear(uint32_t i);
  // The lowest clear bit.
  std::optional<uint32_t> find_first_unset() const;
  // The lowest clear bit, now set.
  std::optional<uint32_t> alloc();
  bool has_unset() const;
  uint32_t count_unset() const;
  // Changes the length. New bits are set; bits cut off keep their values.
  // Requires the root to stay within 64 bits.
  void resize(uint32_t new_len);
  // True when `length` bits fit under the root.
  bool can_hold(uint32_t length) const;

  std::vector<uint8_t> to_vec() const;
  void append_to(std::vector<uint8_t>& out) const;
  // Nothing for malformed input, including levels that disagree with each
  // other (a summary bit that does not match the word below).
  static std::optional<BtreeBitmap> from_bytes(std::span<const uint8_t> bytes);
  // XOR over the levels of non-zero length of their hashes; 0 when empty.
  u128 xxh3_hash() const;

  friend bool operator==(const BtreeBitmap&, const BtreeBitmap&) = default;

 private:
  void update_to_root(uint32_t i, bool full);

  std::vector<U64GroupedBitmap> levels_;  // root first
};

// The u32 at `offset`, little-endian; nothing when it does not fit.
std::optional<uint32_t> read_u32(std::span<const uint8_t> bytes, size_t offset);

}  // namespace velk
