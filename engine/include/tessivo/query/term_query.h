// The query of one term: the documents whose postings hold it, scored by
// BM25. `TermScorer` is the per-segment cursor; it also gives the score
// bound of its current postings block, through which the term weight's
// pruning loop and block-max WAND skip whole blocks.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tessivo/fieldnorm/fieldnorms.h"
#include "tessivo/postings/segment_postings.h"
#include "tessivo/query/bm25.h"
#include "tessivo/query/query.h"
#include "tessivo/schema/index_record_option.h"
#include "tessivo/schema/term.h"

namespace tessivo {

class TermScorer final : public Scorer {
 public:
  // Stands on the term's first document. Document ids at or past max_doc
  // are damaged data: the scorer stops there and reports damaged().
  TermScorer(postings::SegmentPostings postings, FieldNormReader fieldnorms, Bm25Weight weight,
             uint32_t max_doc);
  // A scorer for `open` to fill in place; nothing may be asked of it
  // before.
  TermScorer(FieldNormReader fieldnorms, Bm25Weight weight, uint32_t max_doc);
  // Opens the term's postings into this scorer (its buffers reused, nothing
  // moved: a scorer holds some 2 KiB of decoded blocks) and stands on the
  // first document.
  Result<void> open(const InvertedIndexReader& inverted, const TermInfo& info,
                    IndexRecordOption option);

  // Documents never descend (a packed block that would reads as past the
  // segment, a tail saturates), but damaged ones may repeat one: that step
  // is damaged data, as walks that leapfrog cursors or mark windows from a
  // first document rely on each step going forward.
  uint32_t advance() override {
    if (doc_ != kTerminated)
      doc_ = within_segment_after(doc_, postings_.advance(), max_doc_, damaged_);
    return doc_;
  }
  // Never lands below its target: a damaged block that would end below
  // its skip entry reads as past the segment (BlockSegmentPostings).
  uint32_t seek(uint32_t target) override {
    if (target <= doc_ && postings_.block_cursor().block_is_loaded()) return doc_;
    doc_ = checked(postings_.seek(target));
    return doc_;
  }
  // The default answer, without its virtual call of seek.
  SeekDanger seek_danger(uint32_t target) override {
    if (target >= kTerminated) return {false, target};
    const uint32_t d = seek(target);
    return {d == target, d};
  }
  size_t fill_buffer(DocBuffer& buffer) override;
  uint32_t doc() const override { return doc_; }
  uint32_t size_hint() const override { return postings_.size_hint(); }
  uint64_t cost() const override { return postings_.size_hint(); }
  bool damaged() const override { return damaged_; }
  float score() override { return weight_.score(fieldnorm_id(), postings_.term_freq()); }

  // Hands every document from the current one on, with its score, to
  // visit(doc, score), a decoded block at a time: no cursor step per
  // document. Ends terminated; a damaged id ends the walk as advance does.
  // Requires a loaded block (the scorer as opened, or after a seek).
  template <typename Visit>
  void for_each_scored(Visit&& visit) {
    visit_below<true>(kTerminated, visit);
  }
  // The same for the documents below `end` (<= kTerminated), after which
  // the scorer stands on its first document >= end. Without Scored, the
  // scores are not computed and visit gets 0. A damaged block may hand a
  // document twice in a row within it (no step checks its documents
  // against each other); none below the one before, none at or past `end`.
  template <bool Scored, typename Visit>
  void visit_below(uint32_t end, Visit&& visit) {
    while (doc_ < end) {
      const postings::BlockSegmentPostings& block = postings_.block_cursor();
      const uint32_t* docs = block.doc_slots().data();
      for (size_t i = postings_.slot(); i < postings::kBlockLen; ++i) {
        const uint32_t d = docs[i];
        if (d >= max_doc_) {
          doc_ = checked(d);  // the end of the tail, or damaged
          return;
        }
        if (d >= end) {
          doc_ = postings_.move_to_slot(i);
          return;
        }
        if constexpr (Scored)
          visit(d, weight_.score(fieldnorms_.id_of_doc(d), block.freq(i)));
        else
          visit(d, 0.0f);
      }
      // The next block starting on this one's last document (damaged)
      // would hand the caller's window that document twice.
      const uint32_t last = docs[postings::kBlockLen - 1];
      doc_ = within_segment_after(last, postings_.next_block(), max_doc_, damaged_);
    }
  }

  uint32_t term_freq() const { return postings_.term_freq(); }
  uint8_t fieldnorm_id() const { return fieldnorms_.id_of_doc(doc_); }
  float max_score() const { return weight_.max_score(); }
  // A bound on the score of every document of the current block: the stored
  // (shortest length, largest frequency) of a full block; for the final
  // block the largest score of its documents once it is decoded, the
  // weight's bound before. Computed once per block (and once more when the
  // final block is decoded): pruning loops ask it at every candidate.
  float block_max_score() const;
  // The last document of the current block; kTerminated in the final one.
  uint32_t last_doc_in_block() const {
    return postings_.block_cursor().skip_reader().last_doc_in_block();
  }
  // Moves the skip data forward, without decoding, to the first block whose
  // last document is >= target. Until the next seek, doc() is stale.
  void seek_block(uint32_t target) { postings_.seek_block(target); }
  Explanation explain() const { return weight_.explain(fieldnorm_id(), term_freq()); }
  const Bm25Weight& bm25() const { return weight_; }
  postings::SegmentPostings& postings() { return postings_; }

