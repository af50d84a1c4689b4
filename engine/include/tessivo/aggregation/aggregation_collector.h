// Running an aggregation request beside a query: `AggregationCollector`
// plugs into the searcher's collectors and returns the final results;
// `DistributedAggregationCollector` returns the merged intermediate results,
// to be merged further with other searches' and converted later. Both
// compile the request per segment, feed its collector tree the matching
// documents in blocks and merge the segments' results by name, charging
// one memory budget shared by every segment and the final conversion.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tessivo/aggregation/limits.h"
#include "tessivo/aggregation/request.h"
#include "tessivo/aggregation/results.h"
#include "tessivo/aggregation/segment_collector.h"
#include "tessivo/collector/collector.h"
#include "tessivo/reader/searcher.h"
#include "tessivo/reader/segment_reader.h"
#include "tessivo/tokenizer/tokenizer_manager.h"

namespace tessivo::aggregation {

// One segment's half of either collector.
class AggregationSegmentCollector {
 public:
  // Compiles the request against the segment (a copy of the guard charges
  // the run's counter; filter texts are analyzed with `tokenizers`) and
  // announces bucket 0.
  static Result<AggregationSegmentCollector> from_agg_req_and_reader(
      const Aggregations& aggs, const SegmentReader& reader, const AggregationLimitsGuard& limits,
      uint32_t segment_ordinal = 0, const TokenizerManager& tokenizers = TokenizerManager());

  // Documents arrive in increasing order; every 64 go to the tree as one
  // block. After a failure later documents are ignored.
  void collect(uint32_t doc, float score);
  void collect_block(std::span<const uint32_t> docs);
  // The segment's results, or the first error met while collecting. The
  // segment's memory charges are returned when the collector goes.
  Result<IntermediateAggregationResults> harvest() &&;

 private:
  AggregationSegmentCollector() = default;
  std::unique_ptr<AggregationsSegmentCtx> ctx_;
  std::unique_ptr<SegmentAggregationCollector> root_;
  std::vector<uint32_t> pending_;
  std::optional<TessivoError> error_;
};

// The last segment's results absorb the others in segment order; the first
// error met in that order (the last segment's first) is the result.
Result<IntermediateAggregationResults> merge_segment_fruits(
    std::vector<Result<IntermediateAggregationResults>> fruits);

// What both collectors share: the request tree, the run's guard and the
// analyzers filter texts are parsed with, copied into every segment. Made
// with the searcher, the analyzers are its index's (the ones its text
// fields were indexed with); without, the standard ones.
class AggregationCollectorBase {
 public:
  AggregationCollectorBase(Aggregations aggs, AggregationLimitsGuard limits,
                           TokenizerManager tokenizers = TokenizerManager())
      : aggs_(std::move(aggs)), limits_(std::move(limits)), tokenizers_(std::move(tokenizers)) {}
  AggregationCollectorBase(Aggregations aggs, AggregationLimitsGuard limits,
                           const Searcher& searcher)
      : AggregationCollectorBase(std::move(aggs), std::move(limits),
                                 searcher.index().tokenizers()) {}
  bool requires_scoring() const { return false; }
  Result<AggregationSegmentCollector> for_segment(uint32_t segment_ord,
                                                  const SegmentReader& reader) const;

 protected:
  Aggregations aggs_;
  AggregationLimitsGuard limits_;
  TokenizerManager tokenizers_;
};

class DistributedAggregationCollector : public AggregationCollectorBase {
 public:
  using SegmentFruit = Result<IntermediateAggregationResults>;
  using Fruit = IntermediateAggregationResults;
  using AggregationCollectorBase::AggregationCollectorBase;

  Result<SegmentFruit> collect_segment(const Weight& weight, uint32_t segment_ord,
                                       const SegmentReader& reader) const;
  // Never applies the bucket limit.
  Result<Fruit> merge_fruits(std::vector<SegmentFruit> fruits) const {
    return merge_segment_fruits(std::move(fruits));
  }
};

class AggregationCollector : public AggregationCollectorBase {
 public:
  using SegmentFruit = Result<IntermediateAggregationResults>;
  using Fruit = AggregationResults;
  using AggregationCollectorBase::AggregationCollectorBase;

  Result<SegmentFruit> collect_segment(const Weight& weight, uint32_t segment_ord,
                                       const SegmentReader& reader) const;
  // Merges, then converts into final results under the bucket limit.
  Result<Fruit> merge_fruits(std::vector<SegmentFruit> fruits) const;
};

}  // namespace tessivo::aggregation
