// The result trees of an aggregation run: what each segment hands over
// (`IntermediateAggregationResults`, merged by name across segments) and what
// the caller receives (`AggregationResults`), with the conversion from one to
// the other under the run's bucket limit. A result is a metric or a bucket
// result; each bucket kind adds its intermediate and final records to the
// two bucket variants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tessivo/aggregation/composite_key.h"
#include "tessivo/aggregation/intermediate_key.h"
#include "tessivo/aggregation/limits.h"
#include "tessivo/aggregation/metric_result.h"
#include "tessivo/aggregation/request.h"
#include "tessivo/columnar/column_type.h"

namespace tessivo::aggregation {

struct AggregationResult;
struct IntermediateAggregationResult;

// What the caller receives: every name of the request level with its result.
struct AggregationResults {
  std::unordered_map<std::string, AggregationResult> results;

  // Buckets of the tree: every bucket of a bucket result with the buckets
  // of its sub-results (metric results count 0).
  uint64_t get_bucket_count() const;
  // The value named by `property` of the metric under `name`; a missing
  // name fails with InternalError "Can't find aggregation \"name\" in
  // sub-aggregations", a bucket result with InternalError "Tried to
  // retrieve value from bucket aggregation. ...".
  Result<std::optional<double>> get_value_from_aggregation(std::string_view name,
                                                           std::string_view property) const;
};

// One term (or histogram) bucket of the final results.
struct BucketEntry {
  std::optional<std::string> key_text;  // "true"/"false" for bool term keys
  Key key;
  uint64_t doc_count = 0;
  AggregationResults sub_results;
};

struct TermsBucketResult {
  std::vector<BucketEntry> buckets;  // in the requested order
  uint64_t other_doc_count = 0;
  std::optional<uint64_t> doc_count_error;
};

// The range, histogram (and date histogram) and filter results.
// A list in order, or, for keyed requests, a map by each key's text.
template <typename Entry>
using KeyedBuckets = std::variant<std::vector<Entry>, std::unordered_map<std::string, Entry>>;

struct RangeBucketEntry {
  Key key;
  uint64_t doc_count = 0;
  AggregationResults sub_results;
  std::optional<double> from;
  std::optional<double> to;
  std::optional<std::string> from_as_string;  // RFC 3339, date columns only
  std::optional<std::string> to_as_string;
};

struct RangeBucketResult {
  KeyedBuckets<RangeBucketEntry> buckets;  // ascending by lower edge
};

struct HistogramBucketResult {
  KeyedBuckets<BucketEntry> buckets;  // ascending by key
};

struct FilterBucketResult {
  uint64_t doc_count = 0;
  AggregationResults sub_results;
};

struct CompositeBucketEntry {
  std::unordered_map<std::string, CompositeKey> key;  // by source name
  uint64_t doc_count = 0;
  AggregationResults sub_results;
};

struct CompositeBucketResult {
  // The last bucket's values by source name when the page is full (send it
  // back as "after" for the next page); empty on a shorter page.
  std::unordered_map<std::string, AfterKey> after_key;
  std::vector<CompositeBucketEntry> buckets;  // in the sources' order
};

// A bucket aggregation's final result, by kind.
struct BucketResult {
  AggregationKind kind = AggregationKind::Terms;
  std::variant<TermsBucketResult, RangeBucketResult, HistogramBucketResult, FilterBucketResult,
               CompositeBucketResult>
      payload;

  uint64_t get_bucket_count() const;
};

struct AggregationResult {
  std::variant<BucketResult, MetricResult> value;

  AggregationResult(BucketResult b) : value(std::move(b)) {}
  AggregationResult(MetricResult m) : value(std::move(m)) {}
  // The metric or bucket result; a broken invariant for the other kind.
  const MetricResult& metric() const;
  const BucketResult& bucket() const;
  uint64_t get_bucket_count() const;
};

// One segment's (or several merged segments') results, by aggregation name.
class IntermediateAggregationResults {
 public:
  IntermediateAggregationResults();
  IntermediateAggregationResults(IntermediateAggregationResults&&) noexcept;
  IntermediateAggregationResults(const IntermediateAggregationResults&);
  IntermediateAggregationResults& operator=(IntermediateAggregationResults&&) noexcept;
  IntermediateAggregationResults& operator=(const IntermediateAggregationResults&);
  ~IntermediateAggregationResults();

  // The empty result of every node of the level.
  static IntermediateAggregationResults empty_from_req(const Aggregations& req);

  // Inserts under the name; a result already there absorbs the new one.
  Result<void> push(std::string name, IntermediateAggregationResult result);
  // The metric result under the name (null when absent or a bucket result).
  const IntermediateMetricResult* get(std::string_view name) const;
  const IntermediateAggregationResult* get_result(std::string_view name) const;
  size_t size() const;
  // Each name of `other` merges into the entry of that name here, or moves in.
  Result<void> merge_fruits(IntermediateAggregationResults other);

