#include "tessivo/query/block_wand.h"

#include "tessivo/query/boolean_query.h"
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
  if (block_wand(std::move(scorers), threshold, callback))
    return std::unexpected(damaged_index_data(reader));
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