 private:
  uint32_t checked(uint32_t d) { return within_segment(d, max_doc_, damaged_); }
  float compute_block_max_score() const;

  postings::SegmentPostings postings_;
  FieldNormReader fieldnorms_;
  Bm25Weight weight_;
  uint32_t max_doc_;
  uint32_t doc_ = kTerminated;
  bool damaged_ = false;
  // The last block_max_score and the block it is of (its last document,
  // and whether it was decoded).
  mutable float bound_ = 0.0f;
  mutable uint32_t bound_last_doc_ = 0;
  mutable bool bound_loaded_ = false;
  mutable bool bound_valid_ = false;
};

class TermWeight final : public Weight {
 public:
  TermWeight(Term term, IndexRecordOption option, Bm25Weight weight, bool scoring_enabled)
      : term_(std::move(term)),
        option_(option),
        weight_(std::move(weight)),
        scoring_enabled_(scoring_enabled) {}

  // What a segment holds of the term: nothing, every document (with scoring
  // disabled, a term in all max_doc documents), or a term scorer.
  struct Specialized {
    std::unique_ptr<TermScorer> term_scorer;  // null: no document or all documents
    std::optional<uint32_t> all_docs;         // max_doc when every document matches
  };
  Result<Specialized> specialized_scorer(const SegmentReader& reader, float boost) const;
  // The term scorer, or nothing when the segment lacks the term; never the
  // all-documents form.
  Result<std::unique_ptr<TermScorer>> term_scorer(const SegmentReader& reader, float boost) const;
  // The term scorer built in `slot` (on the caller's stack: no allocation
  // per segment); false, with slot left empty, when the segment lacks the
  // term.
  Result<bool> open_term_scorer(const SegmentReader& reader, float boost,
                                std::optional<TermScorer>& slot) const;

  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float boost) const override;
  Result<Explanation> explain(const SegmentReader& reader, uint32_t doc) const override;
  // Without deletions the dictionary's document frequency; nothing decoded.
  Result<uint32_t> count(const SegmentReader& reader) const override;
  Result<void> for_each(const SegmentReader& reader, const ScoredCallback& callback) const override;
  Result<void> for_each_no_score(const SegmentReader& reader,
                                 const BlockCallback& callback) const override;
  // Skips every block whose bound is below the threshold.
  Result<void> for_each_pruning(float threshold, const SegmentReader& reader,
                                const PruningCallback& callback) const override;

  const Term& term() const { return term_; }
  bool scoring_enabled() const { return scoring_enabled_; }
  const Bm25Weight& bm25() const { return weight_; }

  // The term's dictionary entry in each segment, read while the statistics
  // were gathered: the scorers of these segments start from it instead of
  // looking the term up again.
  void set_known_term_infos(SegmentTermInfos infos) { known_infos_ = std::move(infos); }

 private:
  // The term's entry in the segment and the field's reader it lives in.
  struct Located {
    std::optional<TermInfo> info;
    std::shared_ptr<const InvertedIndexReader> inverted;
  };
  Result<Located> locate(const SegmentReader& reader) const;
  // Builds the segment's scorer where make(norms, weight, max_doc) puts it
  // (returning a reference to it); false when the segment lacks the term.
  template <typename Make>
  Result<bool> build_term_scorer(const SegmentReader& reader, float boost, Make&& make) const;
  // Whether the segment's live documents are all the term's (scoring off).
  Result<std::optional<uint32_t>> all_docs(const SegmentReader& reader) const;
  // for_each over a segment where the term has fewer than 128 documents,
  // decoded straight from the field's postings in memory and scored with
  // the segment's own norms: no cursor is opened, and nothing is copied or
  // shared anew. The same calls, in the same order, with the same scores
  // and errors as the cursor's walk; nothing (the cursor's walk is taken)
  // where it does not apply: scoring off, the entry not gathered with the
  // weight, postings read from a file, a full block, or positions asked
  // for.
  std::optional<Result<void>> for_each_short(const SegmentReader& reader,
                                             const ScoredCallback& callback) const;

  Term term_;
  IndexRecordOption option_;
  Bm25Weight weight_;
  bool scoring_enabled_;
  SegmentTermInfos known_infos_;
};

// Walks a term scorer's matches that score strictly above the threshold,
// skipping blocks whose bound is below it.
Result<void> term_for_each_pruning(TermScorer& scorer, float threshold,
                                   const Weight::PruningCallback& callback);

class TermQuery final : public Query {
 public:
  TermQuery(Term term, IndexRecordOption option) : term_(std::move(term)), option_(option) {}

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<TermQuery>(*this); }
  // TermQuery(<term's debug text>).
  std::string debug_string() const override { return "TermQuery(" + term_.debug_string() + ")"; }
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override;
  // The term weight itself: SchemaError "Field \"name\" is not indexed." when
  // the field is not indexed.
  Result<std::unique_ptr<TermWeight>> specialized_weight(const EnableScoring& scoring) const;
  void query_terms(const TermVisitor& visitor) const override { visitor(term_, false); }

  const Term& term() const { return term_; }
  IndexRecordOption record_option() const { return option_; }

 private:
  Term term_;
  IndexRecordOption option_;
};

// The field's name as debug text: quoted.
std::string field_debug_name(const Schema& schema, Field field);

}  // namespace tessivo
