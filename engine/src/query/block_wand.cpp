/*
 * Runs pruned top-score collection for boolean queries, passing each document whose score beats a
 * threshold to a callback that returns the next threshold. Queries made only of scoring Should
 * term clauses get a plan chosen from the terms' costs and score bounds; the others go to a lone
 * clause or the general combined scorer. A plan may walk every document, prune a buffered union,
 * or start with that union and hand its scorers to block_wand. Damage found by the scorers is
 * collected along the way and becomes an error after the walk. Process-wide counters record the
 * plans taken.
 */
#include "tessivo/query/block_wand.h"

#include <atomic>

#include "tessivo/query/boolean_query.h"
#include "tessivo/query/buffered_union.h"
#include "tessivo/reader/segment_reader.h"

namespace tessivo {

// The scorers stay owned here while block_wand_over works on bare pointers to them, so their
// damage flags can still be read after the walk.
bool block_wand(std::vector<std::unique_ptr<TermScorer>> scorers, float threshold,
                const Weight::PruningCallback& callback) {
  std::vector<TermScorer*> view;
  view.reserve(scorers.size());
  for (auto& s : scorers) view.push_back(s.get());
  block_wand_over(view, threshold, callback);
  return std::any_of(scorers.begin(), scorers.end(), [](const auto& s) { return s->damaged(); });
}

namespace {

struct AtomicCounts {
  std::atomic<uint64_t> exhaustive{0}, pruned_union{0}, wand_planned{0}, wand_took_over{0};
};
AtomicCounts counts;

// Relaxed order is enough because the counters guard no other data. A BlockMaxWand plan is counted
// here even if the walk ends before block_wand takes over; that step has its own counter.
void count_plan(TermUnionPlan plan) {
  std::atomic<uint64_t>& n = plan == TermUnionPlan::Exhaustive    ? counts.exhaustive
                             : plan == TermUnionPlan::PrunedUnion ? counts.pruned_union
                                                                  : counts.wand_planned;
  n.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// The four loads are separate, so with queries running the numbers need not belong to one moment.
TermUnionCounts term_union_counts() {
  return {counts.exhaustive.load(std::memory_order_relaxed),
          counts.pruned_union.load(std::memory_order_relaxed),
          counts.wand_planned.load(std::memory_order_relaxed),
          counts.wand_took_over.load(std::memory_order_relaxed)};
}

// Block-max WAND is chosen for exactly two live terms where one bound dwarfs the other. With
// bounds 6 and 1.5, all - strongest is 1.5, which must not exceed 6 * kWandDominance. An empty
// span gives Exhaustive, since blocks stays false.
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
  // No live list has the cost of even one full block, so every document is scored.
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
    // A weight may succeed with a null scorer; that term takes no part in the union.
    if (*s) scorers.push_back(std::move(*s));
  }
  std::vector<const TermScorer*> view;
  for (const auto& s : scorers) view.push_back(s.get());
  bool damaged = false;
  // The plan is made before the scorers are moved away. The view points at the scorers themselves,
  // not at the vector's slots.
  const TermUnionPlan plan = plan_term_union(view);
  count_plan(plan);
  switch (plan) {
    case TermUnionPlan::BlockMaxWand: {
      // The summed bounds of all but the strongest term: until the
      // threshold passes them block_wand would pivot on every document of
      // the weaker term.
      float strongest = 0.0f, all = 0.0f;
      for (const TermScorer* s : view) {
        if (s->doc() == kTerminated) continue;
        strongest = std::max(strongest, s->max_score());
        all += s->max_score();
      }
      // With bounds 6 and 1.5 this is 1.5: a document holding only the weaker term cannot beat a
      // threshold above that.
      const float weaker = all - strongest;
      auto union_first = BufferedUnionScorer<SumCombiner, TermScorer>::for_pruning(
          std::move(scorers), SumCombiner{}, reader.num_docs());
      const bool handed_over = union_first.for_each_pruning_until(
          threshold, callback, [weaker](float t) { return t > weaker; });
      // Read before take_children gives the scorers away; the later |= keeps damage seen in the
      // first phase.
      damaged = union_first.damaged();
      if (handed_over) {
        counts.wand_took_over.fetch_add(1, std::memory_order_relaxed);
        damaged |= block_wand(union_first.take_children(), threshold, callback);
      }
      break;
    }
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
        // The comparison is strict: at threshold 2.0 a score of 2.0 is passed over, while 2.5
        // reaches the callback and its answer replaces the threshold.
        if (score > threshold) threshold = callback(d, score);
      }
      damaged = all.damaged();
      break;
    }
  }
  // Damage is reported after the walk, so the callback may already have received documents when
  // the error is returned.
  if (damaged) return std::unexpected(damaged_index_data(reader));
  return {};
}

Result<void> BooleanWeight::for_each_pruning(float threshold, const SegmentReader& reader,
                                             const PruningCallback& callback) const {
  if (const Weight* only = scoring_ ? lone_must() : nullptr)
    return only->for_each_pruning(threshold, reader, callback);
  std::vector<const TermWeight*> terms;
  // With only Should clauses a minimum of 0 or 1 means the same plain union, so both may take the
  // term path.
  if (scoring_ && minimum_should_match_ <= 1 && clauses_.size() >= 2) {
    for (const auto& [occur, weight] : clauses_) {
      const auto* term = dynamic_cast<const TermWeight*>(weight.get());
      if (occur != Occur::Should || !term || !term->scoring_enabled()) {
        // One unsuitable clause rules out the term path; the empty list is what sends the query to
        // the combined scorer below.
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
