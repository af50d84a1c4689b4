// The read side of a sorted string table: opens a table, turns ordinals into
// keys and keys into ordinals, and streams the keys of a range in order with
// their ordinals and values, optionally through an automaton. Automaton
// streams read only the blocks whose key interval may hold an accepted key
// and restart their ordinal count at each block read from the block's first
// ordinal, so ordinals stay the table's own after skipped blocks. A damaged
// block ends a stream with an error the caller can query.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "tessivo/common/file_slice.h"
#include "tessivo/common/io_error.h"
#include "tessivo/fst/automaton.h"
#include "tessivo/fst/stream.h"
#include "tessivo/sstable/block.h"
#include "tessivo/sstable/index.h"

namespace tessivo::sstable {

// A key lookup: the key's ordinal, or the ordinal of the first key above it.
struct TermOrdHit {
  bool exact = false;
  uint64_t ord = 0;
  friend bool operator==(const TermOrdHit&, const TermOrdHit&) = default;
};

template <typename VR>
class Dictionary;

template <typename VR, fst::Automaton A>
class Streamer {
 public:
  // A stream that yields nothing.
  static Streamer empty(A aut = A{}) { return Streamer(std::nullopt, std::move(aut), {}, {}, {}); }

  // Moves to the next key in range that the automaton accepts; false at the
  // end or on damage (see error()).
  bool advance();
  std::span<const uint8_t> key() const { return key_; }
  uint64_t term_ord() const { return ord_.value_or(0); }
  typename VR::Value value() const { return reader_->value(); }
  const std::optional<IoError>& error() const { return error_; }

 private:
  friend class Dictionary<VR>;
  // block_ords: the first ordinal of each block the reader will load, in
  // order; blocks past the list continue the count of the block before.
  Streamer(std::optional<DeltaReader<VR>> reader, A aut, std::vector<uint64_t> block_ords,
           fst::Bound lower, fst::Bound upper)
      : reader_(std::move(reader)),
        aut_(std::move(aut)),
        block_ords_(std::move(block_ords)),
        lower_(std::move(lower)),
        upper_(std::move(upper)) {
    states_.push_back(aut_.start());
  }

  std::optional<DeltaReader<VR>> reader_;  // none: the stream is empty
  A aut_;
  std::vector<typename A::State> states_;
  std::vector<uint8_t> key_;
  std::vector<uint64_t> block_ords_;
  uint64_t blocks_seen_ = 0;  // blocks of the reader whose ordinals are set
  std::optional<uint64_t> ord_;
  fst::Bound lower_;
  fst::Bound upper_;
  std::optional<IoError> error_;
};

template <typename VR>
class Dictionary {
 public:
  // Reads the footer and the index; the messages for short, damaged and
  // unsupported tables are fixed ("failed to fill whole buffer", "SSTable
  // corruption", "Unsupported sstable version, expected one of [2, 3],
  // found {}").
  static IoResult<Dictionary> open(const FileSlice& slice);
  static IoResult<Dictionary> from_bytes(std::vector<uint8_t> bytes) {
    return open(FileSlice(std::move(bytes)));
  }
  // The dictionary of an empty table (the same bytes for every value kind).
  static Dictionary empty();
  // A keys-only dictionary of distinct keys given in any order. Requires
  // distinct keys (a duplicate breaks the writer's order: an internal fault).
  static Dictionary from_keys(
      std::vector<std::vector<uint8_t>> keys) requires std::is_same_v<VR, VoidValueReader>;

  uint64_t num_terms() const { return num_terms_; }
  uint64_t num_bytes() const { return num_bytes_; }

  // Fills out with the key of ord; false when ord is not below num_terms().
  IoResult<bool> ord_to_term(uint64_t ord, std::vector<uint8_t>& out) const;
  IoResult<TermOrdHit> term_ord_or_next(std::span<const uint8_t> key) const;
  // The ordinal of key, nothing when it is absent.
  IoResult<std::optional<uint64_t>> term_ord(std::span<const uint8_t> key) const {
    auto hit = term_ord_or_next(key);
    if (!hit) return std::unexpected(hit.error());
    return hit->exact ? std::optional<uint64_t>(hit->ord) : std::nullopt;
  }

  // Ordinal bounds for key bounds: an included key maps to its ordinal or,
  // when absent, to the next key's (included below, excluded above).
  struct OrdBound {
    fst::Bound::Kind kind = fst::Bound::Kind::Unbounded;
    uint64_t ord = 0;
    friend bool operator==(const OrdBound&, const OrdBound&) = default;
  };
  IoResult<std::pair<OrdBound, OrdBound>> term_bounds_to_ord(const fst::Bound& lower,
                                                             const fst::Bound& upper) const;
  // Calls cb with the key of every ordinal, in the given non-decreasing
  // order; false when an ordinal is past the last key.
  template <typename F>
  IoResult<bool> sorted_ords_to_term_cb(std::span<const uint64_t> ords, F&& cb) const;

  // The keys in [lower, upper] (bounds as in FST streams) that the automaton
  // accepts. With an automaton other than AlwaysMatch only the blocks that
  // may hold an accepted key are read (a damaged index: "SSTable
  // corruption"). A limit n lets a plain range read only the blocks up to
  // the one holding the n-th key after the lower key's block: the stream
  // yields at least the first n keys of the range (or all of them) and may
  // end early after them.
  template <fst::Automaton A = fst::AlwaysMatch>
  IoResult<Streamer<VR, A>> stream(fst::Bound lower, fst::Bound upper, A aut = A{},
                                   std::optional<uint64_t> limit = std::nullopt) const;
  // The keys that start with prefix.
  IoResult<Streamer<VR, fst::AlwaysMatch>> prefix_range(std::span<const uint8_t> prefix) const;

 private:
  Dictionary(FileSlice table, SSTableIndex index, uint64_t num_terms, uint64_t num_bytes)
      : table_(std::move(table)),
        index_(std::move(index)),
        num_terms_(num_terms),
        num_bytes_(num_bytes) {}

  IoResult<BlockAddr> block_with_ord(uint64_t ord) const;
  // The block that may hold k: nothing past the last block; a located block
  // without an address is damage ("SSTable corruption").
  IoResult<std::optional<std::pair<uint64_t, BlockAddr>>> block_with_key(
      std::span<const uint8_t> k) const;
  IoResult<DeltaReader<VR>> reader_for(uint64_t start, uint64_t end) const;
  IoResult<OwnedBytes> read_range(uint64_t start, uint64_t end) const;
  template <fst::Automaton A>
  IoResult<Streamer<VR, A>> automaton_stream(fst::Bound lower, fst::Bound upper, A aut) const;

  FileSlice table_;     // blocks and end marker
  SSTableIndex index_;  // version 2, version 3 or the one-block index
  uint64_t num_terms_ = 0;
  uint64_t num_bytes_ = 0;
};

using VoidDictionary = Dictionary<VoidValueReader>;
using RangeDictionary = Dictionary<RangeValueReader>;

}  // namespace tessivo::sstable

#include "tessivo/sstable/dictionary_impl.h"
