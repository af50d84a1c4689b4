// What the search keeps of one block so that it can rule out whole groups of
// records, and single records, without reading their strings. It is derived
// from the block alone (never stored), built once per block (at publication
// or by the first search that needs it) and kept with the block until the
// block's strings change. It is kept small: its gram table takes at most a
// tenth of the block's records and pool (or 64 KiB), the rest about
// eleven bytes a record, and eight more in a block where characters beyond
// ASCII are common.
//
// - Gram table: for every byte pair and byte triple inside a record's
//   normalised path, reading or initials, the bit of the record's run of 64
//   is set in the table's bucket for that gram. A literal whose pairs or
//   triples miss a run's bit occurs in none of those strings of the run's
//   records; a set bit proves nothing (buckets are shared). The bucket count
//   follows the number of distinct grams the block's runs actually hold, so
//   that runs of siblings sharing their folders cost little, up to a tenth
//   of the block's records and pool.
// - Per record, four bytes: the lower-case letters of its normalised path,
//   reading and initials, whether that path holds a line feed, and the class
//   of its last byte.
// - Per record, four more: the first three bytes of its name (a floor of the
//   name's sort key) and the slot of its extension in the block's table of
//   extensions, which also tells the last bytes of the path.
// - Per record, one more: how many leading bytes its normalised path shares
//   with the record's before it (capped), so that a search can pass over
//   the folder a path repeats; and two: the letters of the bytes past those
//   (and of its reading and initials), so that a search can pass over a
//   record without reading them.
// - Per run of 64 records: which records have a polyphonic name, and those
//   records' reading masks and reading starts, packed.
// - When at least one record in 64 holds one of the block's commonest
//   characters beyond ASCII: those characters and the commonest pairs of
//   them in a row (at most 32 of each), and per record eight bytes telling
//   which of them its normalised path, reading and initials hold. Rarer
//   ones are left to the gram table, which rules out the runs lacking them.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace pw::core {

class Block;

// The first eight bytes of a text as a big-endian number, zero-padded: a text
// that sorts before another (bytewise) never gets a larger number.
inline uint64_t text_prefix(std::string_view text) {
  if (text.size() >= 8 && std::endian::native == std::endian::little) {
    uint64_t word = 0;
    std::memcpy(&word, text.data(), 8);
    return std::byteswap(word);
  }
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) {
    value = value << 8 | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0);
  }
  return value;
}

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
inline uint32_t tail_code(std::string_view text) {
  uint32_t code = 0;
  const size_t n = text.size() < 4 ? text.size() : 4;
  for (size_t i = 0; i < n; ++i) {
    code |= uint32_t{static_cast<unsigned char>(text[text.size() - n + i])} << (8 * (4 - n + i));
  }
  return code;
}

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

// Neither the code of a short extension nor kLongExtension (0xFE is no UTF-8
// byte): the extension is not known without reading the record.
inline constexpr uint32_t kUnknownExtensionCode = 0xFEFEFEFE;

// The last `known` bytes (at most four) of a record's normalised path as
// tail_code gives them: the last byte highest; and the class of the path's
// last byte (end_class), 0 when not known.
struct PathTail {
  uint32_t code = 0;
  uint8_t known = 0;
  uint8_t last_class = 0;

  friend bool operator==(const PathTail&, const PathTail&) = default;
};

// The class of a path's last byte, 1 to 31: paths whose last bytes have
// different classes end differently.
constexpr uint8_t end_class(unsigned char last) { return static_cast<uint8_t>(1 + last % 31); }

// Transposes a 64 by 64 matrix of bits in place: bit c of rows[r] ends up
// as bit r of rows[c].
void transpose_bits(uint64_t rows[64]);

class BlockSketch {
 public:
  // Where the masks of runs come from (the or of the reading masks of a
  // run's names).
  enum class RunMasks : uint8_t {
    OfBlock,    // the block's own
    WorkedOut,  // worked out here, from every record's name, and kept
  };
  // Reads every string of the block once, and those of a sample of its
  // runs (every run of a small block) once more before, to size the gram
  // table and find the commonest characters beyond ASCII; of that sample,
  // the records holding such characters are read a third time to tell
  // whether enough of them hold a common one. A decoded
  // block has no masks of runs of its own: its sketch works them out, the
  // names being found here anyway.
  explicit BlockSketch(const Block& block, RunMasks masks = RunMasks::OfBlock);

