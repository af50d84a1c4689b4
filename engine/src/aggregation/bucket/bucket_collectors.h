// The segment collectors of the range, histogram, date histogram, filter
// and composite aggregations, built from a request node against one segment, and what
// their builders share.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "tessivo/aggregation/request.h"
#include "tessivo/aggregation/segment_collector.h"
#include "tessivo/reader/segment_reader.h"

namespace tessivo::aggregation {

// The column a bucket node reads in one segment (an empty U64 column when
// the segment has none of the allowed types under the field; no list
// allows every type).
struct BucketNodeData {
  std::string name;
  columnar::Column<uint64_t> accessor;
  ColumnType column_type = ColumnType::U64;
};

Result<BucketNodeData> bucket_node_data(const std::string& name, std::string_view field,
                                        std::optional<std::span<const ColumnType>> allowed,
                                        const SegmentReader& reader);
// The node's sub-aggregation tree, or null without sub-aggregations.
Result<std::unique_ptr<SegmentAggregationCollector>> build_sub_collectors(
    const Aggregation& node, const SegmentReader& reader, AggregationsSegmentCtx& ctx);

Result<std::unique_ptr<SegmentAggregationCollector>> build_range_collector(
    const std::string& name, const Aggregation& node, const SegmentReader& reader,
    AggregationsSegmentCtx& ctx, bool is_top_level);
// Histogram and date histogram nodes.
Result<std::unique_ptr<SegmentAggregationCollector>> build_histogram_collector(
    const std::string& name, const Aggregation& node, const SegmentReader& reader,
    AggregationsSegmentCtx& ctx);
Result<std::unique_ptr<SegmentAggregationCollector>> build_composite_collector(
    const std::string& name, const Aggregation& node, const SegmentReader& reader,
    AggregationsSegmentCtx& ctx);
Result<std::unique_ptr<SegmentAggregationCollector>> build_filter_collector(
    const std::string& name, const Aggregation& node, const SegmentReader& reader,
    AggregationsSegmentCtx& ctx, bool is_top_level);

}  // namespace tessivo::aggregation

namespace tessivo::aggregation {

// The final conversions, under the node the result was made for.
Result<RangeBucketResult> into_final_range_result(IntermediateRangeBucketResult range,
                                                  const Aggregation& req,
                                                  AggregationLimitsGuard& limits);
Result<HistogramBucketResult> into_final_histogram_result(
    IntermediateHistogramBucketResult histogram, const Aggregation& req,
    AggregationLimitsGuard& limits);
Result<CompositeBucketResult> into_final_composite_result(
    IntermediateCompositeBucketResult composite, const Aggregation& req,
    AggregationLimitsGuard& limits);
Result<FilterBucketResult> into_final_filter_result(IntermediateFilterBucketResult filter,
                                                    const Aggregation& req,
                                                    AggregationLimitsGuard& limits);

}  // namespace tessivo::aggregation
