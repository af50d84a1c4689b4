// The disjunction-max query: the documents any disjunct matches, scored by
// the best matching disjunct's score plus the tie-breaker times the sum of
// the other matching disjuncts' scores. Top-document collection walks the
// union with that combiner, so collected scores are dis-max scores (never
// the sums block-max WAND would give).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tessivo/query/query.h"

namespace tessivo {

// The union of the disjuncts' scorers with the dis-max combiner (without
// scoring, every document scores 1.0).
class DisjunctionMaxWeight final : public Weight {
 public:
  DisjunctionMaxWeight(std::vector<std::unique_ptr<Weight>> disjuncts, float tie_breaker,
                       bool scoring)
      : disjuncts_(std::move(disjuncts)), tie_breaker_(tie_breaker), scoring_(scoring) {}

  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, float boost) const override;
  // "BooleanClause. sum of ..." valued with the document's dis-max score,
  // one detail per disjunct that explains the document.
  Result<Explanation> explain(const SegmentReader& reader, uint32_t doc) const override;

 private:
  std::vector<std::unique_ptr<Weight>> disjuncts_;
  float tie_breaker_;
  bool scoring_;
};

class DisjunctionMaxQuery final : public Query {
 public:
  explicit DisjunctionMaxQuery(std::vector<std::unique_ptr<Query>> disjuncts,
                               float tie_breaker = 0.0f)
      : disjuncts_(std::move(disjuncts)), tie_breaker_(tie_breaker) {}
  DisjunctionMaxQuery(const DisjunctionMaxQuery& other);

  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<DisjunctionMaxQuery>(*this);
  }
  std::string debug_string() const override;
  // The first disjunct's error stops the compilation.
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override;
  // Each disjunct's terms, in order.
  void query_terms(const TermVisitor& visitor) const override {
    for (const auto& d : disjuncts_) d->query_terms(visitor);
  }

  float tie_breaker() const { return tie_breaker_; }
  size_t size() const { return disjuncts_.size(); }

 private:
  std::vector<std::unique_ptr<Query>> disjuncts_;
  float tie_breaker_;
};

}  // namespace tessivo
