// The trivial queries: every document, no document, and the wrappers that
// multiply a query's scores by a boost or replace them by a constant.
#pragma once

#include <memory>
#include <string>

#include "tessivo/query/query.h"

namespace tessivo {

// Holds no fields, so an instance carries nothing from one segment to the next: what it answers
// depends on the reader and the arguments of the call alone.
class AllWeight final : public Weight {
 public:
  // Every document scored 1.0; `boost` other than 1.0 scores boost.
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float boost) const override;
  Result<Explanation> explain(const SegmentReader& reader, uint32_t doc) const override;
  Result<uint32_t> count(const SegmentReader& reader) const override;
  Result<void> for_each(const SegmentReader& reader, const ScoredCallback& callback) const override;
  Result<void> for_each_pruning(float threshold, const SegmentReader& reader,
                                const PruningCallback& callback) const override;
};

class AllQuery final : public Query {
 public:
  // With no state to copy, a newly built query equals this one.
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<AllQuery>(); }
  std::string debug_string() const override { return "AllQuery"; }
  // The scoring argument is ignored: the same weight is built whether scoring is enabled or
  // disabled.
  Result<std::unique_ptr<Weight>> weight(const EnableScoring&) const override {
    return std::make_unique<AllWeight>();
  }
};

class EmptyWeight final : public Weight {
 public:
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader&, float) const override {
    return std::make_unique<EmptyScorer>();
  }
  // No document matches, so every id gives the does_not_match error and never an explanation.
  Result<Explanation> explain(const SegmentReader&, uint32_t doc) const override {
    return std::unexpected(does_not_match(doc));
  }
  Result<uint32_t> count(const SegmentReader&) const override { return 0u; }
};

class EmptyQuery final : public Query {
 public:
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<EmptyQuery>(); }
  std::string debug_string() const override { return "EmptyQuery"; }
  Result<std::unique_ptr<Weight>> weight(const EnableScoring&) const override {
    return std::make_unique<EmptyWeight>();
  }
  // Answers for the whole searcher at once: no weight is built and no segment is visited.
  Result<uint64_t> count(const Searcher&) const override { return 0u; }
};

// Boosts by passing a larger or smaller factor down, not by wrapping the inner scorer, so
// documents cost no extra call. Nested boosts multiply on the way: a weight of 2 over one of 3,
// asked for a scorer with boost 1, passes 2 to the inner weight, which passes 6 to its own.
class BoostWeight final : public Weight {
 public:
  // Takes ownership of inner, which must not be null: scorer and count dereference it unchecked.
  BoostWeight(std::unique_ptr<Weight> inner, float boost)
      : inner_(std::move(inner)), boost_(boost) {}
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float boost) const override {
    return inner_->scorer(reader, boost * boost_);
  }
  // "Boost x<boost> of ..." over the inner explanation.
  Result<Explanation> explain(const SegmentReader& reader, uint32_t doc) const override;
  // A boost changes scores but not which documents match, so the inner count holds as it stands.
  Result<uint32_t> count(const SegmentReader& reader) const override {
    return inner_->count(reader);
  }

 private:
  std::unique_ptr<Weight> inner_;
  float boost_;
};

// The inner query's matches with scores multiplied by boost; with scoring
// disabled the inner weight itself.
class BoostQuery final : public Query {
 public:
  BoostQuery(std::unique_ptr<Query> inner, float boost) : inner_(std::move(inner)), boost_(boost) {}
  // The unique_ptr member makes the class uncopyable, so the inner query is cloned through its own
  // box_clone; the two trees then share no node.
  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<BoostQuery>(inner_->box_clone(), boost_);
  }
  std::string debug_string() const override;
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override;
  // The wrapper adds no terms of its own; the visitor meets exactly those the inner query reports.
  void query_terms(const TermVisitor& visitor) const override { inner_->query_terms(visitor); }

 private:
  std::unique_ptr<Query> inner_;
  float boost_;
};

class ConstWeight final : public Weight {
 public:
  ConstWeight(std::unique_ptr<Weight> inner, float score)
      : inner_(std::move(inner)), score_(score) {}
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float boost) const override;
  // "Const" with the inner explanation as its detail.
  Result<Explanation> explain(const SegmentReader& reader, uint32_t doc) const override;
  // Replacing the scores leaves the set of matches alone, so the inner weight can answer without
  // the constant playing a part.
  Result<uint32_t> count(const SegmentReader& reader) const override {
    return inner_->count(reader);
  }

 private:
  std::unique_ptr<Weight> inner_;
  float score_;
};

// The inner query's matches, each scored `score`; with scoring disabled the
// inner weight itself.
class ConstScoreQuery final : public Query {
 public:
  // The inner query must not be null, as box_clone and query_terms call through it unchecked.
  ConstScoreQuery(std::unique_ptr<Query> inner, float score)
      : inner_(std::move(inner)), score_(score) {}
  // Clones the inner query deeply and carries the constant over, so the clone may outlive this
  // query.
  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<ConstScoreQuery>(inner_->box_clone(), score_);
  }
  std::string debug_string() const override;
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override;
  void query_terms(const TermVisitor& visitor) const override { inner_->query_terms(visitor); }

 private:
  std::unique_ptr<Query> inner_;
  float score_;
};

}  // namespace tessivo
