// Sets of document ids below a known bound, as plain 64-bit words. `BitSet`
// is the mutable form; its serialized bytes are the content of a segment's
// ".del" file. `ReadOnlyBitSet` answers membership and iteration over the
// serialized form in place. `TinySet` is one word seen as a set of 0..63.
//
// Serialized form (".del"):
//   offset  size          content
//   0       4             max_value, u32 little-endian
//   4       8 per word    the words as u64 little-endian, word 0 first
// Value x is bit x mod 8 of byte 4 + x / 8. Bits at and above max_value in
// the last word are zero when written here.
#pragma once

#include <bit>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tessivo/common/error.h"
#include "tessivo/common/io_error.h"
#include "tessivo/common/owned_bytes.h"
#include "tessivo/common/writer.h"

namespace tessivo {

struct TinySet {
  uint64_t bits = 0;

  bool contains(uint32_t v) const { return (bits >> v) & 1; }
  bool is_empty() const { return bits == 0; }
  uint32_t len() const { return static_cast<uint32_t>(std::popcount(bits)); }
  // Removes and returns the smallest value, if any.
  std::optional<uint32_t> pop_lowest() {
    if (bits == 0) return std::nullopt;
    uint32_t v = static_cast<uint32_t>(std::countr_zero(bits));
    bits &= bits - 1;
    return v;
  }
  // "[0, 5, 63]".
  std::string debug_string() const;
};

class ReadOnlyBitSet;

class BitSet {
 public:
  // An empty set over 0 .. max_value - 1.
  static BitSet with_max_value(uint32_t max_value);
  // A set holding every value 0 .. max_value - 1.
  static BitSet with_max_value_and_full(uint32_t max_value);

  // Requires x below 64 times the word count (a caller error otherwise).
  void insert(uint32_t x);
  void remove(uint32_t x);
  bool contains(uint32_t x) const;
  uint64_t len() const { return len_; }
  uint32_t max_value() const { return max_value_; }
  size_t num_buckets() const { return words_.size(); }
  uint64_t word(size_t i) const { return words_[i]; }

  // The first word index at or after `bucket` whose word is not zero.
  std::optional<uint32_t> first_non_empty_bucket(uint32_t bucket) const;
  // ANDs each word with the other set's word of the same index, over the
  // smaller word count, and recounts.
  void intersect_update(const ReadOnlyBitSet& other);
  // Writes the serialized form, then flushes the writer.
  IoResult<void> serialize(Write& writer) const;
  std::vector<uint8_t> to_bytes() const;
  // "BitSet { len: 2, max_value: 10 }".
  std::string debug_string() const;

 private:
  std::vector<uint64_t> words_;
  uint64_t len_ = 0;
  uint32_t max_value_ = 0;
};

class ReadOnlyBitSet {
 public:
  // Reads the serialized form in place. Fewer than 4 bytes, or a word area
  // that is not a multiple of 8 bytes, is corruption.
  static std::expected<ReadOnlyBitSet, DataCorruption> open(OwnedBytes bytes);
  static ReadOnlyBitSet from(const BitSet& set);

  uint32_t max_value() const { return max_value_; }
  // Requires x < 64 times the word count.
  bool contains(uint32_t x) const;
  // Population count of all words.
  uint64_t len() const;
  size_t num_words() const { return data_.len() / 8; }
  TinySet word(size_t i) const;
  // The bytes of the words (without the max_value head).
  const OwnedBytes& word_bytes() const { return data_; }
  size_t num_bytes() const { return data_.len(); }

  // Calls f(value) for each set value below max_value, in increasing order.
  template <typename F>
  void for_each(F f) const {
    for (size_t w = 0; w < num_words(); ++w) {
      TinySet t = word(w);
      while (auto bit = t.pop_lowest()) {
        uint64_t v = 64 * w + *bit;
        if (v >= max_value_) return;
        f(static_cast<uint32_t>(v));
      }
    }
  }
  std::vector<uint32_t> values() const;

 private:
  ReadOnlyBitSet(uint32_t max_value, OwnedBytes data)
      : max_value_(max_value), data_(std::move(data)) {}
  friend ReadOnlyBitSet intersect_bitsets(const ReadOnlyBitSet&, const ReadOnlyBitSet&);
  uint32_t max_value_ = 0;
  OwnedBytes data_;
};

// The words of a and b ANDed, with a's max_value. Requires equal max_value
// and byte length (a caller error otherwise).
ReadOnlyBitSet intersect_bitsets(const ReadOnlyBitSet& a, const ReadOnlyBitSet& b);

}  // namespace tessivo
