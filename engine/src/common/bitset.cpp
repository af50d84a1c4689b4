/*
 * Stores sets of integers as 64-bit words, with value x in bit x % 64 of word x / 64. The mutable
 * set adjusts its length with each insertion or removal and serializes to a 4-byte maximum
 * followed by the words, little-endian. The read-only set works directly on such bytes and counts
 * its bits on demand.
 */
#include "tessivo/common/bitset.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/byte_io.h"
#include "base/internal_fault.h"

namespace tessivo {

std::string TinySet::debug_string() const {
  std::vector<uint32_t> values;
  // Popping removes values, so the loop drains a copy.
  TinySet t = *this;
  while (auto v = t.pop_lowest()) values.push_back(*v);
  return fmt::format("[{}]", fmt::join(values, ", "));
}

BitSet BitSet::with_max_value(uint32_t max_value) {
  BitSet s;
  s.max_value_ = max_value;
  // Rounds up to whole words: 64 takes one word, 65 takes two. The cast comes first so that adding
  // 63 cannot wrap in 32 bits.
  s.words_.assign((static_cast<size_t>(max_value) + 63) / 64, 0);
  return s;
}

BitSet BitSet::with_max_value_and_full(uint32_t max_value) {
  BitSet s = with_max_value(max_value);
  for (uint64_t& w : s.words_) w = ~uint64_t{0};
  // Trims the last word, whose upper bits would otherwise stand for values past the maximum: 70
  // keeps the low 6 bits of the second word. For a maximum of 0 there is no last word, and the
  // test skips this line.
  if (max_value % 64 != 0) s.words_.back() = (uint64_t{1} << (max_value % 64)) - 1;
  s.len_ = max_value;
  return s;
}

void BitSet::insert(uint32_t x) {
  PW_ASSERT(x / 64 < words_.size());
  uint64_t& w = words_[x / 64];
  uint64_t mask = uint64_t{1} << (x % 64);
  // The length changes only if the bit was clear, so inserting a value twice counts it once;
  // remove mirrors this.
  if (!(w & mask)) ++len_;
  w |= mask;
}

void BitSet::remove(uint32_t x) {
  PW_ASSERT(x / 64 < words_.size());
  uint64_t& w = words_[x / 64];
  uint64_t mask = uint64_t{1} << (x % 64);
  if (w & mask) --len_;
  w &= ~mask;
}

bool BitSet::contains(uint32_t x) const {
  PW_ASSERT(x / 64 < words_.size());
  return (words_[x / 64] >> (x % 64)) & 1;
}

// Takes and returns word indices, not values, and includes the starting word in the search. A
// start past the end gives nullopt.
std::optional<uint32_t> BitSet::first_non_empty_bucket(uint32_t bucket) const {
  for (size_t i = bucket; i < words_.size(); ++i)
    if (words_[i] != 0) return static_cast<uint32_t>(i);
  return std::nullopt;
}

void BitSet::intersect_update(const ReadOnlyBitSet& other) {
  size_t n = std::min(words_.size(), other.num_words());
  const uint8_t* theirs = other.word_bytes().data();
  uint64_t count = 0;
  // Plain loops over whole words; the compiler turns them into vector ANDs.
  for (size_t i = 0; i < n; ++i) {
    words_[i] &= pw::load_le<uint64_t>(theirs + 8 * i);
    count += static_cast<uint64_t>(std::popcount(words_[i]));
  }
  len_ = count;
}

std::vector<uint8_t> BitSet::to_bytes() const {
  std::vector<uint8_t> out(4 + 8 * words_.size());
  pw::store_le<uint32_t>(out.data(), max_value_);
  for (size_t i = 0; i < words_.size(); ++i)
    pw::store_le<uint64_t>(out.data() + 4 + 8 * i, words_[i]);
  return out;
}

IoResult<void> BitSet::serialize(Write& writer) const {
  std::vector<uint8_t> bytes = to_bytes();
  if (auto r = writer.write_all(bytes); !r) return r;
  return writer.flush();
}

std::string BitSet::debug_string() const {
  return fmt::format("BitSet {{ len: {}, max_value: {} }}", len_, max_value_);
}

std::expected<ReadOnlyBitSet, DataCorruption> ReadOnlyBitSet::open(OwnedBytes bytes) {
  if (bytes.len() < 4)
    return std::unexpected(DataCorruption::comment_only(
        fmt::format("Bitset is too short: {} bytes, the header alone takes 4", bytes.len())));
  uint32_t max_value = pw::load_le<uint32_t>(bytes.data());
  OwnedBytes words = bytes.slice(4, bytes.len());
  // Only whole words are accepted. Whether their number suits max_value is left to the caller, and
  // AliveBitSet::open checks it.
  if (words.len() % 8 != 0)
    return std::unexpected(DataCorruption::comment_only(
        fmt::format("Bitset word area of {} bytes is not a multiple of 8 bytes", words.len())));
  return ReadOnlyBitSet(max_value, std::move(words));
}

// The result is dereferenced unchecked because to_bytes writes the 4-byte header and whole words,
// the two things open tests.
ReadOnlyBitSet ReadOnlyBitSet::from(const BitSet& set) { return *open(OwnedBytes(set.to_bytes())); }

bool ReadOnlyBitSet::contains(uint32_t x) const {
  PW_ASSERT(x / 8 < data_.len());
  // Byte addressing matches the word layout because the words are little-endian: value 13 is bit 5
  // of byte 1 and also bit 13 of word 0.
  return (data_[x / 8] >> (x % 8)) & 1;
}

// Scans all words on every call, so callers that need the count often should keep it, as
// AliveBitSet::from does.
uint64_t ReadOnlyBitSet::len() const {
  uint64_t count = 0;
  const uint8_t* p = data_.data();
  for (size_t i = 0; i < num_words(); ++i)
    count += static_cast<uint64_t>(std::popcount(pw::load_le<uint64_t>(p + 8 * i)));
  return count;
}

TinySet ReadOnlyBitSet::word(size_t i) const {
  return TinySet{pw::load_le<uint64_t>(data_.data() + 8 * i)};
}

std::vector<uint32_t> ReadOnlyBitSet::values() const {
  std::vector<uint32_t> out;
  for_each([&](uint32_t v) { out.push_back(v); });
  return out;
}

ReadOnlyBitSet intersect_bitsets(const ReadOnlyBitSet& a, const ReadOnlyBitSet& b) {
  // Equal maximum and size are preconditions here; intersect_alive_bitsets compares its inputs
  // first and returns an error.
  PW_ASSERT(a.max_value() == b.max_value());
  PW_ASSERT(a.num_bytes() == b.num_bytes());
  std::vector<uint8_t> words(a.num_bytes());
  for (size_t i = 0; i < a.num_words(); ++i) {
    uint64_t w = pw::load_le<uint64_t>(a.word_bytes().data() + 8 * i) &
                 pw::load_le<uint64_t>(b.word_bytes().data() + 8 * i);
    pw::store_le<uint64_t>(words.data() + 8 * i, w);
  }
  return ReadOnlyBitSet(a.max_value(), OwnedBytes(std::move(words)));
}

}  // namespace tessivo