  BlockSketch(const BlockSketch&) = delete;
  BlockSketch& operator=(const BlockSketch&) = delete;

  // The runs whose records' strings may hold the literal of `key`: every run
  // whose bit is set in the buckets of all its grams.
  RunSet runs_with(const GramKey& key) const;

  // The lower-case ASCII letters (bit k for 'a' + k) of the normalised path,
  // the reading and the initials of record `index`.
  uint32_t letters(size_t index) const { return letters_[index] & kLetterBits; }
  // The words of records [first, first + count) whose bits below 26 are
  // their letters (letters(index)); their other bits hold other facts.
  std::span<const uint32_t> letter_words(size_t first, size_t count) const {
    return std::span(letters_).subspan(first, count);
  }
  // What record `index`'s extension tells of the end of its normalised path
  // ("." and the extension, or the last four bytes of a four-byte one);
  // nothing for folders, names without an extension or with a long or
  // unlisted one, and paths holding a line feed (which suffix patterns must
  // see).
  // The class of the path's last byte is known but for a line feed.
  PathTail tail(size_t index) const {
    const uint32_t letters = letters_[index];
    if ((letters & kLineFeedBit) != 0) return {};
    PathTail tail = tails_[keys_[index] & kSlotMask];
    tail.last_class = static_cast<uint8_t>(letters >> kEndClassShift & 31);
    return tail;
  }
  // The reading mask of record `index`'s own name (0 without a polyphone).
  uint32_t reading_mask(size_t index) const {
    const size_t at = polyphonic_slot(index);
    return at == kNoSlot ? 0 : readings_[at].mask;
  }
  // reading_starts of record `index`'s own name when its reading mask is not
  // 0; otherwise 0.
  uint32_t reading_starts(size_t index) const {
    const size_t at = polyphonic_slot(index);
    return at == kNoSlot ? 0 : readings_[at].starts;
  }
  // Bit i set for each record i of run `run` (counted from the run's first)
  // whose reading mask is not 0.
  uint64_t polyphonic_records(size_t run) const { return readings_by_run_[run].present; }
  // The first three bytes of record `index`'s name (the last component of its
  // normalised path) in the top bytes of a big-endian number, zero-padded:
  // text_prefix(name) lies between it and it | kNameFloorSpan.
  uint64_t name_floor(size_t index) const { return uint64_t{keys_[index] >> 8} << 40; }
  static constexpr uint64_t kNameFloorSpan = (uint64_t{1} << 40) - 1;
  // extension_code of record `index`'s extension (0 for a folder), or
  // kUnknownExtensionCode when the block has too many distinct extensions.
  uint32_t extension(size_t index) const { return extensions_[keys_[index] & kSlotMask]; }

  // How many leading bytes record `index`'s normalised path shares with the
  // normalised path of record `index` - 1: at most kMostShared, and 0 for the
  // block's first record. The paths may share more than that.
  size_t shared_prefix(size_t index) const { return shared_[index]; }
  static constexpr size_t kMostShared = 0xFF;

  // The letters of the bytes of record `index`'s normalised path from
  // kFreshLead bytes before its shared_prefix on (from its start for the
  // first record of a run of 64), and of its reading and initials, folded
  // by fold_letters. A literal of at most kFreshLead + 1 bytes that occurs
  // in the path but not wholly within the shared bytes lies in those bytes.
  // Requires: has_fresh_letters(). A block whose paths share little with the
  // path before has none (a search does not pass over shared bytes there).
  uint16_t fresh_letters(size_t index) const { return fresh_[index]; }
  bool has_fresh_letters() const { return !fresh_.empty(); }
  // fresh_letters of records [first, first + count), where the sketch keeps
  // them; empty without them.
  std::span<const uint16_t> fresh_letters(size_t first, size_t count) const {
    return fresh_.empty() ? std::span<const uint16_t>() : std::span(fresh_).subspan(first, count);
  }
  static constexpr size_t kFreshLead = 7;
  // Letters (bit k for 'a' + k) as 16 bits: bit k % 16.
  static constexpr uint16_t fold_letters(uint32_t letters) {
    letters &= kLetterBits;
    return static_cast<uint16_t>((letters | letters >> 16) & 0xFFFF);
  }

