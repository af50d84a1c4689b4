// The query of a sequence of terms of one field at given relative
// positions, exactly (slop 0) or within a tolerance (the slop: the total
// distance the terms may stand off their places). A match is scored by BM25
// as one pseudo-term whose idf is the sum of its terms' and whose frequency
// is the number of occurrences in the document.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessivo/fieldnorm/fieldnorms.h"
#include "tessivo/postings/segment_postings.h"
#include "tessivo/query/bm25.h"
#include "tessivo/query/intersection.h"
#include "tessivo/query/query.h"
#include "tessivo/schema/term.h"

namespace tessivo {

// A term's postings (or a union of several terms' postings, P) whose
// positions read shifted by `offset`. Document ids at or past max_doc, or
// positions the term does not hold, are damaged data: the cursor stops there
// and reports damaged().
template <typename P>
class BasicPostingsWithOffset final : public DocSet {
 public:
  BasicPostingsWithOffset(P postings, uint32_t offset, uint32_t max_doc)
      : postings_(std::move(postings)), offset_(offset), max_doc_(max_doc) {
    doc_ = checked(postings_.doc());
  }
  // Postings over no document yet, for `open` to point at a term where they
  // stand: a cursor holds its decoded blocks, and a move copies them.
  // Nothing may be asked of them before `open`.
  BasicPostingsWithOffset(uint32_t offset, uint32_t max_doc)
      : postings_(unopened()), offset_(offset), max_doc_(max_doc) {}
  // Hands the postings to open(P&) and stands on their first document.
  template <typename Open>
  Result<void> open(Open&& open_postings) {
    Result<void> opened = open_postings(postings_);
    doc_ = checked(postings_.doc());
    return opened;
  }
  const P& postings() const { return postings_; }
  uint32_t advance() override {
    if (doc_ != kTerminated) doc_ = checked(postings_.advance());
    return doc_;
  }
  // A seek landing below its target (a block ending below its skip
  // entry's last document) is damaged data too: the cursor would stand
  // there, and an intersection asking again would never end.
  uint32_t seek(uint32_t target) override {
    if (target <= doc_) return doc_;
    doc_ = checked(postings_.seek(target));
    if (doc_ < target) {
      damaged_ = true;
      doc_ = kTerminated;
    }
    return doc_;
  }
  uint32_t doc() const override { return doc_; }
  uint32_t size_hint() const override { return postings_.size_hint(); }
  uint64_t cost() const override { return postings_.cost(); }
  bool damaged() const override { return damaged_ || postings_.positions_damaged(); }
  // Replaces out with the current document's positions plus the offset.
  void positions(std::vector<uint32_t>& out) { postings_.positions_with_offset(offset_, out); }
  // The current document's positions plus the offset, one at a time to
  // visit(uint32_t) as they are decoded (postings that can stream them).
  template <typename Visit>
  void visit_positions(Visit&& visit) {
    postings_.visit_positions_with_offset(offset_, visit);
  }
  uint32_t term_freq() const requires requires(const P& p) { p.term_freq(); }
  { return postings_.term_freq(); }

 private:
  uint32_t checked(uint32_t d) { return within_segment(d, max_doc_, damaged_); }
  // Postings for `open` to point at a term, without the blocks of a cursor
  // over no document where the type has such a form.
  static P unopened() {
    if constexpr (requires { P::unopened(); })
      return P::unopened();
    else
      return P();
  }
  P postings_;
  uint32_t offset_;
  uint32_t max_doc_;
  uint32_t doc_ = kTerminated;
  bool damaged_ = false;
};

using PostingsWithOffset = BasicPostingsWithOffset<postings::SegmentPostings>;

// As itself: the class is final, so the intersection's steps over it are
// direct calls, inlined, not virtual ones.
template <typename P>
BasicPostingsWithOffset<P>& member_set(const BasicPostingsWithOffset<P>& m) {
  return const_cast<BasicPostingsWithOffset<P>&>(m);
}

// One matcher over a postings type P: a term's SegmentPostings, or the
// union of several terms' postings (PhraseUnion, postings_union.h) where a
// phrase position accepts any of them. Instantiated for those two in
// phrase_query.cpp.
template <typename P>
class BasicPhraseScorer final : public Scorer {
 public:
  // `terms` holds each term's postings with its offset in the phrase (at
  // least two). Without a weight (scoring disabled) matches score 1.0 and
  // only their existence is tested. Stands on the first match.
  BasicPhraseScorer(std::vector<std::pair<uint32_t, P>> terms, std::optional<Bm25Weight> weight,
                    FieldNormReader fieldnorms, uint32_t slop, uint32_t max_doc);
  // The same over postings already opened with their offsets (each the
  // phrase's largest offset less the term's own).
  BasicPhraseScorer(std::vector<BasicPostingsWithOffset<P>> members,
                    std::optional<Bm25Weight> weight, FieldNormReader fieldnorms, uint32_t slop);

