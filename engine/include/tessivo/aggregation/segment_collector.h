// The per-segment side of an aggregation run: the request compiled against
// one segment's fast-field columns (`AggregationsSegmentCtx`), the interface
// of every per-segment aggregation collector, the collector that runs several
// side by side, and the metric collectors (the stats family, extended stats
// and percentiles), which keep one state per parent bucket.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessivo/aggregation/bucket/terms_request.h"
#include "tessivo/aggregation/limits.h"
#include "tessivo/aggregation/metric/top_hits.h"
#include "tessivo/aggregation/request.h"
#include "tessivo/aggregation/results.h"
#include "tessivo/aggregation/value_code.h"
#include "tessivo/columnar/bytes_column.h"
#include "tessivo/columnar/column.h"
#include "tessivo/columnar/columnar_reader.h"
#include "tessivo/common/bitset.h"
#include "tessivo/reader/segment_reader.h"
#include "tessivo/tokenizer/tokenizer_manager.h"

namespace tessivo::aggregation {

// What a metric node of one segment reads: its column (an empty U64 column
// when the field has none of the kind's types in this segment), the column's
// type, the request's missing value as a column code, and its request.
struct MetricAggReqData {
  columnar::Column<uint64_t> accessor;
  ColumnType field_type = ColumnType::U64;
  std::optional<uint64_t> missing_u64;
  bool is_number_or_date_type = false;
  AggregationVariants req;
  std::string name;
};

// What a cardinality node of one segment reads: one column of the field
// (a field stored under several types gives one node per column, all under
// the name), the string column with its dictionary for text, and the
// missing value as a code of the column (for text an ordinal past every
// term, the missing marker).
struct CardinalityAggReqData {
  std::optional<columnar::StrColumn> str_dict_column;
  columnar::Column<uint64_t> accessor;
  ColumnType column_type = ColumnType::U64;
  std::optional<uint64_t> missing_value_for_accessor;
  std::string name;
  std::optional<Key> missing;
};

// What a top-hits node of one segment reads: its request with the doc-value
// entries resolved to this segment's column names, one column per sort key
// (an empty column when the field has no numeric or date column), and
// every column stored under each resolved doc-value name.
struct TopHitsAggReqData {
  TopHitsAggregationReq req;
  std::vector<columnar::Column<uint64_t>> accessors;
  std::unordered_map<std::string, std::vector<columnar::DynamicColumn>> value_accessors;
  std::string name;
};

// What a terms node of one segment reads: one column of the field (term ids
// are dictionary ordinals for text, value codes otherwise), the text
// column's dictionary, the missing value as a term id of this column, the
// sub-aggregation request, and the include/exclude filter as the allowed
// ordinals of a text column.
struct TermsAggReqData {
  columnar::Column<uint64_t> accessor;
  ColumnType column_type = ColumnType::U64;
  std::optional<columnar::StrColumn> str_dict_column;
  std::optional<uint64_t> missing_value_for_accessor;
  Aggregations sug_aggregations;
  std::string name;
  TermsAggregationInternal req;
  std::optional<BitSet> allowed_term_ids;
  bool is_top_level = true;
};

// What the node counting the documents without any value of a field
// reads (a terms request with missing over several columns, or a text
// missing over one non-text column).
struct MissingTermAggReqData {
  std::shared_ptr<const TermsAggregation> req;
  std::vector<std::pair<columnar::Column<uint64_t>, ColumnType>> columns;
  std::string name;
};

// One segment's compiled request and what its collectors share.
struct AggregationsSegmentCtx {
  explicit AggregationsSegmentCtx(AggregationLimitsGuard run_limits,
                                  TokenizerManager run_tokenizers = TokenizerManager())
      : limits(std::move(run_limits)), tokenizers(std::move(run_tokenizers)) {}

