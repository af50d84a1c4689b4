/*
 * Merges partial aggregation results and turns them into the final result tree of a request.
 * Partial trees, filled by push or created from the request by empty_from_req, are combined in
 * pairs by merge_fruits, which descends from named results into buckets and their sub-results.
 * into_final_result then consumes the merged tree, matches each name with the request, converts
 * it, fills in requested names that have no partial result, and checks the bucket count last.
 * Failures a caller can handle come back as Result errors, while trees of mismatched shape end in
 * pw::internal_fault.
 */
#include "tessivo/aggregation/results.h"

#include <fmt/format.h>

#include "aggregation/bucket/bucket_collectors.h"
#include "base/internal_fault.h"

namespace tessivo::aggregation {

// Counts buckets through all nesting levels. Three term buckets that each hold a range result with
// two buckets give 3 + 3 * 2 = 9.
uint64_t BucketResult::get_bucket_count() const {
  return std::visit(
      [](const auto& p) -> uint64_t {
        using T = std::decay_t<decltype(p)>;
        uint64_t n = 0;
        // A bucket counts as one plus whatever its sub-results hold. The recursion ends at
        // metrics, which count as zero.
        const auto count = [&n](const auto& b) { n += 1 + b.sub_results.get_bucket_count(); };
        if constexpr (std::is_same_v<T, FilterBucketResult>) {
          // The filter itself is no bucket.
          n = p.sub_results.get_bucket_count();
        } else if constexpr (std::is_same_v<T, TermsBucketResult> ||
                             std::is_same_v<T, CompositeBucketResult>) {
          for (const auto& b : p.buckets) count(b);
        } else {
          // In the remaining types p.buckets is itself a variant, over containers of buckets or of
          // key and bucket pairs. The requires test recognises a pair and counts its second half.
          std::visit(
              [&](const auto& buckets) {
                for (const auto& b : buckets) {
                  if constexpr (requires { b.second; })
                    count(b.second);
                  else
                    count(b);
                }
              },
              p.buckets);
        }
        return n;
      },
      payload);
}

// Meant for callers that already know which alternative is held, since the other one is an
// internal fault and not an error they could handle.
const MetricResult& AggregationResult::metric() const {
  if (const auto* m = std::get_if<MetricResult>(&value)) return *m;
  pw::internal_fault("expected a metric result, found a bucket result");
}

const BucketResult& AggregationResult::bucket() const {
  if (const auto* b = std::get_if<BucketResult>(&value)) return *b;
  pw::internal_fault("expected a bucket result, found a metric result");
}

uint64_t AggregationResult::get_bucket_count() const {
  if (const auto* b = std::get_if<BucketResult>(&value)) return b->get_bucket_count();
  return 0;
}

uint64_t AggregationResults::get_bucket_count() const {
  uint64_t n = 0;
  for (const auto& [name, r] : results) n += r.get_bucket_count();
  return n;
}

Result<std::optional<double>> AggregationResults::get_value_from_aggregation(
    std::string_view name, std::string_view property) const {
  // An unknown name is an error. An empty optional can come only from the metric's own get_value.
  auto it = results.find(std::string(name));
  if (it == results.end())
    return std::unexpected(TessivoError::internal_error(
        fmt::format("Can't find aggregation \"{}\" in sub-aggregations", name)));
  // Buckets are turned into an ordinary error here, before the call to metric(), which would raise
  // an internal fault for them.
  if (std::holds_alternative<BucketResult>(it->second.value))
    return std::unexpected(TessivoError::internal_error(
        "Tried to retrieve value from bucket aggregation. This is not supported and should not "
        "happen during collection phase, but should be caught during validation"));
  return it->second.metric().get_value(property);
}

// The special members are defaulted here and not in the class body, so they are generated where
// the element type of results_ is complete.
IntermediateAggregationResults::IntermediateAggregationResults() = default;
IntermediateAggregationResults::IntermediateAggregationResults(
    IntermediateAggregationResults&&) noexcept = default;
IntermediateAggregationResults::IntermediateAggregationResults(
    const IntermediateAggregationResults&) = default;
IntermediateAggregationResults& IntermediateAggregationResults::operator=(
    IntermediateAggregationResults&&) noexcept = default;
IntermediateAggregationResults& IntermediateAggregationResults::operator=(
    const IntermediateAggregationResults&) = default;
IntermediateAggregationResults::~IntermediateAggregationResults() = default;

size_t IntermediateAggregationResults::size() const { return results_.size(); }

// Gives each requested name an empty result of the kind its request calls for, ready to be merged
// into.
IntermediateAggregationResults IntermediateAggregationResults::empty_from_req(
    const Aggregations& req) {
  IntermediateAggregationResults out;
  for (const auto& [name, node] : req)
    out.results_.emplace(name, IntermediateAggregationResult::empty_from_req(node));
  return out;
}

Result<void> IntermediateAggregationResults::push(std::string name,
                                                  IntermediateAggregationResult result) {
  // The first result for a name is stored and a later one is merged into it, so repeated pushes
  // add up and do not overwrite. The lookup has to come before name is moved from.
  auto it = results_.find(name);
  if (it == results_.end()) {
    results_.emplace(std::move(name), std::move(result));
    return {};
  }
  return it->second.merge_fruits(std::move(result));
}

const IntermediateAggregationResult* IntermediateAggregationResults::get_result(
    std::string_view name) const {
  auto it = results_.find(std::string(name));
  return it == results_.end() ? nullptr : &it->second;
}

// nullptr has two meanings here: nothing under this name, or a bucket result. get_result tells
// them apart.
const IntermediateMetricResult* IntermediateAggregationResults::get(std::string_view name) const {
  const IntermediateAggregationResult* r = get_result(name);
  return r ? std::get_if<IntermediateMetricResult>(&r->value) : nullptr;
}

Result<void> IntermediateAggregationResults::merge_fruits(IntermediateAggregationResults other) {
  // Names found on both sides are merged and taken out of other, so the loop after this one sees
  // just those the left side lacks. Erasing from other does not disturb this iteration, which runs
  // over results_. An error returns at once, with earlier names already merged.
  for (auto& [name, left] : results_) {
    auto right = other.results_.find(name);
    if (right == other.results_.end()) continue;
    IntermediateAggregationResult taken = std::move(right->second);
    other.results_.erase(right);
    if (auto merged = left.merge_fruits(std::move(taken)); !merged) return merged;
  }
  for (auto& [name, right] : other.results_) results_.emplace(name, std::move(right));
  return {};
}

Result<AggregationResults> IntermediateAggregationResults::into_final_result_internal(
    const Aggregations& req, AggregationLimitsGuard& limits) && {
  // The first loop converts what is present and the second adds requested names that had no
  // result, so on success out holds exactly the names of req.
  AggregationResults out;
  for (auto& [name, intermediate] : results_) {
    auto node = req.find(name);
    if (node == req.end()) {
      // Without its request entry a partial result has no settings to be converted with. The
      // requested names are gathered for the message.
      std::string keys;
      for (const auto& [k, v] : req) keys += fmt::format("{}\"{}\"", keys.empty() ? "" : ", ", k);
      pw::internal_fault("Could not find key {} in request keys [{}]", name, keys);
    }
    if (auto* bucket = std::get_if<IntermediateBucketResult>(&intermediate.value)) {
      // A bucket gets the whole request node, sub-aggregations included, while a metric below is
      // converted from node->second.agg alone.
      auto final = std::move(*bucket).into_final_bucket_result(node->second, limits);
      if (!final) return std::unexpected(std::move(final.error()));
      out.results.emplace(name, std::move(*final));
    } else {
      auto final = std::get<IntermediateMetricResult>(intermediate.value)
                       .into_final_metric_result(node->second.agg);
      if (!final) return std::unexpected(std::move(final.error()));
      out.results.emplace(name, std::move(*final));
    }
  }
  for (const auto& [name, node] : req) {
    if (out.results.contains(name)) continue;
    // The absent name is finished by sending an empty partial result through this same function
    // with a one-name request. The inner call already holds that name, so its own second loop adds
    // nothing and the recursion stops. With a and b requested and a result for a alone, b takes
    // this route.
    IntermediateAggregationResults empty;
    empty.results_.emplace(name, IntermediateAggregationResult::empty_from_req(node));
    Aggregations one;
    one.emplace(name, node);
    auto final = std::move(empty).into_final_result_internal(one, limits);
    if (!final) return std::unexpected(std::move(final.error()));
    // extract hands over the map node itself, so the finished result is not copied.
    out.results.insert(std::move(final->results).extract(name));
  }
  return out;
}

Result<AggregationResults> IntermediateAggregationResults::into_final_result(
    const Aggregations& req, AggregationLimitsGuard limits) && {
  auto out = std::move(*this).into_final_result_internal(req, limits);
  if (!out) return out;
  // The count covers every depth, so it has to wait for the finished tree. It sits here and not in
  // into_final_result_internal, which calls itself and would repeat it on parts of the tree.
  if (auto within = limits.check_bucket_count(out->get_bucket_count()); !within)
    return std::unexpected(TessivoError(std::move(within.error())));
  return out;
}

// Both entries have to stand for the same term; the caller ensures this by looking them up under
// one key.
Result<void> IntermediateTermBucketEntry::merge_fruits(IntermediateTermBucketEntry other) {
  doc_count += other.doc_count;
  return sub_results.merge_fruits(std::move(other.sub_results));
}

Result<void> IntermediateTermBucketResult::merge_fruits(IntermediateTermBucketResult other) {
  // Works like the merge by name above, with term keys. Counts {a: 3, b: 1} on the left and {a: 2,
  // c: 4} on the right become a: 5, b: 1, c: 4.
  for (auto& [key, left] : entries) {
    auto right = other.entries.find(key);
    if (right == other.entries.end()) continue;
    IntermediateTermBucketEntry taken = std::move(right->second);
    other.entries.erase(right);
    if (auto merged = left.merge_fruits(std::move(taken)); !merged) return merged;
  }
  for (auto& [key, right] : other.entries) entries.emplace(key, std::move(right));
  // Both totals are plain sums. No entries are cut off during a merge, so nothing moves from
  // entries into other_doc_count here.
  other_doc_count += other.other_doc_count;
  doc_count_error += other.doc_count_error;
  return {};
}

IntermediateBucketResult IntermediateBucketResult::empty_from_req(const Aggregation& req) {
  switch (req.agg.kind) {
    case AggregationKind::Terms:
      return {AggregationKind::Terms, IntermediateTermBucketResult{}};
    case AggregationKind::Range:
      return {AggregationKind::Range, IntermediateRangeBucketResult{}};
    case AggregationKind::Histogram:
      return {AggregationKind::Histogram, IntermediateHistogramBucketResult{}};
    case AggregationKind::DateHistogram:
      // A date histogram is kept under the Histogram kind and marked by the first member of its
      // payload. Giving it the DateHistogram kind here would make the kind test in merge_fruits
      // fail against a partial result labelled Histogram.
      return {AggregationKind::Histogram, IntermediateHistogramBucketResult{true, {}}};
    case AggregationKind::Filter:
      return {AggregationKind::Filter, IntermediateFilterBucketResult{}};
    case AggregationKind::Composite:
      return {AggregationKind::Composite, IntermediateCompositeBucketResult{}};
    default:
      // Reached for metric kinds. IntermediateAggregationResult::empty_from_req keeps them away by
      // testing is_bucket_kind first.
      pw::internal_fault("no intermediate bucket result for {}",
                         aggregation_kind_name(req.agg.kind));
  }
}

Result<void> IntermediateBucketResult::merge_fruits(IntermediateBucketResult other) {
  // The index test guarantees that std::get<T> below finds the same alternative on the right as
  // the visitor holds on the left.
  if (kind != other.kind || payload.index() != other.payload.index())
    pw::internal_fault("incompatible fruit types in tree or missing merge_fruits handler");
  return std::visit(
      [&](auto& left) -> Result<void> {
        using T = std::decay_t<decltype(left)>;
        return left.merge_fruits(std::move(std::get<T>(other.payload)));
      },
      payload);
}

Result<BucketResult> IntermediateBucketResult::into_final_bucket_result(
    const Aggregation& req, AggregationLimitsGuard& limits) && {
  // The payload type selects the conversion, and each branch then checks the request kind against
  // it, so a result paired with the wrong request stops before any conversion starts. The payload
  // is moved from and cannot be used afterwards.
  return std::visit(
      [&](auto& p) -> Result<BucketResult> {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, IntermediateTermBucketResult>) {
          if (req.agg.kind != AggregationKind::Terms)
            pw::internal_fault("unexpected aggregation, expected term aggregation");
          auto terms = into_final_terms_result(std::move(p), req, limits);
          if (!terms) return std::unexpected(std::move(terms.error()));
          return BucketResult{AggregationKind::Terms, std::move(*terms)};
        } else if constexpr (std::is_same_v<T, IntermediateRangeBucketResult>) {
          if (req.agg.kind != AggregationKind::Range)
            pw::internal_fault("unexpected aggregation, expected range aggregation");
          auto range = into_final_range_result(std::move(p), req, limits);
          if (!range) return std::unexpected(std::move(range.error()));
          return BucketResult{AggregationKind::Range, std::move(*range)};
        } else if constexpr (std::is_same_v<T, IntermediateHistogramBucketResult>) {
          if (req.agg.kind != AggregationKind::Histogram &&
              req.agg.kind != AggregationKind::DateHistogram)
            pw::internal_fault("unexpected aggregation, expected histogram aggregation");
          auto histogram = into_final_histogram_result(std::move(p), req, limits);
          if (!histogram) return std::unexpected(std::move(histogram.error()));
          // The kind is taken from the request, which still tells the two histogram kinds apart;
          // the partial result may say Histogram for both.
          return BucketResult{req.agg.kind, std::move(*histogram)};
        } else if constexpr (std::is_same_v<T, IntermediateCompositeBucketResult>) {
          if (req.agg.kind != AggregationKind::Composite)
            pw::internal_fault("unexpected aggregation, expected composite aggregation");
          auto composite = into_final_composite_result(std::move(p), req, limits);
          if (!composite) return std::unexpected(std::move(composite.error()));
          return BucketResult{AggregationKind::Composite, std::move(*composite)};
        } else {
          // The filter is what remains after the branches above. A new payload alternative needs a
          // branch of its own, or it would land here.
          if (req.agg.kind != AggregationKind::Filter)
            pw::internal_fault("unexpected aggregation, expected filter aggregation");
          auto filter = into_final_filter_result(std::move(p), req, limits);
          if (!filter) return std::unexpected(std::move(filter.error()));
          return BucketResult{AggregationKind::Filter, std::move(*filter)};
        }
      },
      payload);
}

IntermediateAggregationResult IntermediateAggregationResult::empty_from_req(
    const Aggregation& req) {
  // is_bucket_kind and the switch in IntermediateBucketResult::empty_from_req have to agree on
  // which kinds are buckets, or a kind would reach the fault there.
  if (is_bucket_kind(req.agg.kind)) return IntermediateBucketResult::empty_from_req(req);
  return IntermediateMetricResult::empty_from_req(req.agg);
}

Result<void> IntermediateAggregationResult::merge_fruits(IntermediateAggregationResult other) {
  // A metric and a bucket result under one name cannot be combined. Past this test other holds the
  // same alternative as value, so the std::get calls below cannot throw.
  if (value.index() != other.value.index())
    pw::internal_fault("aggregation result type mismatch (mixed metric and buckets)");
  if (auto* bucket = std::get_if<IntermediateBucketResult>(&value))
    return bucket->merge_fruits(std::move(std::get<IntermediateBucketResult>(other.value)));
  return std::get<IntermediateMetricResult>(value).merge_fruits(
      std::move(std::get<IntermediateMetricResult>(other.value)));
}

}  // namespace tessivo::aggregation
