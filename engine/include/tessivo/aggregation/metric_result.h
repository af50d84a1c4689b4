// The intermediate and final records of the metric aggregations: what one
// bucket of one segment hands over, how two of them merge, and the final
// value the caller receives, with the property lookup that ordering by a
// sub-aggregation uses. Top hits keeps its own records (metric/top_hits.h).
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "tessivo/aggregation/metric/cardinality.h"
#include "tessivo/aggregation/metric/percentiles.h"
#include "tessivo/aggregation/metric/stats.h"
#include "tessivo/aggregation/metric/top_hits.h"
#include "tessivo/aggregation/request.h"

namespace tessivo::aggregation {

// Average, count, max, min, sum and cardinality: one optional number.
struct SingleMetricResult {
  std::optional<double> value;
};

struct MetricResult {
  AggregationKind kind = AggregationKind::Average;
  std::variant<SingleMetricResult, Stats, std::unique_ptr<ExtendedStats>, PercentilesMetricResult,
               TopHitsMetricResult>
      payload;

  // The value named by `property` (see the stats records); percentiles and top
  // hits refuse with InvalidRequest "<kind> can't be used to order".
  Result<std::optional<double>> get_value(std::string_view property) const;
};

// One bucket's mergeable metric state. The stats family (average, count, max,
// min, stats, sum) all carry `IntermediateStats`.
struct IntermediateMetricResult {
  AggregationKind kind = AggregationKind::Average;
  std::variant<IntermediateStats, IntermediateExtendedStats, PercentilesCollector,
               CardinalityCollector, TopHitsTopNComputer>
      payload;

  // The empty result of a metric request; extended stats start with sigma 2
  // (an empty side takes the other side's sigma when merged). Requires a
  // metric kind.
  static IntermediateMetricResult empty_from_req(const AggregationVariants& req);
  // Absorbs `other`. Requires the same kind (a broken invariant otherwise).
  // Fails only when top hits exceed the run's memory budget.
  Result<void> merge_fruits(IntermediateMetricResult other);
  // Requires `req` to be the request this result was made for.
  Result<MetricResult> into_final_metric_result(const AggregationVariants& req) const;
};

}  // namespace tessivo::aggregation