  uint32_t advance() override;
  uint32_t seek(uint32_t target) override;
  SeekDanger seek_danger(uint32_t target) override;
  uint32_t doc() const override { return intersection_.doc(); }
  uint32_t size_hint() const override;
  uint64_t cost() const override;
  bool damaged() const override { return intersection_.damaged(); }
  float score() override;

  // The occurrences of the phrase in the current document (scoring only).
  uint32_t phrase_count() const { return phrase_count_; }
  uint8_t fieldnorm_id() const { return fieldnorms_.id_of_doc(doc()); }

 private:
  bool phrase_match();
  // Whether matches are counted by count_pair_by_map: two terms' postings
  // at slop 0.
  bool counts_pairs_by_map() const;
  // Keeps in left the values also in right; whether any is left.
  void intersect_exact();
  uint32_t count_exact() const;
  bool exists_within_slop() const;
  uint32_t count_two_with_slop() const;
  uint32_t intersect_carrying_slop(bool write);
  void push(uint32_t position, uint64_t slop);

  Intersection<BasicPostingsWithOffset<P>> intersection_;
  std::optional<Bm25Weight> weight_;
  FieldNormReader fieldnorms_;
  uint32_t slop_;
  uint32_t phrase_count_ = 0;
  std::vector<uint32_t> left_;
  std::vector<uint32_t> right_;
  std::vector<uint32_t> left_slops_;  // slop already used by each left position
  std::vector<uint32_t> out_positions_;
  std::vector<uint32_t> out_slops_;
  std::vector<uint64_t> map_;  // a bit per position; all zero between matches
};

using PhraseScorer = BasicPhraseScorer<postings::SegmentPostings>;
extern template class BasicPhraseScorer<postings::SegmentPostings>;

// A phrase-like weight's scorer as an owned scorer: the empty scorer when
// the segment cannot match, DataCorruption when the scorer met damaged data
// on its way to its first match.
template <typename S>
Result<std::unique_ptr<Scorer>> owned_phrase_scorer(Result<std::unique_ptr<S>> s,
                                                    const SegmentReader& reader) {
  if (!s) return std::unexpected(std::move(s.error()));
  if (!*s) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
  if ((*s)->damaged()) return std::unexpected(damaged_index_data(reader));
  return std::unique_ptr<Scorer>(std::move(*s));
}

// "Phrase Scorer" valued with the score of doc, with the BM25 explanation
// as its detail when scoring; does_not_match when the scorer (built with
// boost 1.0) does not stand on doc.
template <typename P>
Result<Explanation> explain_phrase(Result<std::unique_ptr<BasicPhraseScorer<P>>> s,
                                   const std::optional<Bm25Weight>& weight, uint32_t doc) {
  if (!s) return std::unexpected(std::move(s.error()));
  if (!*s || (*s)->seek(doc) != doc) return std::unexpected(does_not_match(doc));
  BasicPhraseScorer<P>& scorer = **s;
  Explanation e("Phrase Scorer", scorer.score());
  if (weight) e.add_detail(weight->explain(scorer.fieldnorm_id(), scorer.phrase_count()));
  return e;
}

// The BM25 weight of the terms from the scoring's statistics when scoring
// is enabled, else none.
Result<std::optional<Bm25Weight>> bm25_when_scoring(const EnableScoring& scoring,
                                                    const std::vector<Term>& terms);

// The field-norm reader a phrase scores with: the field's norms when scoring
// (a constant id 1 when the segment keeps none), else the constant.
Result<FieldNormReader> phrase_fieldnorms(const SegmentReader& reader, Field field, bool scoring);

class PhraseWeight final : public Weight {
 public:
  PhraseWeight(std::vector<std::pair<uint32_t, Term>> terms, std::optional<Bm25Weight> weight,
               uint32_t slop)
      : terms_(std::move(terms)), weight_(std::move(weight)), slop_(slop) {}

