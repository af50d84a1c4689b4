/*
 * Matches a document when at least one disjunct matches it, and scores it through
 * DisjunctionMaxCombiner with a tie breaker. DisjunctionMaxQuery::weight turns the disjuncts into
 * weights and fixes whether scores are wanted. DisjunctionMaxWeight then opens a scorer per
 * disjunct in a segment and merges them in a buffered union, and explain runs that same scorer for
 * one document. The first disjunct that fails to build a weight or scorer ends the call with its
 * error.
 */
#include "tessivo/query/disjunction_max_query.h"

#include <fmt/format.h>

#include "tessivo/query/buffered_union.h"
#include "tessivo/reader/segment_reader.h"

namespace tessivo {

// The boost is handed down to each child and is not applied again to the merged score.
Result<std::unique_ptr<Scorer>> DisjunctionMaxWeight::scorer(const SegmentReader& reader,
                                                             float boost) const {
  std::vector<std::unique_ptr<Scorer>> children;
  for (const auto& w : disjuncts_) {
    auto s = w->scorer(reader, boost);
    if (!s) return std::unexpected(std::move(s.error()));
    // Empty scorers are dropped so that, when scoring, a single live child among several disjuncts
    // is returned below without a union around it.
    if (dynamic_cast<const EmptyScorer*>(s->get()) == nullptr) children.push_back(std::move(*s));
  }
  if (children.empty()) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
  if (!scoring_)
    return std::unique_ptr<Scorer>(std::make_unique<BufferedUnionScorer<DoNothingCombiner>>(
        std::move(children), DoNothingCombiner{}, reader.num_docs()));
  if (children.size() == 1) return std::move(children[0]);
  DisjunctionMaxCombiner prototype;
  prototype.tie_breaker = tie_breaker_;
  return std::unique_ptr<Scorer>(std::make_unique<BufferedUnionScorer<DisjunctionMaxCombiner>>(
      std::move(children), prototype, reader.num_docs()));
}

Result<Explanation> DisjunctionMaxWeight::explain(const SegmentReader& reader, uint32_t doc) const {
  auto s = scorer(reader, 1.0f);
  if (!s) return std::unexpected(std::move(s.error()));
  // The scorer has to stand on doc before score() is read.
  if ((*s)->seek(doc) != doc) return std::unexpected(does_not_match(doc));
  Explanation e("BooleanClause. sum of ...", (*s)->score());
  // A disjunct that returns an error, as for a document it does not match, adds no detail and does
  // not fail the explanation.
  for (const auto& w : disjuncts_)
    if (auto child = w->explain(reader, doc)) e.add_detail(std::move(*child));
  return e;
}

DisjunctionMaxQuery::DisjunctionMaxQuery(const DisjunctionMaxQuery& other)
    : tie_breaker_(other.tie_breaker_) {
  for (const auto& d : other.disjuncts_) disjuncts_.push_back(d->box_clone());
}

std::string DisjunctionMaxQuery::debug_string() const {
  std::string out = "DisjunctionMaxQuery { disjuncts: [";
  for (size_t i = 0; i < disjuncts_.size(); ++i)
    out += (i ? ", " : "") + disjuncts_[i]->debug_string();
  return out + fmt::format("], tie_breaker: {} }}", tie_breaker_);
}

Result<std::unique_ptr<Weight>> DisjunctionMaxQuery::weight(const EnableScoring& scoring) const {
  std::vector<std::unique_ptr<Weight>> weights;
  weights.reserve(disjuncts_.size());
  for (const auto& d : disjuncts_) {
    auto w = d->weight(scoring);
    if (!w) return std::unexpected(std::move(w.error()));
    weights.push_back(std::move(*w));
  }
  return std::unique_ptr<Weight>(std::make_unique<DisjunctionMaxWeight>(
      std::move(weights), tie_breaker_, scoring.is_scoring_enabled()));
}

}  // namespace tessivo
