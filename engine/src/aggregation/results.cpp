#include "tessivo/aggregation/results.h"

#include <fmt/format.h>

#include "base/internal_fault.h"

namespace tessivo::aggregation {

Result<std::optional<double>> AggregationResults::get_value_from_aggregation(
    std::string_view name, std::string_view property) const {
  auto it = results.find(std::string(name));
  if (it == results.end())
    return std::unexpected(TessivoError::internal_error(
        fmt::format("Can't find aggregation \"{}\" in sub-aggregations", name)));
  return it->second.get_value(property);
}

IntermediateAggregationResults IntermediateAggregationResults::empty_from_req(
    const Aggregations& req) {
  IntermediateAggregationResults out;
  for (const auto& [name, node] : req)
    out.results_.emplace(name, IntermediateMetricResult::empty_from_req(node.agg));
  return out;
}

Result<void> IntermediateAggregationResults::push(std::string name,
                                                  IntermediateMetricResult result) {
  auto [it, inserted] = results_.try_emplace(std::move(name), std::move(result));
  if (!inserted) it->second.merge_fruits(result);
  return {};
}

const IntermediateMetricResult* IntermediateAggregationResults::get(std::string_view name) const {
  auto it = results_.find(std::string(name));
  return it == results_.end() ? nullptr : &it->second;
}

Result<void> IntermediateAggregationResults::merge_fruits(IntermediateAggregationResults other) {
  for (auto& [name, left] : results_) {
    auto right = other.results_.find(name);
    if (right == other.results_.end()) continue;
    left.merge_fruits(right->second);
    other.results_.erase(right);
  }
  for (auto& [name, right] : other.results_) results_.emplace(name, std::move(right));
  return {};
}

Result<AggregationResults> IntermediateAggregationResults::into_final_result(
    const Aggregations& req, AggregationLimitsGuard limits) && {
  AggregationResults out;
  for (auto& [name, intermediate] : results_) {
    auto node = req.find(name);
    if (node == req.end()) {
      std::string keys;
      for (const auto& [k, v] : req) keys += fmt::format("{}\"{}\"", keys.empty() ? "" : ", ", k);
      pw::internal_fault("Could not find key {} in request keys [{}]", name, keys);
    }
    auto final = intermediate.into_final_metric_result(node->second.agg);
    if (!final) return std::unexpected(std::move(final.error()));
    out.results.emplace(name, std::move(*final));
  }
  for (const auto& [name, node] : req) {
    if (out.results.contains(name)) continue;
    auto final =
        IntermediateMetricResult::empty_from_req(node.agg).into_final_metric_result(node.agg);
    if (!final) return std::unexpected(std::move(final.error()));
    out.results.emplace(name, std::move(*final));
  }
  const uint64_t buckets = out.get_bucket_count();
  if (auto within = limits.check_bucket_count(buckets); !within)
    return std::unexpected(TessivoError(std::move(within.error())));
  return out;
}

}  // namespace tessivo::aggregation
