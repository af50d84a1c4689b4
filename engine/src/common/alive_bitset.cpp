/*
 * Validates a serialized bitset against a segment's document count and pairs it with its number of
 * set bits. open checks the size, then the tail of the last word, and only then hands over to
 * from, which counts; an intersection goes back through from so that its count is taken anew.
 */
#include "tessivo/common/alive_bitset.h"

#include <fmt/format.h>

namespace tessivo {

Result<AliveBitSet> AliveBitSet::open(OwnedBytes bytes, uint32_t max_doc) {
  auto bitset = ReadOnlyBitSet::open(std::move(bytes));
  if (!bitset) return std::unexpected(TessivoError(std::move(bitset.error())));
  size_t expected_words = (static_cast<size_t>(max_doc) + 63) / 64;
  if (bitset->max_value() != max_doc || bitset->num_words() != expected_words)
    return std::unexpected(TessivoError(DataCorruption::comment_only(fmt::format(
        "Delete bitset covers {} documents in {} words, but the segment has {} documents",
        bitset->max_value(), bitset->num_words(), max_doc))));
  // Writers leave the bits past the last document clear; counting whole words
  // relies on it, so a set bit there would count a document that does not exist.
  if (max_doc % 64 != 0) {
    // With max_doc 70 the shift is by 6, so the mask covers bits 6 to 63 of the second word, the
    // values 70 to 127. A max_doc of 0 never gets here, where expected_words - 1 would wrap.
    uint64_t past_end = ~uint64_t{0} << (max_doc % 64);
    if ((bitset->word(expected_words - 1).bits & past_end) != 0)
      return std::unexpected(TessivoError(DataCorruption::comment_only(fmt::format(
          "Delete bitset of {} documents has bits set past its last document", max_doc))));
  }
  return from(std::move(*bitset));
}

AliveBitSet AliveBitSet::from(ReadOnlyBitSet bitset) {
  uint64_t count = bitset.len();
  return AliveBitSet(std::move(bitset), count);
}

Result<AliveBitSet> intersect_alive_bitsets(const AliveBitSet& a, const AliveBitSet& b) {
  if (a.max_value() != b.max_value() || a.space_usage() != b.space_usage())
    return std::unexpected(TessivoError(DataCorruption::comment_only(fmt::format(
        "Cannot intersect alive bitsets of {} and {} documents", a.max_value(), b.max_value()))));
  return AliveBitSet::from(intersect_bitsets(a.bitset(), b.bitset()));
}

}  // namespace tessivo