  std::vector<MetricAggReqData> metric_req_data;
  std::vector<CardinalityAggReqData> cardinality_req_data;
  std::vector<TopHitsAggReqData> top_hits_req_data;
  std::vector<TermsAggReqData> term_req_data;
  std::vector<MissingTermAggReqData> missing_term_req_data;
  // The segment's ordinal in the searcher (the segment part of addresses).
  uint32_t segment_ordinal = 0;
  columnar::ColumnBlockAccessor block_accessor;
  // A copy of the run's guard: charges the shared counter and gives back
  // what it charged when the context goes.
  AggregationLimitsGuard limits;
  // The run's analyzers by name (the index's registry, shared): query texts
  // of filter aggregations are analyzed as the index analyzed its fields.
  TokenizerManager tokenizers;
};

class SegmentAggregationCollector {
 public:
  virtual ~SegmentAggregationCollector() = default;
  virtual std::string debug_string() const = 0;
  // Adds this collector's result for the parent bucket under its name.
  virtual Result<void> add_intermediate_aggregation_result(const AggregationsSegmentCtx& ctx,
                                                           IntermediateAggregationResults& results,
                                                           uint32_t parent_bucket_id) = 0;
  // Every document belongs to the parent bucket.
  virtual Result<void> collect(uint32_t parent_bucket_id, std::span<const uint32_t> docs,
                               AggregationsSegmentCtx& ctx) = 0;
  // One bucket id per document: each run of equal ids is one `collect`.
  virtual Result<void> collect_multiple(std::span<const uint32_t> bucket_ids,
                                        std::span<const uint32_t> docs,
                                        AggregationsSegmentCtx& ctx);
  // Bucket ids up to and including `max_bucket` will be used.
  virtual Result<void> prepare_max_bucket(uint32_t max_bucket, AggregationsSegmentCtx& ctx) = 0;
  // Pushes buffered documents down; called once after the last `collect`.
  virtual Result<void> flush(AggregationsSegmentCtx& ctx) = 0;
};

// Runs each listed collector in list order, stopping at the first error.
class GenericSegmentAggregationResultsCollector final : public SegmentAggregationCollector {
 public:
  explicit GenericSegmentAggregationResultsCollector(
      std::vector<std::unique_ptr<SegmentAggregationCollector>> collectors)
      : collectors_(std::move(collectors)) {}
  std::string debug_string() const override;
  Result<void> add_intermediate_aggregation_result(const AggregationsSegmentCtx& ctx,
                                                   IntermediateAggregationResults& results,
                                                   uint32_t parent_bucket_id) override;
  Result<void> collect(uint32_t parent_bucket_id, std::span<const uint32_t> docs,
                       AggregationsSegmentCtx& ctx) override;
  Result<void> collect_multiple(std::span<const uint32_t> bucket_ids,
                                std::span<const uint32_t> docs,
                                AggregationsSegmentCtx& ctx) override;
  Result<void> prepare_max_bucket(uint32_t max_bucket, AggregationsSegmentCtx& ctx) override;
  Result<void> flush(AggregationsSegmentCtx& ctx) override;

 private:
  std::vector<std::unique_ptr<SegmentAggregationCollector>> collectors_;
};

// Compiles every aggregation of the level against the segment into the
// context and builds its collector tree (one collector as itself, none or
// several under the generic collector). The estimated size of the compiled
// request is charged to the guard (MemoryExceeded past the limit). Kinds
// whose collectors are not built yet fail with InvalidRequest
// "<kind> aggregations are not supported yet"; sub-aggregations of a metric
// are not collected. A cardinality with a missing value over a field of
// several columns, or with a text missing value over one column of another
// type, fails with InvalidArgument "Cardinality aggregation with missing on
// non-text/number field is not supported."; a missing value a column type
// cannot hold fails with InvalidArgument "Missing value <key> for field <f>
// is not supported for column type <type>".
Result<std::unique_ptr<SegmentAggregationCollector>> build_segment_agg_collectors(
    const Aggregations& aggs, const SegmentReader& reader, AggregationsSegmentCtx& ctx);
// The same for the sub-aggregations of a bucket aggregation (their bucket
// aggregations are not top-level).
Result<std::unique_ptr<SegmentAggregationCollector>> build_sub_aggregation_collectors(
    const Aggregations& aggs, const SegmentReader& reader, AggregationsSegmentCtx& ctx);

// Top hits over the segment: validates the request (unsupported options,
// size + from, doc-value globs), opens its columns and charges the request
// data (metric/top_hits_collector.cpp).
Result<std::unique_ptr<SegmentAggregationCollector>> build_top_hits_collector(
    const std::string& name, const TopHitsAggregationReq& req, const SegmentReader& reader,
    AggregationsSegmentCtx& ctx);
// The nodes of a terms aggregation over the segment: one per column of the
// field, preceded by a term-missing node when the missing value cannot be
// counted inside a single column (bucket/terms_collector.cpp).
Result<void> build_terms_collectors(
    const std::string& name, const Aggregation& node, const SegmentReader& reader,
    AggregationsSegmentCtx& ctx, bool is_top_level,
    std::vector<std::unique_ptr<SegmentAggregationCollector>>& built);

// The request's missing value as a code of the column type: signed types
// truncated and saturated, unsigned and bool the same with negatives at 0,
// floats by their order-preserving code; nothing for other types.
std::optional<uint64_t> missing_as_code(std::optional<double> missing, ColumnType type);

// The missing key of a terms or cardinality request as a term id of one
// column: for text an ordinal past every term of the column, for numbers
// the key's code (through a double); other combinations fail with
// InvalidArgument "Missing value <key> for field <f> is not supported for
// column type <type>". Nothing without a missing key.
Result<std::optional<uint64_t>> missing_term_code(std::string_view field,
                                                  const std::optional<Key>& missing,
                                                  const columnar::Column<uint64_t>& column,
                                                  ColumnType type);

}  // namespace tessivo::aggregation
