// The phrase-prefix query: a phrase whose last word is only a prefix. The
// exact words must form the phrase, and one of the dictionary terms
// starting with the prefix (at most `max_expansions` per segment, the
// lowest in byte order) must stand at the prefix's position. A prefix
// alone is a term range limited to `max_expansions` terms.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessivo/query/phrase_query.h"
#include "tessivo/query/query.h"

namespace tessivo {

class PhrasePrefixScorer final : public Scorer {
 public:
  // `exact` holds the exact words' postings (with positions) and offsets, at
  // least one; `phrase` is the phrase scorer over them when there are two
  // or more. Stands on the first match.
  PhrasePrefixScorer(std::vector<std::pair<uint32_t, postings::SegmentPostings>> exact,
                     std::unique_ptr<PhraseScorer> phrase,
                     std::vector<postings::SegmentPostings> suffixes, uint32_t prefix_offset,
                     uint32_t max_doc);

  uint32_t advance() override;
  uint32_t seek(uint32_t target) override;
  SeekDanger seek_danger(uint32_t target) override;
  uint32_t doc() const override { return doc_; }
  uint32_t size_hint() const override;
  bool damaged() const override { return damaged_ || (phrase_ && phrase_->damaged()); }
  // With two or more exact words the phrase's BM25 score (1.0 without
  // scoring); with one, 1.0.
  float score() override { return phrase_ ? phrase_->score() : 1.0f; }

  // Phrase occurrences followed by an expansion in the current document.
  uint32_t phrase_count() const { return phrase_count_; }

 private:
  uint32_t cursor_doc() const;
  uint32_t cursor_advance();
  uint32_t cursor_seek(uint32_t target);
  // Whether an expansion stands at the prefix's place after an occurrence
  // of the phrase in the current document; sets phrase_count_.
  bool matches_prefix();
  uint32_t settle(uint32_t d);

  std::vector<std::pair<uint32_t, postings::SegmentPostings>> exact_;
  std::unique_ptr<PhraseScorer> phrase_;
  std::vector<postings::SegmentPostings> suffixes_;
  uint32_t prefix_offset_;
  uint32_t max_doc_;
  uint32_t doc_ = kTerminated;
  uint32_t phrase_count_ = 0;
  bool damaged_ = false;
  std::vector<int64_t> starts_;
  std::vector<int64_t> other_;
  std::vector<uint32_t> positions_;
};

class PhrasePrefixWeight final : public Weight {
 public:
  PhrasePrefixWeight(std::vector<std::pair<uint32_t, Term>> phrase_terms,
                     std::pair<uint32_t, Term> prefix, std::optional<Bm25Weight> weight,
                     uint32_t max_expansions)
      : phrase_terms_(std::move(phrase_terms)),
        prefix_(std::move(prefix)),
        weight_(std::move(weight)),
        max_expansions_(max_expansions) {}

  // Nothing when an exact word is absent from the segment.
  Result<std::unique_ptr<PhrasePrefixScorer>> phrase_scorer(const SegmentReader& reader,
                                                            float boost) const;
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float boost) const override;
  // "Phrase Prefix Scorer" valued with the score.
  Result<Explanation> explain(const SegmentReader& reader, uint32_t doc) const override;

 private:
  std::vector<std::pair<uint32_t, Term>> phrase_terms_;
  std::pair<uint32_t, Term> prefix_;
  std::optional<Bm25Weight> weight_;
  uint32_t max_expansions_;
};

class PhrasePrefixQuery final : public Query {
 public:
  // Offsets 0, 1, 2 ...; the last term is the prefix. At least one term,
  // all of one field (caller errors otherwise).
  explicit PhrasePrefixQuery(std::vector<Term> terms);
  explicit PhrasePrefixQuery(std::vector<std::pair<uint32_t, Term>> terms);

  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<PhrasePrefixQuery>(*this);
  }
  std::string debug_string() const override;
  // SchemaError "Applied phrase query on field \"name\", which does not have
  // positions indexed" when there are exact words and the field keeps no
  // positions.
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override;
  void query_terms(const TermVisitor& visitor) const override {
    for (const auto& [offset, term] : phrase_terms_) visitor(term, true);
  }

  std::vector<Term> phrase_terms() const;
  const std::pair<uint32_t, Term>& prefix() const { return prefix_; }
  void set_max_expansions(uint32_t n) { max_expansions_ = n; }
  uint32_t max_expansions() const { return max_expansions_; }

 private:
  Field field_;
  std::vector<std::pair<uint32_t, Term>> phrase_terms_;
  std::pair<uint32_t, Term> prefix_;
  uint32_t max_expansions_ = 50;
};

}  // namespace tessivo
