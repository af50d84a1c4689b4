#include "tessivo/query/block_wand.h"

#include "tessivo/query/boolean_query.h"
#include "tessivo/query/buffered_union.h"
#include "tessivo/reader/segment_reader.h"

namespace tessivo {

bool block_wand(std::vector<std::unique_ptr<TermScorer>> scorers, float threshold,
                const Weight::PruningCallback& callback) {
  std::vector<TermScorer*> view;
  view.reserve(scorers.size());
  for (auto& s : scorers) view.push_back(s.get());
  block_wand_over(view, threshold, callback);
  return std::any_of(scorers.begin(), scorers.end(), [](const auto& s) { return s->damaged(); });
}

TermUnionPlan plan_term_union(std::span<const TermScorer* const> scorers) {
  bool blocks = false;
  size_t live = 0;
  float strongest = 0.0f, all = 0.0f;
  for (const TermScorer* s : scorers) {
    if (s->doc() == kTerminated) continue;
    ++live;
    blocks |= s->cost() >= postings::kBlockLen;
    strongest = std::max(strongest, s->max_score());
    all += s->max_score();
  }
  if (!blocks) return TermUnionPlan::Exhaustive;
  if (live == 2 && all - strongest <= strongest * kWandDominance)
    return TermUnionPlan::BlockMaxWand;
  return TermUnionPlan::PrunedUnion;
}

Result<void> term_union_for_each_pruning(std::span<const TermWeight* const> weights,
                                         float threshold, const SegmentReader& reader,
                                         const Weight::PruningCallback& callback) {
  std::vector<std::unique_ptr<TermScorer>> scorers;
  scorers.reserve(weights.size());
  for (const TermWeight* w : weights) {
    auto s = w->term_scorer(reader, 1.0f);
    if (!s) return std::unexpected(std::move(s.error()));
    if (*s) scorers.push_back(std::move(*s));
  }
  std::vector<const TermScorer*> view;
  for (const auto& s : scorers) view.push_back(s.get());
  bool damaged = false;
  switch (plan_term_union(view)) {
    case TermUnionPlan::BlockMaxWand:
      damaged = block_wand(std::move(scorers), threshold, callback);
      break;
    case TermUnionPlan::PrunedUnion: {
      // The union that exhaustive scoring walks, window by window: the
      // same scores.
      auto all = BufferedUnionScorer<SumCombiner, TermScorer>::for_pruning(
          std::move(scorers), SumCombiner{}, reader.num_docs());
      all.for_each_pruning(threshold, callback);
      damaged = all.damaged();
      break;
    }
    case TermUnionPlan::Exhaustive: {
      BufferedUnionScorer<SumCombiner, TermScorer> all(std::move(scorers), SumCombiner{},
                                                       reader.num_docs());
      for (uint32_t d = all.doc(); d != kTerminated; d = all.advance()) {
        const float score = all.score();
        if (score > threshold) threshold = callback(d, score);
      }
      damaged = all.damaged();
      break;
    }
  }
  if (damaged) return std::unexpected(damaged_index_data(reader));
  return {};
}

Result<void> BooleanWeight::for_each_pruning(float threshold, const SegmentReader& reader,
                                             const PruningCallback& callback) const {
  if (const Weight* only = scoring_ ? lone_must() : nullptr)
    return only->for_each_pruning(threshold, reader, callback);
  std::vector<const TermWeight*> terms;
  if (scoring_ && minimum_should_match_ <= 1 && clauses_.size() >= 2) {
    for (const auto& [occur, weight] : clauses_) {
      const auto* term = dynamic_cast<const TermWeight*>(weight.get());
      if (occur != Occur::Should || !term || !term->scoring_enabled()) {
        terms.clear();
        break;
      }
      terms.push_back(term);
    }
  }
  if (terms.empty()) return for_each_pruning_combined(threshold, reader, callback);
  return term_union_for_each_pruning(terms, threshold, reader, callback);
}

}  // namespace tessivo