  // The final results of the request level: names without a result get the
  // final form of their empty result. Fails with BucketLimitExceeded when
  // the final tree holds more buckets than the guard allows.
  Result<AggregationResults> into_final_result(const Aggregations& req,
                                               AggregationLimitsGuard limits) &&;
  // The same without the bucket-limit check, for a bucket's sub-results.
  Result<AggregationResults> into_final_result_internal(const Aggregations& req,
                                                        AggregationLimitsGuard& limits) &&;

 private:
  std::unordered_map<std::string, IntermediateAggregationResult> results_;
};

struct IntermediateTermBucketEntry {
  uint64_t doc_count = 0;
  IntermediateAggregationResults sub_results;

  Result<void> merge_fruits(IntermediateTermBucketEntry other);
};

struct IntermediateTermBucketResult {
  std::unordered_map<IntermediateKey, IntermediateTermBucketEntry, IntermediateKeyHash> entries;
  uint64_t other_doc_count = 0;  // documents of buckets cut off per segment
  uint64_t doc_count_error = 0;  // bound of the count error of those cuts

  // Entries merge by key; both figures add up.
  Result<void> merge_fruits(IntermediateTermBucketResult other);
};

struct IntermediateRangeBucketEntry {
  IntermediateKey key;
  uint64_t doc_count = 0;
  IntermediateAggregationResults sub_results;
  std::optional<double> from;  // absent: open start
  std::optional<double> to;    // absent: open end

  // Counts add and sub-results merge; key and edges stay this entry's.
  Result<void> merge_fruits(IntermediateRangeBucketEntry other);
};

struct IntermediateRangeBucketResult {
  // By the interval's key text, whatever custom key the bucket carries.
  std::unordered_map<std::string, IntermediateRangeBucketEntry> buckets;
  std::optional<columnar::ColumnType> column_type;  // absent in an empty result

  // A bucket of `other` merges into the bucket of its key text here, or
  // moves in; the column type stays this one's.
  Result<void> merge_fruits(IntermediateRangeBucketResult other);
};

struct IntermediateHistogramBucketEntry {
  double key = 0;  // lower edge; nanoseconds for date buckets
  uint64_t doc_count = 0;
  IntermediateAggregationResults sub_results;
};

struct IntermediateHistogramBucketResult {
  bool is_date = false;
  std::vector<IntermediateHistogramBucketEntry> buckets;  // ascending by key

  // The two ascending lists joined; equal keys (a NaN compares equal) give
  // one bucket.
  Result<void> merge_fruits(IntermediateHistogramBucketResult other);
};

struct IntermediateFilterBucketResult {
  uint64_t doc_count = 0;
  IntermediateAggregationResults sub_results;

  Result<void> merge_fruits(IntermediateFilterBucketResult other);
};

struct IntermediateCompositeBucketResult {
  std::vector<CompositeSourceOrder> source_orders;  // one per source
  std::unordered_map<CompositeKeyList, IntermediateTermBucketEntry, CompositeKeyListHash> entries;
  uint32_t target_size = 0;  // the request's page size

  // Entries merge by key list; a merged map of more than twice the target
  // size is cut back to the target size's first keys in the sources'
  // order. An empty result (no source orders) takes the other's orders and
  // size.
  Result<void> merge_fruits(IntermediateCompositeBucketResult other);
};

// A bucket aggregation's mergeable result, by kind.
struct IntermediateBucketResult {
  AggregationKind kind = AggregationKind::Terms;
  std::variant<IntermediateTermBucketResult, IntermediateRangeBucketResult,
               IntermediateHistogramBucketResult, IntermediateFilterBucketResult,
               IntermediateCompositeBucketResult>
      payload;

  // The empty result of a bucket request node.
  static IntermediateBucketResult empty_from_req(const Aggregation& req);
  // Requires the same kind (a broken invariant otherwise).
  Result<void> merge_fruits(IntermediateBucketResult other);
  Result<BucketResult> into_final_bucket_result(const Aggregation& req,
                                                AggregationLimitsGuard& limits) &&;
};

struct IntermediateAggregationResult {
  std::variant<IntermediateBucketResult, IntermediateMetricResult> value;

  IntermediateAggregationResult(IntermediateBucketResult b) : value(std::move(b)) {}
  IntermediateAggregationResult(IntermediateMetricResult m) : value(std::move(m)) {}
  // The empty result of any request node.
  static IntermediateAggregationResult empty_from_req(const Aggregation& req);
  Result<void> merge_fruits(IntermediateAggregationResult other);
};

// Final terms buckets from the merged entries: min_doc_count applied,
// ordered as the request says (keys by compare_keys, counts unstably,
// sub-aggregation values by IEEE total order with absent values lowest),
// cut at size; defined with the terms collector.
Result<TermsBucketResult> into_final_terms_result(IntermediateTermBucketResult terms,
                                                  const Aggregation& req,
                                                  AggregationLimitsGuard& limits);

}  // namespace tessivo::aggregation
