/*
 * Holds the queries that match everything or change the score of another query. The wrappers
 * delegate matching to an inner weight and alter the score alone, so when scoring is disabled they
 * hand back the inner weight itself. The all-documents weight replaces the default loops with
 * plain counting over document ids, which needs no postings.
 */
#include "tessivo/query/simple_queries.h"

#include <fmt/format.h>

#include "tessivo/reader/segment_reader.h"

namespace tessivo {

Result<std::unique_ptr<Scorer>> AllWeight::scorer(const SegmentReader& reader, float boost) const {
  auto all = std::make_unique<AllScorer>(reader.max_doc());
  // A boost of 1 leaves the score of 1 unchanged, so the wrapper is spared.
  if (boost == 1.0f) return std::unique_ptr<Scorer>(std::move(all));
  return std::unique_ptr<Scorer>(std::make_unique<BoostScorer>(std::move(all), boost));
}

Result<Explanation> AllWeight::explain(const SegmentReader& reader, uint32_t doc) const {
  if (doc >= reader.max_doc()) return std::unexpected(does_not_match(doc));
  return Explanation("AllQuery", 1.0f);
}

Result<uint32_t> AllWeight::count(const SegmentReader& reader) const {
  // Deletions force a count against the alive bitset; without them the answer is max_doc.
  if (const auto& alive = reader.alive_bitset()) return AllScorer(reader.max_doc()).count(*alive);
  return reader.max_doc();
}

Result<void> AllWeight::for_each(const SegmentReader& reader,
                                 const ScoredCallback& callback) const {
  for (uint32_t d = 0; d < reader.max_doc(); ++d) callback(d, 1.0f);
  return {};
}

Result<void> AllWeight::for_each_pruning(float threshold, const SegmentReader& reader,
                                         const PruningCallback& callback) const {
  // Each document scores 1, so once the threshold reaches 1 nothing further can exceed it and the
  // loop stops.
  for (uint32_t d = 0; d < reader.max_doc() && threshold < 1.0f; ++d) threshold = callback(d, 1.0f);
  return {};
}

Result<Explanation> BoostWeight::explain(const SegmentReader& reader, uint32_t doc) const {
  auto inner = inner_->explain(reader, doc);
  if (!inner) return inner;
  // An inner score of 1.5 under a boost of 2 is shown as 3, with the inner explanation as its
  // detail.
  Explanation e(fmt::format("Boost x{} of ...", boost_), inner->value() * boost_);
  e.add_detail(std::move(*inner));
  return e;
}

std::string BoostQuery::debug_string() const {
  return fmt::format("Boost(query={}, boost={})", inner_->debug_string(), boost_);
}

Result<std::unique_ptr<Weight>> BoostQuery::weight(const EnableScoring& scoring) const {
  auto inner = inner_->weight(scoring);
  // An inner error takes this return as well, so the dereference below has a weight to work on.
  if (!inner || !scoring.is_scoring_enabled()) return inner;
  return std::make_unique<BoostWeight>(std::move(*inner), boost_);
}

// The inner scorer decides which documents match, and its scores are replaced: boost 2 with score_
// 3 gives 6 for each match.
Result<std::unique_ptr<Scorer>> ConstWeight::scorer(const SegmentReader& reader,
                                                    float boost) const {
  auto inner = inner_->scorer(reader, boost);
  if (!inner) return inner;
  return std::unique_ptr<Scorer>(std::make_unique<ConstScorer>(std::move(*inner), boost * score_));
}

Result<Explanation> ConstWeight::explain(const SegmentReader& reader, uint32_t doc) const {
  auto s = scorer(reader, 1.0f);
  if (!s) return std::unexpected(std::move(s.error()));
  // The match is tested on this weight's own scorer before the inner weight is asked to explain.
  if ((*s)->seek(doc) != doc) return std::unexpected(does_not_match(doc));
  Explanation e("Const", score_);
  auto inner = inner_->explain(reader, doc);
  if (!inner) return inner;
  e.add_detail(std::move(*inner));
  return e;
}

std::string ConstScoreQuery::debug_string() const {
  return fmt::format("Const(score={}, query={})", score_, inner_->debug_string());
}

Result<std::unique_ptr<Weight>> ConstScoreQuery::weight(const EnableScoring& scoring) const {
  auto inner = inner_->weight(scoring);
  if (!inner || !scoring.is_scoring_enabled()) return inner;
  return std::make_unique<ConstWeight>(std::move(*inner), score_);
}

}  // namespace tessivo