  // Asks the processor for the per-record words of the run of records from
  // `first` on ahead of their use. A search that reads them run after run
  // waits on memory otherwise.
  void prefetch_run(size_t first) const {
    if (first >= letters_.size()) return;
    for (size_t i = first; i < std::min(first + kRun, letters_.size()); i += 16) {
      __builtin_prefetch(&letters_[i]);
      __builtin_prefetch(&keys_[i]);
    }
  }

  // The bits of the block's common characters and pairs (see char_words)
  // that occur in `literal`: a string lacking one of them cannot hold the
  // literal. 0 when it holds none of them, or the block keeps none. `whole`
  // is set when the literal is one of those characters or pairs and nothing
  // else: a record's bit then decides whether its strings hold the literal.
  uint64_t char_need(std::string_view literal, bool& whole) const;
  // The words of records [first, first + count): bit k set when the
  // normalised path, the reading or the initials of the record hold the
  // bytes of the block's common character or pair k (a character of two to
  // four bytes beyond ASCII, or two of them in a row). Empty when the block
  // keeps none.
  std::span<const uint64_t> char_words(size_t first, size_t count) const {
    return chars_.empty() ? std::span<const uint64_t>() : std::span(chars_).subspan(first, count);
  }
  // At most half of them characters, half pairs.
  static constexpr size_t kMostChars = 64;

  // The masks of runs it worked out (RunMasks::WorkedOut); otherwise empty.
  std::span<const uint32_t> run_masks() const { return run_masks_; }

  // Heap bytes held.
  size_t memory_bytes() const;

 private:
  // Reads every field: the tests' and benchmarks' digests of a sketch's
  // whole contents.
  friend struct BlockSketchFields;

  // The gram table from a bitmap of buckets per run (`words` words each).
  void fill_table(std::span<const uint64_t> run_bits, size_t runs, size_t words);

  static constexpr size_t kRun = 64;
  static constexpr uint32_t kLetterBits = (uint32_t{1} << 26) - 1;
  static constexpr uint32_t kLineFeedBit = uint32_t{1} << 31;  // in `letters_`
  static constexpr unsigned kEndClassShift = 26;               // in `letters_`, 5 bits
  static constexpr uint32_t kSlotMask = 0xFF;                  // in `keys_`
  struct RunReadings {
    uint64_t present = 0;  // bit i: record i of the run has a nonzero reading mask
    uint32_t first = 0;    // index in readings_ of the run's first such record
  };
  struct Readings {
    uint32_t mask = 0;
    uint32_t starts = 0;
  };
  static constexpr size_t kNoSlot = ~size_t{0};
  // The index in readings_ of record `index`, or kNoSlot without a polyphone.
  size_t polyphonic_slot(size_t index) const {
    const RunReadings& run = readings_by_run_[index / kRun];
    const uint64_t below = (uint64_t{1} << (index % kRun)) - 1;
    if ((run.present >> (index % kRun) & 1) == 0) return kNoSlot;
    return run.first + static_cast<size_t>(std::popcount(run.present & below));
  }

  uint64_t buckets_ = 1;  // bucket = gram hash * buckets_ >> 32
  // Two words per bucket: bit r for run r (runs 0-63, then 64-127).
  std::vector<uint64_t> table_;
  std::vector<uint32_t> letters_;  // per record: letters, end class, kLineFeedBit
  std::vector<uint32_t> keys_;     // per record: name's first three bytes << 8 | slot
  std::vector<uint8_t> shared_;    // per record: shared_prefix
  std::vector<uint16_t> fresh_;    // per record: fresh_letters
  std::vector<RunReadings> readings_by_run_;
  std::vector<Readings> readings_;   // of the records with a nonzero reading mask, in order
  std::vector<uint32_t> run_masks_;  // RunMasks::WorkedOut only
  // The common characters and pairs beyond ASCII, their bytes packed (the
  // first lowest), and per record the bits of those its strings hold.
  std::vector<uint64_t> char_codes_;
  std::vector<uint64_t> chars_;
  // By extension slot; the last slot stands for every extension that found
  // no slot of its own.
  std::array<uint32_t, 256> extensions_{};
  std::array<PathTail, 256> tails_{};
};

}  // namespace pw::core
