// The live documents of a segment: one bit per document id below the
// segment's document count, set = alive, read from the segment's ".del" file
// (the bit set layout) or built in memory. The number of live documents is
// counted once, when the value is built.
#pragma once

#include <cstdint>

#include "tessivo/common/bitset.h"
#include "tessivo/common/error.h"

namespace tessivo {

class AliveBitSet {
 public:
  // Reads a ".del" file's bytes and checks them against the segment's
  // document count: the bit set must span exactly `max_doc` documents, so
  // that no membership test can read past the words, and the bits at and
  // above `max_doc` must be clear, so that the live count is right.
  // DataCorruption otherwise.
  static Result<AliveBitSet> open(OwnedBytes bytes, uint32_t max_doc);
  // Counts the set bits of an existing read-only set.
  static AliveBitSet from(ReadOnlyBitSet bitset);
  static AliveBitSet from(const BitSet& bitset) { return from(ReadOnlyBitSet::from(bitset)); }

  // Requires doc < max_value().
  bool is_alive(uint32_t doc) const { return bitset_.contains(doc); }
  bool is_deleted(uint32_t doc) const { return !is_alive(doc); }
  uint64_t num_alive_docs() const { return num_alive_docs_; }
  uint32_t max_value() const { return bitset_.max_value(); }
  // Bytes of the words, for space reports.
  size_t space_usage() const { return bitset_.num_bytes(); }
  const ReadOnlyBitSet& bitset() const { return bitset_; }

  // Calls f(doc) for every live document, increasing.
  template <typename F>
  void for_each_alive(F f) const {
    bitset_.for_each(f);
  }

 private:
  AliveBitSet(ReadOnlyBitSet bitset, uint64_t num_alive)
      : bitset_(std::move(bitset)), num_alive_docs_(num_alive) {}
  ReadOnlyBitSet bitset_;
  uint64_t num_alive_docs_;
};

// Alive in the result when alive in both. Sets of different sizes do not
// belong to one segment: DataCorruption.
Result<AliveBitSet> intersect_alive_bitsets(const AliveBitSet& a, const AliveBitSet& b);

}  // namespace tessivo
