// Boolean combinations of queries: a document must match every Must clause,
// none of the MustNot clauses and at least the minimum number of Should
// clauses; its score sums the scores of the clauses it matches (MustNot
// clauses never score).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tessivo/query/query.h"

namespace tessivo {

enum class Occur : uint8_t { Should, Must, MustNot };

// The documents at least `minimum` (>= 2) of the members hold, scored by
// the sum of those members' scores, added in member order.
class DisjunctionScorer final : public Scorer {
 public:
  DisjunctionScorer(std::vector<std::unique_ptr<Scorer>> members, uint32_t minimum, bool scoring);
  uint32_t advance() override;
  uint32_t doc() const override { return doc_; }
  uint32_t size_hint() const override;
  uint64_t cost() const override;
  bool damaged() const override;
  float score() override { return score_; }

 private:
  // From the members' current documents on, the first that enough hold.
  uint32_t settle();
  std::vector<std::unique_ptr<Scorer>> members_;
  uint32_t minimum_;
  bool scoring_;
  uint32_t doc_ = kTerminated;
  float score_ = 0.0f;
};

// The documents of `underlying` that no excluded scorer holds; scored by
// `underlying` alone.
class ExcludeScorer final : public Scorer {
 public:
  ExcludeScorer(std::unique_ptr<Scorer> underlying, std::vector<std::unique_ptr<Scorer>> excluded);
  uint32_t advance() override;
  uint32_t seek(uint32_t target) override;
  uint32_t doc() const override { return underlying_->doc(); }
  uint32_t size_hint() const override { return underlying_->size_hint(); }
  uint64_t cost() const override { return underlying_->cost(); }
  bool damaged() const override;
  float score() override { return underlying_->score(); }

 private:
  bool is_excluded(uint32_t doc);
  // From the current document on, the first one that is not excluded.
  uint32_t skip_excluded();
  std::unique_ptr<Scorer> underlying_;
  std::vector<std::unique_ptr<Scorer>> excluded_;
};

// The documents of `required`, scored by its score plus the optional
// scorer's when that one holds the document too.
class RequiredOptionalScorer final : public Scorer {
 public:
  RequiredOptionalScorer(std::unique_ptr<Scorer> required, std::unique_ptr<Scorer> optional)
      : required_(std::move(required)), optional_(std::move(optional)) {}
  uint32_t advance() override { return required_->advance(); }
  uint32_t seek(uint32_t target) override { return required_->seek(target); }
  uint32_t doc() const override { return required_->doc(); }
  uint32_t size_hint() const override { return required_->size_hint(); }
  uint64_t cost() const override { return required_->cost(); }
  bool damaged() const override { return required_->damaged() || optional_->damaged(); }
  float score() override;

 private:
  std::unique_ptr<Scorer> required_;
  std::unique_ptr<Scorer> optional_;
};

class BooleanWeight final : public Weight {
 public:
  BooleanWeight(std::vector<std::pair<Occur, std::unique_ptr<Weight>>> clauses,
                uint32_t minimum_should_match, bool scoring)
      : clauses_(std::move(clauses)),
        minimum_should_match_(minimum_should_match),
        scoring_(scoring) {}

  // No clauses: no documents. One clause: its own scorer (a MustNot clause
  // alone matches nothing), whatever the minimum of Should clauses. More:
  // the clauses combined.
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float boost) const override;
  // Without scoring a matching document explains as the constant 1.0.
  Result<Explanation> explain(const SegmentReader& reader, uint32_t doc) const override;
  // Count follows `scorer`; the loops below always combine the clauses, so
  // that one Should clause under a minimum of two yields nothing there.
  // A lone Must clause runs its own loops: the combination is its scorer,
  // and its loops may be faster than walking that scorer.
  Result<uint32_t> count(const SegmentReader& reader) const override;
  Result<void> for_each(const SegmentReader& reader, const ScoredCallback& callback) const override;
  Result<void> for_each_no_score(const SegmentReader& reader,
                                 const BlockCallback& callback) const override;
  // With scoring, two or more Should term clauses and nothing else (at most
  // one required) run the pruning loop of a term union, planned per segment
  // (block_wand.h); a lone Must clause its own pruning; anything else the
  // default loop.
  Result<void> for_each_pruning(float threshold, const SegmentReader& reader,
                                const PruningCallback& callback) const override;

 private:
  // The clauses' scorers combined by their kinds and the minimum of Should
  // clauses, without the shortcut for one clause. Scorers over every
  // document or none leave their groups and are only counted: an empty
  // Must scorer or an all-documents MustNot one leaves no document, each
  // all-documents Should scorer counts as a matched Should clause, and a
  // group of nothing but all-documents scorers gives every document at 1.0.
  Result<std::unique_ptr<Scorer>> combined_scorer(const SegmentReader& reader, float boost) const;
  // The generic pruning loop over the combined scorer.
  Result<void> for_each_pruning_combined(float threshold, const SegmentReader& reader,
                                         const PruningCallback& callback) const;
  // The weight of the only clause when that is a Must clause, else null.
  const Weight* lone_must() const {
    return clauses_.size() == 1 && clauses_[0].first == Occur::Must ? clauses_[0].second.get()
                                                                    : nullptr;
  }

  std::vector<std::pair<Occur, std::unique_ptr<Weight>>> clauses_;
  uint32_t minimum_should_match_;
  bool scoring_;
};

class BooleanQuery final : public Query {
 public:
  using Clause = std::pair<Occur, std::unique_ptr<Query>>;

  // With Should clauses and no Must clause at least one Should clause must
  // match; otherwise none need to.
  explicit BooleanQuery(std::vector<Clause> clauses);
  BooleanQuery(std::vector<Clause> clauses, uint32_t minimum_should_match);
  // Every query is required.
  static BooleanQuery intersection(std::vector<std::unique_ptr<Query>> queries);
  // At least one query is required.
  static BooleanQuery union_of(std::vector<std::unique_ptr<Query>> queries);

  BooleanQuery(const BooleanQuery& other);
  BooleanQuery& operator=(const BooleanQuery& other);
  BooleanQuery(BooleanQuery&&) = default;
  BooleanQuery& operator=(BooleanQuery&&) = default;

  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<BooleanQuery>(*this);
  }
  std::string debug_string() const override;
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override;
  void query_terms(const TermVisitor& visitor) const override;

  const std::vector<Clause>& clauses() const { return clauses_; }
  uint32_t minimum_should_match() const { return minimum_should_match_; }

 private:
  std::vector<Clause> clauses_;
  uint32_t minimum_should_match_ = 0;
};

}  // namespace tessivo
