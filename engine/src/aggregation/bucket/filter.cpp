/*
 * Runs a filter aggregation: a query string decides which documents count, and each parent bucket
 * gets one bucket for its matches. build_filter_collector evaluates the query once per segment
 * into a bitset, which the collector then tests for each incoming document. prepare_max_bucket has
 * to cover a parent bucket before collect sees documents for it, and flush has to run before
 * results are taken so that cached documents reach the sub-aggregations. Segment results are then
 * merged and finally turned into the output bucket.
 */
#include "tessivo/aggregation/bucket/filter.h"

#include <fmt/format.h>

#include "aggregation/bucket/block_values.h"
#include "aggregation/bucket/bucket_collectors.h"
#include "base/internal_fault.h"
#include "tessivo/aggregation/results.h"
#include "tessivo/aggregation/sub_agg_cache.h"
#include "tessivo/query/doc_set.h"
#include "tessivo/query/simple_queries.h"
#include "tessivo/queryparser/query_parser.h"

namespace tessivo::aggregation {

namespace json = pw::json;
using bucket_detail::charge;

std::expected<FilterAggregation, JsonError> filter_aggregation_from_json(const JsonValue& v) {
  if (v.kind == JsonValue::Kind::String) return FilterAggregation{v.string};
  // Anything else names a custom query builder; the registry is empty, so
  // every form fails with the registry's reason.
  std::string reason;
  // The inner reason is embedded in one message, and the position reported is that of the whole
  // filter value.
  if (v.kind != JsonValue::Kind::Object) {
    reason = json::invalid_type(v, "dyn QueryBuilder").message;
  } else {
    const json::Member* tag = nullptr;
    // With several "type" members the last one is used.
    for (const json::Member& m : v.members)
      if (m.key == "type") tag = &m;
    if (tag == nullptr) {
      reason = json::missing_field("type", v).message;
    } else {
      reason = json::unknown_variant(tag->value, {}).message;
    }
  }
  return std::unexpected(JsonError{
      json::Category::Data, "Failed to deserialize QueryBuilder: " + reason, v.line, v.column});
}

Result<std::unique_ptr<Query>> parse_filter_query(const FilterAggregation& filter,
                                                  const Schema& schema,
                                                  const TokenizerManager& tokenizers) {
  QueryParser parser(schema, {}, tokenizers);
  auto query = parser.parse_query(filter.query);
  // A query syntax error is the caller's mistake, so it is passed on as an invalid argument with
  // the parser's own text.
  if (!query) return std::unexpected(TessivoError::invalid_argument(query.error().to_string()));
  return std::move(*query);
}

// Evaluates the whole query up front, one bit per document, so that collect can test documents in
// the order they arrive without moving a scorer.
Result<DocumentQueryEvaluator> DocumentQueryEvaluator::new_for(const FilterAggregation& filter,
                                                               const SegmentReader& reader,
                                                               const TokenizerManager& tokenizers) {
  auto query = parse_filter_query(filter, reader.schema(), tokenizers);
  if (!query) return std::unexpected(std::move(query.error()));
  DocumentQueryEvaluator out;
  const uint32_t max_doc = reader.max_doc();
  // Rounded up to whole words: 65 documents need two. Widening to size_t first keeps the addition
  // from wrapping.
  out.words_.assign((size_t{max_doc} + 63) / 64, 0);
  // A query that matches everything needs no scorer. Setting only the bits below max_doc leaves
  // the spare bits of the last word clear.
  if (dynamic_cast<const AllQuery*>(query->get()) != nullptr) {
    for (uint32_t d = 0; d < max_doc; ++d) out.words_[d >> 6] |= uint64_t{1} << (d & 63);
    out.num_matches_ = max_doc;
    return out;
  }
  // Only membership matters, so scoring is turned off.
  auto weight = (*query)->weight(EnableScoring::disabled_from_schema(reader.schema()));
  if (!weight) return std::unexpected(std::move(weight.error()));
  auto scorer = (*weight)->scorer(reader, 1.0f);
  if (!scorer) return std::unexpected(std::move(scorer.error()));
  // The scorer already stands on its first match, so doc() is read before the first advance().
  for (uint32_t d = (*scorer)->doc(); d != kTerminated; d = (*scorer)->advance()) {
    if (d >= max_doc) pw::internal_fault("filter query matched document {} past max_doc", d);
    // Document 70 sets bit 6 of word 1. The check above keeps the word index inside words_.
    out.words_[d >> 6] |= uint64_t{1} << (d & 63);
    ++out.num_matches_;
  }
  return out;
}

std::string DocumentQueryEvaluator::debug_string() const {
  return fmt::format("DocumentQueryEvaluator {{ num_matches: {} }}", num_matches_);
}

namespace {

// The entry's index in buckets_ is the parent bucket; bucket_id is the separate id under which the
// sub-aggregations know this bucket.
struct DocCount {
  uint64_t doc_count = 0;
  uint32_t bucket_id = 0;
};

// One filter node of one segment: a bucket per parent bucket.
template <typename Cache>
class SegmentFilterCollector final : public SegmentAggregationCollector {
 public:
  SegmentFilterCollector(std::string name, DocumentQueryEvaluator evaluator,
                         std::unique_ptr<SegmentAggregationCollector> sub)
      : name_(std::move(name)), evaluator_(std::move(evaluator)) {
    // Without sub-aggregations sub_agg_ stays empty, and the other methods test it before use.
    if (sub) sub_agg_.emplace(std::move(sub));
  }

