/*
 * Finds the column a bucket node reads and builds the collectors nested under it, treating a field
 * the segment lacks as a column without values instead of an error.
 */
#include "aggregation/bucket/bucket_collectors.h"

namespace tessivo::aggregation {

Result<BucketNodeData> bucket_node_data(const std::string& name, std::string_view field,
                                        std::optional<std::span<const ColumnType>> allowed,
                                        const SegmentReader& reader) {
  auto found = reader.fast_fields().u64_lenient_for_type(allowed, field);
  if (!found) return std::unexpected(std::move(found.error()));
  // Sized by max_doc, so the empty column still spans every document id of the segment.
  if (!*found)
    return BucketNodeData{name, columnar::build_empty_column(reader.max_doc()), ColumnType::U64};
  return BucketNodeData{name, std::move((*found)->first), (*found)->second};
}

Result<std::unique_ptr<SegmentAggregationCollector>> build_sub_collectors(
    const Aggregation& node, const SegmentReader& reader, AggregationsSegmentCtx& ctx) {
  if (node.sub_aggregation.empty()) return std::unique_ptr<SegmentAggregationCollector>();
  return build_sub_aggregation_collectors(node.sub_aggregation, reader, ctx);
}

}  // namespace tessivo::aggregation
