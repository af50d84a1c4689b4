/*
 * Answers a range query from the term dictionary: the two bounds become byte keys, the terms
 * between them are streamed, and the documents of those terms are gathered into one bit set for
 * the segment. The whole set is built when the scorer is opened, so iteration afterwards reads no
 * postings, and matches share one constant score. add_term_docs is also used by the regex phrase
 * query to fill its groups.
 */
#include "tessivo/query/range_query.h"

#include "base/internal_fault.h"
#include "tessivo/reader/segment_reader.h"

namespace tessivo {
namespace {

// The key holds the term's value bytes alone, without its field, since the dictionary it is
// compared with is already that of one field. The value is read after the unbounded case has
// returned, because an unbounded side may carry none.
KeyBound key_bound(const TermBound& b) {
  using K = TermBound::Kind;
  if (b.kind == K::Unbounded) return KeyBound::unbounded();
  const auto bytes = b.value->serialized_value_bytes();
  std::vector<uint8_t> key(bytes.begin(), bytes.end());
  return b.kind == K::Included ? KeyBound::included(std::move(key))
                               : KeyBound::excluded(std::move(key));
}

}  // namespace

// Gives the exclusive upper bound of the keys that start with a prefix. Trailing 0xFF bytes cannot
// be raised, so they are dropped and the byte before them is incremented: {0x61, 0xFF} becomes
// {0x62}. An empty prefix, or one made of 0xFF bytes alone, has no such bound and gives nullopt.
std::optional<std::vector<uint8_t>> prefix_end(std::span<const uint8_t> prefix) {
  std::vector<uint8_t> end(prefix.begin(), prefix.end());
  while (!end.empty() && end.back() == 0xFF) end.pop_back();
  if (end.empty()) return std::nullopt;
  ++end.back();
  return end;
}

// Adds to whatever bits already holds, so several terms can share one set. On an error the
// documents inserted so far stay in it, and callers drop the set.
Result<void> add_term_docs(const InvertedIndexReader& inverted, const TermInfo& info,
                           BitSet& bits) {
  auto block = inverted.read_block_postings_from_terminfo(info, IndexRecordOption::Basic);
  if (!block) return std::unexpected(std::move(block.error()));
  // An empty block marks the end of the postings.
  while (!block->docs().empty()) {
    for (uint32_t d : block->docs()) {
      // Ids come from stored data, so each is checked before insert; a set for 10 documents
      // accepts 0 to 9.
      if (d >= bits.max_value())
        return std::unexpected(TessivoError(DataCorruption::comment_only(
            "Damaged postings: document " + std::to_string(d) + " past the segment's " +
            std::to_string(bits.max_value()) + " documents")));
      bits.insert(d);
    }
    block->advance();
  }
  return {};
}

// The lower bound wins when both are set. The result refers into bounds, which must outlive it.
const Term& first_bound_term(const TermBounds& bounds) {
  using K = TermBound::Kind;
  PW_ASSERT_MSG(bounds.lower_bound.kind != K::Unbounded || bounds.upper_bound.kind != K::Unbounded,
                "At least one bound must be set");
  return bounds.lower_bound.kind != K::Unbounded ? *bounds.lower_bound.value
                                                 : *bounds.upper_bound.value;
}

std::string bound_debug_string(const TermBound& bound) {
  switch (bound.kind) {
    case TermBound::Kind::Included:
      return "Included(" + bound.value->debug_string() + ")";
    case TermBound::Kind::Excluded:
      return "Excluded(" + bound.value->debug_string() + ")";
    case TermBound::Kind::Unbounded:
      break;
  }
  return "Unbounded";
}

InvertedIndexRangeWeight InvertedIndexRangeWeight::from_terms(Field field, const TermBound& lower,
                                                              const TermBound& upper,
                                                              std::optional<uint64_t> limit) {
  return InvertedIndexRangeWeight(field, key_bound(lower), key_bound(upper), limit);
}

// Errors from the field index or from the term stream surface here rather than during iteration.
// The boost is the score itself, as a range carries no term statistics.
Result<std::unique_ptr<Scorer>> InvertedIndexRangeWeight::scorer(const SegmentReader& reader,
                                                                 float boost) const {
  BitSet bits = BitSet::with_max_value(reader.max_doc());
  auto inverted = reader.inverted_index(field_);
  if (!inverted) return std::unexpected(std::move(inverted.error()));
  auto stream = within_bounds((*inverted)->termdict().range(), lower_, upper_).into_stream();
  if (auto ok = add_stream_docs(**inverted, stream, limit_, bits); !ok)
    return std::unexpected(std::move(ok.error()));
  return std::unique_ptr<Scorer>(
      std::make_unique<ConstScorer>(std::make_unique<BitSetDocSet>(std::move(bits)), boost));
}

// Builds the full bit set just to test one document, so its cost is that of the whole range.
Result<Explanation> InvertedIndexRangeWeight::explain(const SegmentReader& reader,
                                                      uint32_t doc) const {
  auto s = scorer(reader, 1.0f);
  if (!s) return std::unexpected(std::move(s.error()));
  if ((*s)->seek(doc) != doc) return std::unexpected(does_not_match(doc));
  return Explanation("RangeQuery", 1.0f);
}

// first_bound_term is called for its assertion alone: a query with both sides unbounded stops here
// instead of in weight(), which needs a bound to learn the field.
InvertedIndexRangeQuery::InvertedIndexRangeQuery(TermBounds bounds, std::optional<uint64_t> limit)
    : bounds_(std::move(bounds)), limit_(limit) {
  (void)first_bound_term(bounds_);
}

std::string InvertedIndexRangeQuery::debug_string() const {
  return "InvertedIndexRangeQuery { limit: " +
         (limit_ ? "Some(" + std::to_string(*limit_) + ")" : std::string("None")) +
         ", bounds: BoundsRange { lower_bound: " + bound_debug_string(bounds_.lower_bound) +
         ", upper_bound: " + bound_debug_string(bounds_.upper_bound) + " } }";
}

Result<std::unique_ptr<Weight>> InvertedIndexRangeQuery::weight(const EnableScoring&) const {
  const Field field = first_bound_term(bounds_).field();
  return std::unique_ptr<Weight>(
      std::make_unique<InvertedIndexRangeWeight>(InvertedIndexRangeWeight::from_terms(
          field, bounds_.lower_bound, bounds_.upper_bound, limit_)));
}

}  // namespace tessivo
