/*
 * Finds documents that hold a phrase whose last word is only known by its beginning. The query
 * sorts its terms by offset and splits off the last as the prefix; with nothing left over it
 * becomes a plain range over the term dictionary. Otherwise the weight opens postings for the
 * exact terms and for a limited number of dictionary terms under the prefix. The scorer then walks
 * candidate documents with a lead cursor and confirms them by comparing positions, keeping the
 * current document and its phrase count as state.
 */
#include "tessivo/query/phrase_prefix_query.h"

#include <algorithm>

#include "base/internal_fault.h"
#include "tessivo/query/range_query.h"
#include "tessivo/query/term_query.h"
#include "tessivo/reader/segment_reader.h"

namespace tessivo {
namespace {

using Pairs = std::vector<std::pair<uint32_t, Term>>;

Pairs numbered(std::vector<Term> terms) {
  Pairs out;
  for (size_t i = 0; i < terms.size(); ++i)
    out.emplace_back(static_cast<uint32_t>(i), std::move(terms[i]));
  return out;
}

// Sorted by offset (stable), checked to share one field; the last pair
// split off as the prefix.
std::pair<Pairs, std::pair<uint32_t, Term>> split(Pairs terms) {
  PW_ASSERT_MSG(!terms.empty(), "A phrase prefix query is required to have at least one term.");
  // Among equal offsets the given order stays, so the last one given at the highest offset becomes
  // the prefix: (2, a), (0, b), (2, c) splits off c.
  std::stable_sort(terms.begin(), terms.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [offset, term] : terms)
    PW_ASSERT_MSG(term.field() == terms[0].second.field(),
                  "All terms from a phrase query must belong to the same field");
  auto prefix = std::move(terms.back());
  terms.pop_back();
  return {std::move(terms), std::move(prefix)};
}

}  // namespace

PhrasePrefixScorer::PhrasePrefixScorer(
    std::vector<std::pair<uint32_t, postings::SegmentPostings>> exact,
    std::unique_ptr<PhraseScorer> phrase, std::vector<postings::SegmentPostings> suffixes,
    uint32_t prefix_offset, uint32_t max_doc)
    : exact_(std::move(exact)),
      phrase_(std::move(phrase)),
      suffixes_(std::move(suffixes)),
      prefix_offset_(prefix_offset),
      max_doc_(max_doc) {
  PW_ASSERT_MSG(!exact_.empty(), "PhrasePrefixScorer must have at least two terms");
  // Moves to the first match at once, so a new scorer stands either on a matching document or at
  // kTerminated.
  settle(cursor_doc());
}

uint32_t PhrasePrefixScorer::cursor_doc() const {
  if (phrase_) return phrase_->doc();
  // This method is const, so damage seen here goes into a local; settle repeats the check against
  // damaged_ once the walk ends.
  bool damaged = false;
  return within_segment(exact_[0].second.doc(), max_doc_, damaged);
}

uint32_t PhrasePrefixScorer::cursor_advance() {
  // With two or more exact terms the phrase scorer leads, and its documents already hold the exact
  // phrase. With one, that term's own postings lead.
  if (phrase_) return phrase_->advance();
  return within_segment_after(doc_, exact_[0].second.advance(), max_doc_, damaged_);
}

uint32_t PhrasePrefixScorer::cursor_seek(uint32_t target) {
  if (phrase_) return phrase_->seek(target);
  return within_segment(exact_[0].second.seek(target), max_doc_, damaged_);
}

uint32_t PhrasePrefixScorer::settle(uint32_t d) {
  while (d != kTerminated) {
    // doc_ must be set before the test, since matches_prefix reads the document from it and
    // cursor_advance passes it on as the document being left.
    doc_ = d;
    if (matches_prefix()) return d;
    d = cursor_advance();
  }
  if (!phrase_) within_segment(exact_[0].second.doc(), max_doc_, damaged_);
  return doc_ = kTerminated;
}

// Reduces every position to the start its phrase would have, position minus offset, and keeps the
// starts all exact terms agree on. With offset 0 at positions 4 and 9 and offset 1 at position 5,
// the starts {4, 9} and {4} leave {4}; a suffix term at position 6 with prefix offset 2 also gives
// 4, so the count is 1.
bool PhrasePrefixScorer::matches_prefix() {
  const uint32_t d = doc_;
  // The phrase's starting positions in d.
  starts_.clear();
  for (size_t k = 0; k < exact_.size(); ++k) {
    auto& [offset, postings] = exact_[k];
    // These cursors are separate from the phrase scorer's and lag behind it, so each is brought up
    // to d here. Documents come in ascending order, so no cursor ever has to go back.
    if (postings.doc() < d) postings.seek(d);
    if (postings.doc() != d) return false;
    postings.positions(positions_);
    other_.clear();
    // Signed 64-bit values keep a position smaller than its offset from wrapping: position 0 at
    // offset 1 gives -1.
    for (uint32_t p : positions_) other_.push_back(int64_t{p} - offset);
    if (k == 0) {
      starts_.swap(other_);
    } else {
      std::vector<int64_t> kept;
      std::set_intersection(starts_.begin(), starts_.end(), other_.begin(), other_.end(),
                            std::back_inserter(kept));
      starts_.swap(kept);
    }
    if (starts_.empty()) return false;
  }
  uint32_t count = 0;
  for (auto& suffix : suffixes_) {
    // A suffix cursor already past d, or at its end, is left where it is for a later document.
    if (suffix.doc() > d) continue;
    if (suffix.doc() < d && suffix.seek(d) != d) continue;
    suffix.positions(positions_);
    size_t i = 0;
    // Both lists ascend, so i carries over from one position to the next and the suffix is checked
    // in a single pass.
    for (uint32_t p : positions_) {
      const int64_t start = int64_t{p} - prefix_offset_;
      while (i < starts_.size() && starts_[i] < start) ++i;
      if (i < starts_.size() && starts_[i] == start) ++count;
    }
  }
  // The count sums over all the suffix terms, which is why the scan does not stop at the first
  // hit.
  phrase_count_ = count;
  return count != 0;
}

uint32_t PhrasePrefixScorer::advance() {
  if (doc_ == kTerminated) return doc_;
  return settle(cursor_advance());
}

uint32_t PhrasePrefixScorer::seek(uint32_t target) {
  if (target <= doc_) return doc_;
  return settle(cursor_seek(target));
}

SeekDanger PhrasePrefixScorer::seek_danger(uint32_t target) {
  if (target >= kTerminated) return {false, target};
  if (doc_ >= target) return {doc_ == target, doc_};
  const uint32_t d = cursor_seek(target);
  if (d == kTerminated) {
    doc_ = kTerminated;
    return {false, kTerminated};
  }
  doc_ = d;
  if (d == target) {
    if (matches_prefix()) return {true, target};
    return {false, target + 1};
  }
  return {false, d};
}

// Gives the lead cursor's own estimate, without allowing for documents that the prefix will rule
// out.
uint32_t PhrasePrefixScorer::size_hint() const {
  return phrase_ ? phrase_->size_hint() : exact_[0].second.size_hint();
}

// Success can carry a null pointer, meaning that this segment lacks one of the exact terms;
// callers must test for it before use.
Result<std::unique_ptr<PhrasePrefixScorer>> PhrasePrefixWeight::phrase_scorer(
    const SegmentReader& reader, float boost) const {
  const Field field = prefix_.second.field();
  auto inverted = reader.inverted_index(field);
  if (!inverted) return std::unexpected(std::move(inverted.error()));
  const auto open = [&](const Term& t) {
    return (*inverted)->read_postings(t, IndexRecordOption::WithFreqsAndPositions);
  };
  std::vector<std::pair<uint32_t, postings::SegmentPostings>> exact, for_phrase;
  for (const auto& [offset, term] : phrase_terms_) {
    auto p = open(term);
    if (!p) return std::unexpected(std::move(p.error()));
    if (!*p) return std::unique_ptr<PhrasePrefixScorer>();
    // A term cannot occur in more documents than the segment has, so a larger count means damaged
    // data.
    if ((*p)->size_hint() > reader.max_doc()) return std::unexpected(damaged_index_data(reader));
    exact.emplace_back(offset, std::move(**p));
    // The phrase scorer moves its own cursors while matches_prefix reads positions from the
    // others, so each term is opened twice. A single exact term needs one cursor, which serves
    // both purposes.
    if (phrase_terms_.size() >= 2) {
      auto again = open(term);
      if (!again) return std::unexpected(std::move(again.error()));
      for_phrase.emplace_back(offset, std::move(**again));
    }
  }
  std::optional<FieldNormReader> norms;
  if (weight_) {
    if (auto found = reader.fieldnorm_readers().get_field(field)) {
      if (!*found) return std::unexpected(std::move(found->error()));
      norms = std::move(**found);
    }
  }
  if (!norms) norms = FieldNormReader::constant(reader.max_doc(), 1);
  // Taken before norms is moved into the phrase scorer below. The smaller count ensures that a
  // document under max_doc lies within both the segment and the norms.
  const uint32_t max_doc = std::min(reader.max_doc(), norms->doc_count());
  std::unique_ptr<PhraseScorer> phrase;
  if (for_phrase.size() >= 2) {
    std::optional<Bm25Weight> boosted;
    if (weight_) boosted = weight_->boost_by(boost);
    phrase = std::make_unique<PhraseScorer>(std::move(for_phrase), std::move(boosted),
                                            std::move(*norms), 0, max_doc);
  }
  const auto prefix = prefix_.second.serialized_value_bytes();
  auto builder = (*inverted)->termdict().range().ge(prefix);
  const auto end = prefix_end(prefix);
  // When prefix_end gives no bound, the stream runs on to the end of the dictionary.
  if (end) builder = std::move(builder).lt(std::span<const uint8_t>(*end));
  auto stream = std::move(builder).into_stream();
  std::vector<postings::SegmentPostings> suffixes;
  suffixes.reserve(max_expansions_);
  // Expansion follows dictionary order: with a limit of 2, prefix "ap" and terms "app", "apple"
  // and "apply", documents holding only "apply" are not found. If no term qualifies, the scorer
  // matches nothing.
  while (suffixes.size() < max_expansions_ && stream.advance()) {
    auto p = (*inverted)->read_postings_from_terminfo(stream.value(),
                                                      IndexRecordOption::WithFreqsAndPositions);
    if (!p) return std::unexpected(std::move(p.error()));
    suffixes.push_back(std::move(*p));
  }
  // The loop also ends when the stream fails, so this check tells a failure from the end of the
  // range.
  if (stream.error()) return std::unexpected(TessivoError(*stream.error()));
  return std::make_unique<PhrasePrefixScorer>(std::move(exact), std::move(phrase),
                                              std::move(suffixes), prefix_.first, max_doc);
}

Result<std::unique_ptr<Scorer>> PhrasePrefixWeight::scorer(const SegmentReader& reader,
                                                           float boost) const {
  return owned_phrase_scorer(phrase_scorer(reader, boost), reader);
}

Result<Explanation> PhrasePrefixWeight::explain(const SegmentReader& reader, uint32_t doc) const {
  auto s = phrase_scorer(reader, 1.0f);
  if (!s) return std::unexpected(std::move(s.error()));
  // The null check comes first because a missing exact term means that no document in the segment
  // can match.
  if (!*s || (*s)->seek(doc) != doc) return std::unexpected(does_not_match(doc));
  return Explanation("Phrase Prefix Scorer", (*s)->score());
}

PhrasePrefixQuery::PhrasePrefixQuery(std::vector<Term> terms)
    : PhrasePrefixQuery(numbered(std::move(terms))) {}

// The initializer of prefix_ also fills phrase_terms_, which relies on phrase_terms_ being
// declared, and so constructed, before prefix_. Likewise field_ has to read terms before split
// moves them away; it tests for empty because the assertion in split runs later.
PhrasePrefixQuery::PhrasePrefixQuery(std::vector<std::pair<uint32_t, Term>> terms)
    : field_(terms.empty() ? Field{} : terms[0].second.field()), phrase_terms_(), prefix_([&] {
        auto [exact, prefix] = split(std::move(terms));
        phrase_terms_ = std::move(exact);
        return std::move(prefix);
      }()) {
  field_ = prefix_.second.field();
}

std::vector<Term> PhrasePrefixQuery::phrase_terms() const {
  std::vector<Term> out;
  for (const auto& [offset, term] : phrase_terms_) out.push_back(term);
  return out;
}

std::string PhrasePrefixQuery::debug_string() const {
  std::string out = "PhrasePrefixQuery { field: " + field_.debug_string() + ", phrase_terms: [";
  for (size_t i = 0; i < phrase_terms_.size(); ++i)
    out += (i ? ", (" : "(") + std::to_string(phrase_terms_[i].first) + ", " +
           phrase_terms_[i].second.debug_string() + ")";
  return out + "], prefix: (" + std::to_string(prefix_.first) + ", " +
         prefix_.second.debug_string() + "), max_expansions: " + std::to_string(max_expansions_) +
         " }";
}

Result<std::unique_ptr<Weight>> PhrasePrefixQuery::weight(const EnableScoring& scoring) const {
  // A lone prefix needs no positions, so it is answered by a dictionary range under the same
  // expansion limit, and the schema check below does not apply to it.
  if (phrase_terms_.empty()) {
    const auto prefix = prefix_.second.serialized_value_bytes();
    auto end = prefix_end(prefix);
    return std::unique_ptr<Weight>(std::make_unique<InvertedIndexRangeWeight>(
        field_, KeyBound::included({prefix.begin(), prefix.end()}),
        end ? KeyBound::excluded(std::move(*end)) : KeyBound::unbounded(), max_expansions_));
  }
  const Schema& schema = scoring.schema();
  const FieldEntry& entry = schema.field_entry(field_);
  const auto option = entry.field_type().index_record_option();
  const bool text_like =
      entry.field_type().text_options() || entry.field_type().json_object_options();
  if (!text_like || !option || *option != IndexRecordOption::WithFreqsAndPositions)
    return std::unexpected(TessivoError::schema_error("Applied phrase query on field " +
                                                      field_debug_name(schema, field_) +
                                                      ", which does not have positions indexed"));
  // Statistics cover the exact terms only, not the prefix. With scoring off the weight is empty,
  // and phrase_scorer then uses constant field norms.
  auto weight = bm25_when_scoring(scoring, phrase_terms());
  if (!weight) return std::unexpected(std::move(weight.error()));
  return std::unique_ptr<Weight>(std::make_unique<PhrasePrefixWeight>(
      phrase_terms_, prefix_, std::move(*weight), max_expansions_));
}

}  // namespace tessivo