  std::string debug_string() const override {
    std::string buckets;
    for (const DocCount& b : buckets_)
      buckets += fmt::format("{}DocCount {{ doc_count: {}, bucket_id: {} }}",
                             buckets.empty() ? "" : ", ", b.doc_count, b.bucket_id);
    return fmt::format(
        "SegmentFilterCollector {{ buckets: [{}], has_sub_aggs: {}, accessor_idx: 0 }}", buckets,
        sub_agg_.has_value());
  }

  Result<void> add_intermediate_aggregation_result(const AggregationsSegmentCtx& ctx,
                                                   IntermediateAggregationResults& results,
                                                   uint32_t parent_bucket_id) override {
    IntermediateFilterBucketResult out;
    // A parent bucket that was not prepared still yields a result with count 0. A fresh id is used
    // for it, so the sub-aggregations report an empty subtree instead of that of another bucket.
    const bool known = parent_bucket_id < buckets_.size();
    if (sub_agg_) {
      const uint32_t id =
          known ? buckets_[parent_bucket_id].bucket_id : bucket_id_provider_.next_bucket_id();
      auto done = sub_agg_->sub_agg_collector().add_intermediate_aggregation_result(
          ctx, out.sub_results, id);
      if (!done) return done;
    }
    out.doc_count = known ? buckets_[parent_bucket_id].doc_count : 0;
    return results.push(name_, IntermediateBucketResult{AggregationKind::Filter, std::move(out)});
  }

  Result<void> collect(uint32_t parent_bucket_id, std::span<const uint32_t> docs,
                       AggregationsSegmentCtx& ctx) override {
    if (docs.empty()) return {};
    if (parent_bucket_id >= buckets_.size())
      pw::internal_fault("filter collector: parent bucket {} was not prepared", parent_bucket_id);
    DocCount& bucket = buckets_[parent_bucket_id];
    uint64_t matched = 0;
    for (uint32_t d : docs) {
      if (!evaluator_.contains(d)) continue;
      ++matched;
      // Only matching documents go down, filed under this bucket's own id and not the parent's.
      if (sub_agg_) sub_agg_->push(bucket.bucket_id, d);
    }
    bucket.doc_count += matched;
    // The cache is checked once per block, after the loop, and not for every document.
    if (sub_agg_) return sub_agg_->check_flush_local(ctx);
    return {};
  }

  Result<void> prepare_max_bucket(uint32_t max_bucket, AggregationsSegmentCtx&) override {
    // Grows only, so earlier counts and ids survive repeated calls. A max_bucket of 2 gives three
    // entries, since ids start at 0.
    while (buckets_.size() <= max_bucket)
      buckets_.push_back(DocCount{0, bucket_id_provider_.next_bucket_id()});
    return {};
  }

  Result<void> flush(AggregationsSegmentCtx& ctx) override {
    if (sub_agg_) return sub_agg_->flush(ctx);
    return {};
  }

 private:
  std::string name_;
  DocumentQueryEvaluator evaluator_;
  std::vector<DocCount> buckets_;
  std::optional<CachedSubAggs<Cache>> sub_agg_;
  BucketIdProvider bucket_id_provider_;
};

}  // namespace

Result<std::unique_ptr<SegmentAggregationCollector>> build_filter_collector(
    const std::string& name, const Aggregation& node, const SegmentReader& reader,
    AggregationsSegmentCtx& ctx, bool is_top_level) {
  auto req = bucket_detail::reread(node.agg, filter_aggregation_from_json);
  if (!req) return std::unexpected(std::move(req.error()));
  auto evaluator = DocumentQueryEvaluator::new_for(*req, reader, ctx.tokenizers);
  if (!evaluator) return std::unexpected(std::move(evaluator.error()));
  // Accounts for the evaluator's bitset with the same rounding as new_for: 1000 documents take 16
  // words, or 128 bytes.
  if (auto charged = charge(ctx.limits, (size_t{reader.max_doc()} + 63) / 64 * 8); !charged)
    return std::unexpected(std::move(charged.error()));
  auto sub = build_sub_collectors(node, reader, ctx);
  if (!sub) return std::unexpected(std::move(sub.error()));
  // A nested filter has as many buckets as the aggregation above it gives it parents, hence the
  // cache for high cardinality. The collector is otherwise the same.
  if (is_top_level)
    return std::make_unique<SegmentFilterCollector<LowCardSubAggCache>>(name, std::move(*evaluator),
                                                                        std::move(*sub));
  return std::make_unique<SegmentFilterCollector<HighCardSubAggCache>>(name, std::move(*evaluator),
                                                                       std::move(*sub));
}

Result<void> IntermediateFilterBucketResult::merge_fruits(IntermediateFilterBucketResult other) {
  // The count is added before the subtrees merge, so after a failure this result is half merged
  // and must be dropped.
  doc_count += other.doc_count;
  return sub_results.merge_fruits(std::move(other.sub_results));
}

Result<FilterBucketResult> into_final_filter_result(IntermediateFilterBucketResult filter,
                                                    const Aggregation& req,
                                                    AggregationLimitsGuard& limits) {
  // The filter's subtree stays within the bucket limit on its own.
  auto sub = std::move(filter.sub_results)
                 .into_final_result(req.sub_aggregation, AggregationLimitsGuard(limits));
  if (!sub) return std::unexpected(std::move(sub.error()));
  // Only sub_results was moved from above, so doc_count is still valid to read.
  return FilterBucketResult{filter.doc_count, std::move(*sub)};
}

}  // namespace tessivo::aggregation
