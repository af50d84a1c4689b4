// What the search keeps of one block so that it can rule out whole runs of 64
// records, and single records, without reading their strings. It is derived
// from the block alone (never stored), built on the first search that needs
// it and kept with the block until the block's strings change.
//
// - Gram table: for every byte pair and byte triple of a run's text (the pool
//   slice from the run's first record to the end of its last), one bit of the
//   run is set in the table's bucket for that gram. A literal whose pairs or
//   triples miss a run's bit cannot occur in that run's text; a set bit proves
//   nothing (buckets are shared).
// - Per record: the lower-case letters of its normalised path, reading and
//   initials, the reading mask of its own name, the code of its extension,
//   the last four bytes of its normalised path, and the first sixteen bytes
//   of its name (the sort key of the name order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace pw::core {

class Block;

// The first eight bytes of a text as a big-endian number, zero-padded: a text
// that sorts before another (bytewise) never gets a larger number.
uint64_t text_prefix(std::string_view text);

// An extension of at most four bytes as one number: its bytes in order from
// the lowest, zero-padded (extensions hold no NUL byte, so the padding cannot
// be confused with text); 0 for the empty extension and kLongExtension for
// a longer one. Equal numbers mean equal extensions unless kLongExtension.
inline constexpr uint32_t kLongExtension = ~uint32_t{0};
uint32_t extension_code(std::string_view extension);

// The last four bytes of a text (fewer when it is shorter, the missing ones
// 0) as one number, the last byte highest. A suffix of L <= 4 bytes without
// NUL ends the text exactly when tail >> (8 * (4 - L)) equals
// tail_code(suffix) >> (8 * (4 - L)).
uint32_t tail_code(std::string_view text);

// The grams of a literal, ready to be looked up in any block's table.
class GramKey {
 public:
  // Hashes of up to kMaxGrams triples of the literal (its pair when it is two
  // bytes long). A literal under two bytes has no grams and rules nothing out.
  explicit GramKey(std::string_view literal);

  std::span<const uint32_t> hashes() const { return {hashes_, count_}; }

  static constexpr size_t kMaxGrams = 24;

 private:
  uint32_t hashes_[kMaxGrams] = {};
  size_t count_ = 0;
};

// A set of runs of one block (at most 128 runs of 64 records).
struct RunSet {
  uint64_t bits[2] = {0, 0};

  bool contains(size_t run) const { return (bits[run >> 6] >> (run & 63) & 1) != 0; }
  static RunSet all() { return RunSet{{~uint64_t{0}, ~uint64_t{0}}}; }
};

class BlockSketch {
 public:
  // Reads every string of the block once.
  explicit BlockSketch(const Block& block);

  // The runs whose text may hold the literal of `key`: every run whose bit is
  // set in the buckets of all its grams.
  RunSet runs_with(const GramKey& key) const;

  // The lower-case ASCII letters (bit k for 'a' + k) of the normalised path,
  // the reading and the initials of record `index`.
  uint32_t letters(size_t index) const { return records_[index].letters & kLetterBits; }
  // tail_code of record `index`'s normalised path, or nothing when that path
  // holds a line feed (which suffix patterns must see).
  std::optional<uint32_t> tail(size_t index) const {
    if ((records_[index].letters & kLineFeedBit) != 0) return std::nullopt;
    return records_[index].tail;
  }
  // The reading mask of record `index`'s own name (0 without a polyphone).
  uint32_t reading_mask(size_t index) const { return records_[index].reading_mask; }
  // The first eight bytes of record `index`'s name (the last component of its
  // normalised path) as a big-endian number, zero-padded.
  uint64_t name_prefix(size_t index) const { return records_[index].name_prefix; }
  // The next eight bytes of the name (bytes 8 to 15), the same way.
  uint64_t name_prefix2(size_t index) const { return records_[index].name_prefix2; }
  // extension_code of record `index`'s extension (empty for a folder).
  uint32_t extension(size_t index) const { return records_[index].extension; }

  // Heap bytes held.
  size_t memory_bytes() const;

 private:
  static constexpr uint32_t kLetterBits = (uint32_t{1} << 26) - 1;
  static constexpr uint32_t kLineFeedBit = uint32_t{1} << 31;  // in `letters`
  struct PerRecord {
    uint32_t letters;  // and kLineFeedBit
    uint32_t tail;
    uint32_t reading_mask;
    uint32_t extension;
    uint64_t name_prefix;
    uint64_t name_prefix2;
  };
  unsigned shift_ = 32;         // bucket = gram hash >> shift_
  std::vector<uint64_t> runs_;  // two words (runs 0-63, 64-127) per bucket
  std::vector<PerRecord> records_;
};

}  // namespace pw::core
