// Range queries over a field's term dictionary: the documents holding any
// term whose key lies between two bounds (each included, excluded or
// open), collected into a bit set and scored with the constant boost. The
// same collection serves every query that selects terms by walking the
// dictionary (prefixes, automata, term sets).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessivo/common/bitset.h"
#include "tessivo/common/bounds_range.h"
#include "tessivo/query/query.h"
#include "tessivo/reader/inverted_index_reader.h"
#include "tessivo/termdict/term_streamer.h"

namespace tessivo {

using KeyBound = Bound<std::vector<uint8_t>>;
// Bounds over terms of one field (a term has no empty value, so an open
// bound holds none).
using TermBound = Bound<std::optional<Term>>;
using TermBounds = BoundsRange<std::optional<Term>>;

// The smallest key above every key that starts with `prefix`: the prefix
// without its trailing 0xFF bytes and with its last byte raised by one;
// nothing for an empty prefix or one of 0xFF bytes only.
std::optional<std::vector<uint8_t>> prefix_end(std::span<const uint8_t> prefix);

// Sets the bit of every document of the term (documents only, block by
// block). A document at or past the bit set's max_value is DataCorruption.
Result<void> add_term_docs(const InvertedIndexReader& inverted, const TermInfo& info, BitSet& bits);

// Walks the stream, setting the documents of every term (at most `limit`
// terms when given) into bits. A damaged dictionary is IoError.
template <fst::Automaton A>
Result<void> add_stream_docs(const InvertedIndexReader& inverted, TermStreamer<A>& stream,
                             std::optional<uint64_t> limit, BitSet& bits) {
  uint64_t taken = 0;
  while (!(limit && taken >= *limit) && stream.advance()) {
    if (auto ok = add_term_docs(inverted, stream.value(), bits); !ok) return ok;
    ++taken;
  }
  if (stream.error()) return std::unexpected(TessivoError(*stream.error()));
  return {};
}

// Narrows a dictionary stream builder to the keys within the bounds.
template <fst::Automaton A>
TermStreamerBuilder<A> within_bounds(TermStreamerBuilder<A> builder, const KeyBound& lower,
                                     const KeyBound& upper) {
  using K = KeyBound::Kind;
  if (lower.kind == K::Included) builder = std::move(builder).ge(std::span(lower.value));
  if (lower.kind == K::Excluded) builder = std::move(builder).gt(std::span(lower.value));
  if (upper.kind == K::Included) builder = std::move(builder).le(std::span(upper.value));
  if (upper.kind == K::Excluded) builder = std::move(builder).lt(std::span(upper.value));
  return builder;
}

// The documents of the field's terms between the bounds, scored `boost`.
class InvertedIndexRangeWeight final : public Weight {
 public:
  InvertedIndexRangeWeight(Field field, KeyBound lower, KeyBound upper,
                           std::optional<uint64_t> limit)
      : field_(field), lower_(std::move(lower)), upper_(std::move(upper)), limit_(limit) {}
  // Converts term bounds to key bounds (the terms' bytes after the type).
  static InvertedIndexRangeWeight from_terms(Field field, const TermBound& lower,
                                             const TermBound& upper, std::optional<uint64_t> limit);

  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float boost) const override;
  // "RangeQuery" with value 1.0 for a matching document.
  Result<Explanation> explain(const SegmentReader& reader, uint32_t doc) const override;

  Field field() const { return field_; }
  const KeyBound& lower() const { return lower_; }
  const KeyBound& upper() const { return upper_; }
  std::optional<uint64_t> limit() const { return limit_; }

 private:
  Field field_;
  KeyBound lower_;
  KeyBound upper_;
  std::optional<uint64_t> limit_;
};

// A range always evaluated on the term dictionary, reading at most `limit`
// terms per segment when given (the lowest keys of the range).
class InvertedIndexRangeQuery final : public Query {
 public:
  // At least one bound must be set (a caller error otherwise).
  InvertedIndexRangeQuery(TermBounds bounds, std::optional<uint64_t> limit = std::nullopt);
  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<InvertedIndexRangeQuery>(*this);
  }
  std::string debug_string() const override;
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override;

 private:
  TermBounds bounds_;
  std::optional<uint64_t> limit_;
};

// The first bounded term of a range: the lower one when it is set, else the
// upper one. Both open is a caller error: "At least one bound must be set".
const Term& first_bound_term(const TermBounds& bounds);
// "Included(<term>)", "Excluded(<term>)" or "Unbounded".
std::string bound_debug_string(const TermBound& bound);

}  // namespace tessivo
