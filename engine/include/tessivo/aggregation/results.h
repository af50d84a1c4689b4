// The result trees of an aggregation run: what each segment hands over
// (`IntermediateAggregationResults`, merged by name across segments) and what
// the caller receives (`AggregationResults`), with the conversion from one to
// the other under the run's bucket limit. Metric results only for now; the
// bucket kinds add their records beside them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tessivo/aggregation/limits.h"
#include "tessivo/aggregation/metric_result.h"
#include "tessivo/aggregation/request.h"

namespace tessivo::aggregation {

// What the caller receives: every name of the request level with its result.
struct AggregationResults {
  std::unordered_map<std::string, MetricResult> results;

  // Buckets of the tree (metric results count 0).
  uint64_t get_bucket_count() const { return 0; }
  // The value named by `property` of the metric under `name`; a missing
  // name fails with InternalError "Can't find aggregation \"name\" in
  // sub-aggregations".
  Result<std::optional<double>> get_value_from_aggregation(std::string_view name,
                                                           std::string_view property) const;
};

// One segment's (or several merged segments') results, by aggregation name.
class IntermediateAggregationResults {
 public:
  // The empty result of every node of the level.
  static IntermediateAggregationResults empty_from_req(const Aggregations& req);

  // Inserts under the name; a result already there absorbs the new one.
  Result<void> push(std::string name, IntermediateMetricResult result);
  const IntermediateMetricResult* get(std::string_view name) const;
  size_t size() const { return results_.size(); }
  // Each name of `other` merges into the entry of that name here, or moves in.
  Result<void> merge_fruits(IntermediateAggregationResults other);

  // The final results of the request level: names without a result get the
  // final form of their empty result. Fails with BucketLimitExceeded when
  // the final tree holds more buckets than the guard allows.
  Result<AggregationResults> into_final_result(const Aggregations& req,
                                               AggregationLimitsGuard limits) &&;

 private:
  std::unordered_map<std::string, IntermediateMetricResult> results_;
};

}  // namespace tessivo::aggregation
