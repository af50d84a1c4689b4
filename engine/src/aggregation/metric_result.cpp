/*
 * Carries metric results from an empty start, through merging, to the final value of each
 * aggregation kind. A kind tag travels beside a variant payload, and several kinds share one
 * payload type, so the tag decides what is read out at the end. empty_from_req must pick the
 * payload that merge_fruits and into_final_metric_result later expect for that kind; a mismatch is
 * treated as an internal fault. Problems with the request or the data come back as errors instead.
 */
#include "tessivo/aggregation/metric_result.h"

#include "base/internal_fault.h"

namespace tessivo::aggregation {

// Gives the number by which buckets can be ordered. Only the two stats types use property; a
// single-value metric returns its value whatever name is asked for. Top hits and percentiles have
// no such number here and return an error.
Result<std::optional<double>> MetricResult::get_value(std::string_view property) const {
  return std::visit(
      [&](const auto& p) -> Result<std::optional<double>> {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, SingleMetricResult>)
          return p.value;
        else if constexpr (std::is_same_v<T, Stats>)
          return p.get_value(property);
        else if constexpr (std::is_same_v<T, std::unique_ptr<ExtendedStats>>)
          return p->get_value(property);
        else if constexpr (std::is_same_v<T, TopHitsMetricResult>)
          return std::unexpected(AggregationError{AggregationError::Kind::InvalidRequest,
                                                  "top_hits can't be used to order"});
        else
          return std::unexpected(AggregationError{AggregationError::Kind::InvalidRequest,
                                                  "percentiles can't be used to order"});
      },
      payload);
}

IntermediateMetricResult IntermediateMetricResult::empty_from_req(const AggregationVariants& req) {
  switch (req.kind) {
    case AggregationKind::Average:
    case AggregationKind::Count:
    case AggregationKind::Max:
    case AggregationKind::Min:
    case AggregationKind::Stats:
    case AggregationKind::Sum:
      // These kinds collect the same statistics and differ only in what into_final_metric_result
      // takes from them.
      return {req.kind, IntermediateStats{}};
    case AggregationKind::ExtendedStats:
      return {req.kind, IntermediateExtendedStats{}};
    case AggregationKind::Percentiles:
      return {req.kind, PercentilesCollector{}};
    case AggregationKind::Cardinality:
      return {req.kind, CardinalityCollector{}};
    case AggregationKind::TopHits: {
      const auto* top = std::get_if<std::shared_ptr<const TopHitsAggregationReq>>(&req.payload);
      // Both an absent alternative and a null pointer are caught, since the next line dereferences
      // twice.
      if (top == nullptr || !*top) pw::internal_fault("top_hits request without its payload");
      // Starts without memory limits; merge_fruits takes them over from the first side that has
      // them.
      return {req.kind, TopHitsTopNComputer(**top)};
    }
    default:
      pw::internal_fault("no intermediate metric result for {}", aggregation_kind_name(req.kind));
  }
}

Result<void> IntermediateMetricResult::merge_fruits(IntermediateMetricResult other) {
  // Both tests are needed. Average and Sum share a payload type, so the index alone would let them
  // merge, while the std::get below relies on equal indexes.
  if (kind != other.kind || payload.index() != other.payload.index())
    pw::internal_fault("try merge on different types");
  return std::visit(
      [&](auto& left) -> Result<void> {
        using T = std::decay_t<decltype(left)>;
        T& right = std::get<T>(other.payload);
        // Top hits can fail while merging, because moved hits are charged against the memory
        // limits again, so its result is passed on. It also consumes the right side, whereas the
        // other branches hand it over as an lvalue.
        if constexpr (std::is_same_v<T, TopHitsTopNComputer>) {
          return left.merge_fruits(std::move(right));
        } else if constexpr (std::is_same_v<T, PercentilesCollector>) {
          left.merge_fruits(right);
        } else {
          left.merge(right);
        }
        return {};
      },
      payload);
}

// Leaves the intermediate result unchanged. The request is consulted only for percentiles; the
// other kinds finish from the payload alone.
Result<MetricResult> IntermediateMetricResult::into_final_metric_result(
    const AggregationVariants& req) const {
  auto single = [&](std::optional<double> v) { return MetricResult{kind, SingleMetricResult{v}}; };
  switch (kind) {
    case AggregationKind::Average:
    case AggregationKind::Max:
    case AggregationKind::Min: {
      // The three kinds share one finalize call and each picks a single number: values 2, 4 and 9
      // give 5 for Average, 9 for Max and 2 for Min.
      Stats s = std::get<IntermediateStats>(payload).finalize();
      return single(kind == AggregationKind::Average ? s.avg
                    : kind == AggregationKind::Max   ? s.max
                                                     : s.min);
    }
    case AggregationKind::Count:
      // The count is an integer, but a single metric value is a double, hence the cast.
      return single(static_cast<double>(std::get<IntermediateStats>(payload).count));
    case AggregationKind::Sum:
      return single(std::get<IntermediateStats>(payload).sum);
    case AggregationKind::Stats:
      return MetricResult{kind, std::get<IntermediateStats>(payload).finalize()};
    case AggregationKind::ExtendedStats:
      return MetricResult{kind, std::make_unique<ExtendedStats>(
                                    std::get<IntermediateExtendedStats>(payload).finalize())};
    case AggregationKind::Percentiles: {
      // The collector holds only the data; how to present it comes from the request, so a payload
      // of another type cannot be finished.
      const auto* percentiles = std::get_if<PercentilesAggregationReq>(&req.payload);
      if (percentiles == nullptr) pw::internal_fault("unexpected metric type");
      auto result = std::get<PercentilesCollector>(payload).into_final_result(*percentiles);
      if (!result) return std::unexpected(TessivoError(std::move(result.error())));
      return MetricResult{kind, std::move(*result)};
    }
    case AggregationKind::Cardinality:
      return single(std::get<CardinalityCollector>(payload).finalize());
    case AggregationKind::TopHits:
      // into_final_result consumes its computer and this method is const, so it runs on a copy.
      return MetricResult{
          kind, TopHitsTopNComputer(std::get<TopHitsTopNComputer>(payload)).into_final_result()};
    default:
      pw::internal_fault("unexpected metric type");
  }
}

}  // namespace tessivo::aggregation
