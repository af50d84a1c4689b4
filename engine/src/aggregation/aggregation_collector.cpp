/*
 * Collects an aggregation request segment by segment and merges the outcomes. A segment collector
 * passes documents in blocks to a tree of collectors built for the request, and harvest reads the
 * tree out as intermediate results. AggregationCollector merges these across segments and converts
 * them to final results; DistributedAggregationCollector shares the segment step. Collecting
 * returns nothing, so a failure there is kept and surfaces at harvest.
 */
#include "tessivo/aggregation/aggregation_collector.h"

#include "tessivo/collector/basic_collectors.h"

namespace tessivo::aggregation {

static_assert(Collector<AggregationCollector>);
static_assert(Collector<DistributedAggregationCollector>);

namespace {
constexpr size_t kBlockSize = 64;
}  // namespace

Result<AggregationSegmentCollector> AggregationSegmentCollector::from_agg_req_and_reader(
    const Aggregations& aggs, const SegmentReader& reader, const AggregationLimitsGuard& limits,
    uint32_t segment_ordinal, const TokenizerManager& tokenizers) {
  AggregationSegmentCollector out;
  out.ctx_ = std::make_unique<AggregationsSegmentCtx>(AggregationLimitsGuard(limits), tokenizers);
  out.ctx_->segment_ordinal = segment_ordinal;
  auto root = build_segment_agg_collectors(aggs, reader, *out.ctx_);
  if (!root) return std::unexpected(std::move(root.error()));
  out.root_ = std::move(*root);
  // The root level has a single bucket, number 0. It must be prepared before the first block, and
  // collect_block and harvest use the same number.
  if (auto ready = out.root_->prepare_max_bucket(0, *out.ctx_); !ready)
    return std::unexpected(std::move(ready.error()));
  out.pending_.reserve(kBlockSize);
  return out;
}

// Keeps the first error and ignores every later block, so the tree is not fed again after a
// failure.
void AggregationSegmentCollector::collect_block(std::span<const uint32_t> docs) {
  if (error_ || docs.empty()) return;
  if (auto done = root_->collect(0, docs, *ctx_); !done) error_ = std::move(done.error());
}

void AggregationSegmentCollector::collect(uint32_t doc, float) {
  pending_.push_back(doc);
  if (pending_.size() < kBlockSize) return;
  collect_block(pending_);
  pending_.clear();
}

Result<IntermediateAggregationResults> AggregationSegmentCollector::harvest() && {
  // Up to 63 documents may still be waiting, for instance 6 after 70 calls of collect. They must
  // reach the tree before it is flushed and read.
  collect_block(pending_);
  pending_.clear();
  if (error_) return std::unexpected(std::move(*error_));
  if (auto flushed = root_->flush(*ctx_); !flushed) return std::unexpected(flushed.error());
  IntermediateAggregationResults results;
  if (auto added = root_->add_intermediate_aggregation_result(*ctx_, results, 0); !added)
    return std::unexpected(std::move(added.error()));
  return results;
}

Result<IntermediateAggregationResults> merge_segment_fruits(
    std::vector<Result<IntermediateAggregationResults>> fruits) {
  if (fruits.empty()) return IntermediateAggregationResults{};
  // Starts from the last fruit and merges the others into it from the front: fruits 0, 1, 2
  // combine as 2, then 0, then 1. The first failed fruit met in that order ends the merge with its
  // error.
  Result<IntermediateAggregationResults> acc = std::move(fruits.back());
  fruits.pop_back();
  if (!acc) return acc;
  for (auto& fruit : fruits) {
    if (!fruit) return std::unexpected(std::move(fruit.error()));
    if (auto merged = acc->merge_fruits(std::move(*fruit)); !merged)
      return std::unexpected(std::move(merged.error()));
  }
  return acc;
}

Result<AggregationSegmentCollector> AggregationCollectorBase::for_segment(
    uint32_t segment_ord, const SegmentReader& reader) const {
  return AggregationSegmentCollector::from_agg_req_and_reader(aggs_, reader, limits_, segment_ord,
                                                              tokenizers_);
}

Result<DistributedAggregationCollector::SegmentFruit>
DistributedAggregationCollector::collect_segment(const Weight& weight, uint32_t segment_ord,
                                                 const SegmentReader& reader) const {
  return collect_through_segment_collector(*this, weight, segment_ord, reader);
}

Result<AggregationCollector::SegmentFruit> AggregationCollector::collect_segment(
    const Weight& weight, uint32_t segment_ord, const SegmentReader& reader) const {
  return collect_through_segment_collector(*this, weight, segment_ord, reader);
}

Result<AggregationResults> AggregationCollector::merge_fruits(
    std::vector<SegmentFruit> fruits) const {
  auto merged = merge_segment_fruits(std::move(fruits));
  if (!merged) return std::unexpected(std::move(merged.error()));
  return std::move(*merged).into_final_result(aggs_, AggregationLimitsGuard(limits_));
}

}  // namespace tessivo::aggregation