  // The phrase scorer, or nothing when the segment lacks one of the terms.
  Result<std::unique_ptr<PhraseScorer>> phrase_scorer(const SegmentReader& reader,
                                                      float boost) const;
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float boost) const override;
  // Every match of the segment with its score, as the phrase scorer finds
  // and scores them. Two terms next to each other (the common phrase, two
  // adjacent Han characters) go through a walk of their own: no scorer is
  // made, the two cursors are opened on the stack and leapfrog each other.
  Result<void> for_each(const SegmentReader& reader, const ScoredCallback& callback) const override;
  // The matches above the threshold, as the phrase scorer's: a phrase has
  // no block maxima to skip by, so the top documents of two terms next to
  // each other come from the same walk, each match tested on its score.
  Result<void> for_each_pruning(float threshold, const SegmentReader& reader,
                                const PruningCallback& callback) const override;
  Result<Explanation> explain(const SegmentReader& reader, uint32_t doc) const override;

  // The terms' dictionary entries by segment (one list per term, in the
  // order of the terms), read while the statistics were gathered: the
  // scorers of these segments start from them.
  void set_known_term_infos(std::vector<SegmentTermInfos> infos) {
    known_infos_ = std::move(infos);
  }

 private:
  std::vector<std::pair<uint32_t, Term>> terms_;  // (offset, term), ascending offsets
  std::optional<Bm25Weight> weight_;
  uint32_t slop_;
  // The walk of a phrase of two terms at slop 0.
  Result<void> for_each_pair(const SegmentReader& reader, const ScoredCallback& callback) const;
  // The entry of term i read with the statistics for the segment, if any.
  const SegmentTermInfo* known_entry(const SegmentReader& reader, size_t i) const;
  // The segment's dictionary entry of term i (nothing where the segment
  // lacks it): `known`'s, or looked up where the statistics read none.
  Result<std::optional<TermInfo>> term_info(const SegmentTermInfo* known,
                                            const InvertedIndexReader& inverted, size_t i) const;

  std::vector<SegmentTermInfos> known_infos_;
};

// The documents two cursors share, in order, as the walk of a phrase of two
// terms finds them: `a` leads, `b` confirms, and match(doc) is called with
// both standing on each common document. Whether a document at or past
// max_doc, or a seek of `b` landing below its target (damaged data), ended
// the walk.
bool walk_shared_documents(postings::SegmentPostings& a, postings::SegmentPostings& b,
                           uint32_t max_doc, const std::function<void(uint32_t)>& match);

class PhraseQuery final : public Query {
 public:
  // Terms at consecutive positions.
  explicit PhraseQuery(std::vector<Term> terms);
  // (offset, term) pairs, sorted here by offset (stable); at least two
  // terms, all of one field (a caller error otherwise).
  PhraseQuery(std::vector<std::pair<uint32_t, Term>> terms, uint32_t slop);

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<PhraseQuery>(*this); }
  std::string debug_string() const override;
  // SchemaError "Applied phrase query on field \"name\", which does not have
  // positions indexed" when the field keeps no positions.
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override;
  void query_terms(const TermVisitor& visitor) const override {
    for (const auto& [offset, term] : terms_) visitor(term, true);
  }

  Field field() const { return terms_[0].second.field(); }
  uint32_t slop() const { return slop_; }
  const std::vector<std::pair<uint32_t, Term>>& terms() const { return terms_; }

 private:
  // At least two terms, all of one field; a caller error otherwise.
  void check_terms() const;
  std::vector<std::pair<uint32_t, Term>> terms_;
  uint32_t slop_ = 0;
};

}  // namespace tessivo
