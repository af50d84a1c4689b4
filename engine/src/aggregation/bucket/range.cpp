/*
 * Counts documents into numeric or date ranges, from parsing the request to the final sorted
 * buckets. Bounds are turned into the column's u64 codes, and extend_validate_ranges fills the
 * gaps so that each list covers the whole code space without holes. A segment collector keeps one
 * such list per parent bucket: prepare_max_bucket has to create it before collect looks values up
 * in it, and flush passes on documents still cached for sub-aggregations. Segment results are
 * keyed by range text, merged by that text, and turned into the response by
 * into_final_range_result.
 */
#include "tessivo/aggregation/bucket/range.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "aggregation/bucket/block_values.h"
#include "aggregation/bucket/bucket_collectors.h"
#include "tessivo/aggregation/results.h"
#include "tessivo/aggregation/sub_agg_cache.h"
#include "tessivo/columnar/monotonic_mapping.h"

namespace tessivo::aggregation {

namespace json = pw::json;
using bucket_detail::charge;
using columnar::U64Code;

namespace {

// Marks a range without an upper bound. Ends are otherwise exclusive, but a bucket ending here
// also takes the code equal to this maximum, because collect compares starts only.
constexpr uint64_t kOpenEnd = std::numeric_limits<uint64_t>::max();

// Treats an explicit null like an absent field.
bool given(const JsonValue* v) { return v != nullptr && v->kind != JsonValue::Kind::Null; }

std::expected<RangeAggregationRange, JsonError> range_from_json(const JsonValue& v) {
  static constexpr json::FieldSpec kSpecs[] = {{"key", false}, {"from", false}, {"to", false}};
  auto f = json::read_record(v, "struct RangeAggregationRange", kSpecs,
                             "struct RangeAggregationRange with 3 elements");
  if (!f) return std::unexpected(std::move(f.error()));
  RangeAggregationRange out;
  if (given((*f)[0])) {
    auto key = json::read_string(*(*f)[0]);
    if (!key) return std::unexpected(std::move(key.error()));
    out.key = std::move(*key);
  }
  // Indexes 1 and 2 are "from" and "to" by their position in kSpecs, so the order of the specs and
  // this loop have to change together.
  for (size_t i = 1; i <= 2; ++i) {
    if ((*f)[i] == nullptr) continue;
    auto bound = deserialize_option_f64(*(*f)[i]);
    if (!bound) return std::unexpected(std::move(bound.error()));
    (i == 1 ? out.from : out.to) = *bound;
  }
  return out;
}

}  // namespace

// Parses the request; also run again on the stored request when a collector is built and when
// results are finalized. "field" and "ranges" are marked as required in kSpecs, which is why slots
// 0 and 1 are dereferenced without a null test while slot 2 is tested.
std::expected<RangeAggregation, JsonError> range_aggregation_from_json(const JsonValue& v) {
  static constexpr json::FieldSpec kSpecs[] = {{"field", true}, {"ranges", true}, {"keyed", false}};
  auto f = json::read_record(v, "struct RangeAggregation", kSpecs,
                             "struct RangeAggregation with 3 elements");
  if (!f) return std::unexpected(std::move(f.error()));
  RangeAggregation out;
  auto field = json::read_string(*(*f)[0]);
  if (!field) return std::unexpected(std::move(field.error()));
  out.field = std::move(*field);
  const JsonValue& ranges = *(*f)[1];
  if (ranges.kind != JsonValue::Kind::Array)
    return std::unexpected(json::invalid_type(ranges, "a sequence"));
  for (const JsonValue& item : ranges.items) {
    auto r = range_from_json(item);
    if (!r) return std::unexpected(std::move(r.error()));
    out.ranges.push_back(std::move(*r));
  }
  if ((*f)[2] != nullptr) {
    auto keyed = json::read_bool(*(*f)[2]);
    if (!keyed) return std::unexpected(std::move(keyed.error()));
    out.keyed = *keyed;
  }
  return out;
}

std::string InternalRangeAggregationRange::debug_string() const {
  return fmt::format("InternalRangeAggregationRange {{ key: {}, range: {}..{} }}",
                     key ? "Some(" + json::debug_quote(*key) + ")" : std::string("None"),
                     range.start, range.end);
}

// Maps a bound into the code space of the column, so that collect can compare it with stored codes
// directly and never decodes a value. Signed integers and dates share one mapping; unsigned and
// boolean columns use the number itself as the code. Other column types are refused, but only when
// a bound is actually given.
Result<uint64_t> bound_to_code(double bound, ColumnType type) {
  switch (type) {
    case ColumnType::I64:
    case ColumnType::DateTime:
      return U64Code<int64_t>::to_u64(saturating_cast<int64_t>(bound));
    case ColumnType::U64:
    case ColumnType::Bool:
      return saturating_cast<uint64_t>(bound);
    case ColumnType::F64:
      return U64Code<double>::to_u64(bound);
    default:
      return std::unexpected(TessivoError::invalid_argument("invalid field type"));
  }
}

// An absent "from" becomes code 0 and an absent "to" becomes kOpenEnd, so a range with neither
// spans everything and never calls bound_to_code.
Result<InternalRangeAggregationRange> to_u64_range(const RangeAggregationRange& range,
                                                   ColumnType type) {
  InternalRangeAggregationRange out{range.key, CodeRange{0, kOpenEnd}};
  if (range.from) {
    auto code = bound_to_code(*range.from, type);
    if (!code) return std::unexpected(std::move(code.error()));
    out.range.start = *code;
  }
  if (range.to) {
    auto code = bound_to_code(*range.to, type);
    if (!code) return std::unexpected(std::move(code.error()));
    out.range.end = *code;
  }
  return out;
}

// Returns ranges in ascending order that start at 0, touch each other and end at kOpenEnd. On an
// unsigned column, 30..40 and 10..20 become 0..10, 10..20, 20..30, 30..40 and 40..kOpenEnd. The
// added ranges have no key, so they are later named after their bounds. The bucket search in
// collect depends on this shape.
Result<std::vector<InternalRangeAggregationRange>> extend_validate_ranges(
    const std::vector<RangeAggregationRange>& ranges, ColumnType type) {
  std::vector<InternalRangeAggregationRange> sorted;
  sorted.reserve(ranges.size() + 2);
  for (const RangeAggregationRange& r : ranges) {
    auto converted = to_u64_range(r, type);
    if (!converted) return std::unexpected(std::move(converted.error()));
    // A reversed range would break the ascending starts the bucket search
    // relies on.
    if (converted->range.start > converted->range.end)
      return std::unexpected(
          TessivoError::invalid_argument("range from must not be greater than to"));
    sorted.push_back(std::move(*converted));
  }
  // With no ranges requested a single bucket covers everything; returning here also keeps the
  // front() and back() calls below valid.
  if (sorted.empty())
    return std::vector{InternalRangeAggregationRange{std::nullopt, {0, kOpenEnd}}};
  std::ranges::stable_sort(sorted, {}, [](const auto& r) { return r.range.start; });
  std::vector<InternalRangeAggregationRange> out;
  // Upper limit of the result: one filler before each requested range and one after the last.
  out.reserve(sorted.size() * 2 + 1);
  if (sorted.front().range.start != 0)
    out.push_back({std::nullopt, {0, sorted.front().range.start}});
  for (InternalRangeAggregationRange& next : sorted) {
    if (!out.empty()) {
      const InternalRangeAggregationRange& prev = out.back();
      // Touching ranges such as 10..20 and 20..30 pass because the end is exclusive; 10..20
      // followed by 15..30 fails, as does 10..20 given twice. The leading filler ends exactly
      // where the first range starts, so it cannot trigger this.
      if (next.range.start < prev.range.end)
        return std::unexpected(TessivoError::invalid_argument(
            fmt::format("Overlapping ranges not supported range {}, range+1 {}",
                        prev.debug_string(), next.debug_string())));
      // A hole between two ranges gets its own bucket, so values falling there are counted and not
      // credited to the range before.
      if (next.range.start > prev.range.end)
        out.push_back({std::nullopt, {prev.range.end, next.range.start}});
    }
    out.push_back(std::move(next));
  }
  if (out.back().range.end != kOpenEnd)
    out.push_back({std::nullopt, {out.back().range.end, kOpenEnd}});
  return out;
}

namespace {

// Renders one bound: dates through format_date, other columns as a decoded number.
Result<std::string> end_to_string(uint64_t code, ColumnType type) {
  if (type == ColumnType::DateTime) {
    auto text = format_date(U64Code<int64_t>::from_u64(code));
    if (!text) return std::unexpected(TessivoError(std::move(text.error())));
    return std::move(*text);
  }
  auto number = f64_from_fastfield_u64(code, type);
  if (!number) return std::unexpected(TessivoError(std::move(number.error())));
  return json::float_display(*number);
}

}  // namespace

// Builds the "low-high" text that serves both as the default bucket key and as the identity under
// which segments are merged. Open sides print as "*", so the full range reads "*-*"; a start is
// taken as open whenever its code is 0, even if the request spelled that bound out.
Result<std::string> range_to_string(CodeRange range, ColumnType type) {
  std::string out;
  if (range.start == 0) {
    out = "*";
  } else {
    auto low = end_to_string(range.start, type);
    if (!low) return low;
    out = std::move(*low);
  }
  out += "-";
  if (range.end == kOpenEnd) return out + "*";
  auto high = end_to_string(range.end, type);
  if (!high) return high;
  return out + *high;
}

namespace {

struct SegmentRangeBucketEntry {
  std::string key;
  uint64_t doc_count = 0;
  // Both bounds are decoded column values, not codes, and stay unset on a side that is open.
  std::optional<double> from;
  std::optional<double> to;
};

// One bucket while a segment is being collected: the code range used for lookup, the data to
// report, and the id under which sub-aggregations store their share.
struct SegmentRangeAndBucketEntry {
  CodeRange range;
  SegmentRangeBucketEntry bucket;
  uint32_t bucket_id = 0;
};

// One range node of one segment; the cache kind follows the number of
// buckets it may route to (few at the top level, many when nested).
template <typename Cache>
class SegmentRangeCollector final : public SegmentAggregationCollector {
 public:
  // A null sub means the node has no sub-aggregations; sub_agg_ then stays empty and the caching
  // steps are skipped.
  SegmentRangeCollector(BucketNodeData data, RangeAggregation req,
                        std::unique_ptr<SegmentAggregationCollector> sub,
                        AggregationLimitsGuard limits)
      : data_(std::move(data)), req_(std::move(req)), limits_(std::move(limits)) {
    if (sub) sub_agg_.emplace(std::move(sub));
  }

  std::string debug_string() const override {
    return fmt::format(
        "SegmentRangeCollector {{ parent_buckets_len: {}, column_type: {}, accessor_idx: {}, "
        "has_sub_agg: {} }}",
        parent_buckets_.size(), columnar::column_type_debug(data_.column_type), 0,
        sub_agg_.has_value());
  }

  // Moves one parent's buckets out into the intermediate results. ensure_parent runs first, so a
  // parent that received no documents still reports its ranges with zero counts.
  Result<void> add_intermediate_aggregation_result(const AggregationsSegmentCtx& ctx,
                                                   IntermediateAggregationResults& results,
                                                   uint32_t parent_bucket_id) override {
    if (auto ready = ensure_parent(parent_bucket_id); !ready) return ready;
    std::vector<SegmentRangeAndBucketEntry> entries;
    // The swap takes the list away from the collector, so each parent can be reported once; a
    // second call for the same id would find no buckets.
    std::swap(entries, parent_buckets_[parent_bucket_id]);
    IntermediateRangeBucketResult out;
    out.column_type = data_.column_type;
    for (SegmentRangeAndBucketEntry& e : entries) {
      IntermediateRangeBucketEntry entry{IntermediateKey{std::move(e.bucket.key)},
                                         e.bucket.doc_count,
                                         {},
                                         e.bucket.from,
                                         e.bucket.to};
      // Sub-aggregation results are fetched by bucket id, which keeps them apart from those of the
      // same range under another parent.
      if (sub_agg_) {
        auto done = sub_agg_->sub_agg_collector().add_intermediate_aggregation_result(
            ctx, entry.sub_results, e.bucket_id);
        if (!done) return done;
      }
      auto text = range_to_string(e.range, data_.column_type);
      if (!text) return std::unexpected(std::move(text.error()));
      // Filed under the text of the range and not under a key chosen in the request, so merging
      // matches buckets by their bounds.
      out.buckets.insert_or_assign(std::move(*text), std::move(entry));
    }
    return results.push(data_.name,
                        IntermediateBucketResult{AggregationKind::Range, std::move(out)});
  }

  Result<void> collect(uint32_t parent_bucket_id, std::span<const uint32_t> docs,
                       AggregationsSegmentCtx& ctx) override {
    // Lists are not created here: the caller must have passed this id, or a higher one, to
    // prepare_max_bucket, and a missing list counts as an internal fault, not a request error.
    if (parent_bucket_id >= parent_buckets_.size())
      pw::internal_fault("range collector: parent bucket {} was not prepared", parent_bucket_id);
    std::vector<SegmentRangeAndBucketEntry>& buckets = parent_buckets_[parent_bucket_id];
    bucket_detail::for_each_doc_value(
        docs, data_.accessor, ctx.block_accessor, [&](uint32_t doc, uint64_t code) {
          // The last bucket starting at or below the value; the list starts at
          // 0 and is contiguous, so it holds the value.
          auto it = std::ranges::upper_bound(buckets, code, {},
                                             [](const auto& b) { return b.range.start; });
          // With starts 0, 10, 20 and 30, code 25 makes upper_bound stop at 30 and the step back
          // lands on 20; code 20 lands there too, as starts are inclusive. The first start is 0,
          // so the iterator is never at the beginning. Where a zero-width range 10..10 is followed
          // by 10..20, the later one wins.
          SegmentRangeAndBucketEntry& bucket = *std::prev(it);
          ++bucket.bucket.doc_count;
          // Documents are handed to the cache with their bucket id and reach the sub-aggregations
          // in batches; the check after the loop lets the cache empty itself between blocks.
          if (sub_agg_) sub_agg_->push(bucket.bucket_id, doc);
        });
    if (sub_agg_) return sub_agg_->check_flush_local(ctx);
    return {};
  }

  // The argument is the highest id in use, not a count: 2 makes sure that lists 0, 1 and 2 exist.
  Result<void> prepare_max_bucket(uint32_t max_bucket, AggregationsSegmentCtx&) override {
    return ensure_parent(max_bucket);
  }

  Result<void> flush(AggregationsSegmentCtx& ctx) override {
    if (sub_agg_) return sub_agg_->flush(ctx);
    return {};
  }

 private:
  // Every parent bucket gets its own completed list with its own ids.
  Result<void> ensure_parent(uint32_t parent_bucket_id) {
    // Does nothing for a parent that is already prepared, so repeated calls are cheap and keep
    // existing counts. Bound conversion and overlap errors therefore first surface here, not when
    // the collector is built.
    while (parent_buckets_.size() <= parent_bucket_id) {
      auto ranges = extend_validate_ranges(req_.ranges, data_.column_type);
      if (!ranges) return std::unexpected(std::move(ranges.error()));
      std::vector<SegmentRangeAndBucketEntry> list;
      list.reserve(ranges->size());
      for (InternalRangeAggregationRange& r : *ranges) {
        // Ids come from one provider shared by all parents, since the sub-aggregations see only
        // this id and not the parent it belongs to.
        SegmentRangeAndBucketEntry e{r.range, {}, bucket_id_provider_.next_bucket_id()};
        if (r.key) {
          e.bucket.key = std::move(*r.key);
        } else {
          auto text = range_to_string(r.range, data_.column_type);
          if (!text) return std::unexpected(std::move(text.error()));
          e.bucket.key = std::move(*text);
        }
        // Code 0 and kOpenEnd stand for open sides, so the matching bound is left unset and the
        // result shows no number for it.
        if (r.range.start != 0) {
          auto from = f64_from_fastfield_u64(r.range.start, data_.column_type);
          if (!from) return std::unexpected(TessivoError(std::move(from.error())));
          e.bucket.from = *from;
        }
        if (r.range.end != kOpenEnd) {
          auto to = f64_from_fastfield_u64(r.range.end, data_.column_type);
          if (!to) return std::unexpected(TessivoError(std::move(to.error())));
          e.bucket.to = *to;
        }
        list.push_back(std::move(e));
      }
      // The memory is charged before the list is stored: when the limit is hit the list is
      // dropped, and parents prepared earlier remain.
      if (auto charged = charge(limits_, list.size() * sizeof(SegmentRangeAndBucketEntry));
          !charged)
        return charged;
      parent_buckets_.push_back(std::move(list));
    }
    return {};
  }

  BucketNodeData data_;
  RangeAggregation req_;
  AggregationLimitsGuard limits_;
  // Indexed by parent bucket id; each inner list has the shape that extend_validate_ranges
  // guarantees.
  std::vector<std::vector<SegmentRangeAndBucketEntry>> parent_buckets_;
  std::optional<CachedSubAggs<Cache>> sub_agg_;
  BucketIdProvider bucket_id_provider_;
};

}  // namespace

// Creates the collector for one segment. The request is parsed again from the node, the column is
// resolved, the children are built, and the memory charge comes before the allocation so that an
// exceeded limit stops it.
Result<std::unique_ptr<SegmentAggregationCollector>> build_range_collector(
    const std::string& name, const Aggregation& node, const SegmentReader& reader,
    AggregationsSegmentCtx& ctx, bool is_top_level) {
  auto req = bucket_detail::reread(node.agg, range_aggregation_from_json);
  if (!req) return std::unexpected(std::move(req.error()));
  // Any column: a bound on a column without numbers fails when the first
  // parent bucket is prepared.
  auto data = bucket_node_data(name, req->field, std::nullopt, reader);
  if (!data) return std::unexpected(std::move(data.error()));
  auto sub = build_sub_collectors(node, reader, ctx);
  if (!sub) return std::unexpected(std::move(sub.error()));
  if (auto charged = charge(ctx.limits, sizeof(SegmentRangeCollector<HighCardSubAggCache>));
      !charged)
    return std::unexpected(std::move(charged.error()));
  // Counts the ranges as requested, before fillers: 64 of them can grow to 129 buckets (2 * 64 +
  // 1). Nested nodes always take the other cache, since their list is repeated for each parent
  // bucket.
  const bool few = is_top_level && req->ranges.size() <= 64;
  if (few)
    return std::make_unique<SegmentRangeCollector<LowCardSubAggCache>>(
        std::move(*data), std::move(*req), std::move(*sub), ctx.limits);
  return std::make_unique<SegmentRangeCollector<HighCardSubAggCache>>(
      std::move(*data), std::move(*req), std::move(*sub), ctx.limits);
}

// Adds counts and merges children; key and bounds stay as they are on this side, because entries
// are paired by identical range text.
Result<void> IntermediateRangeBucketEntry::merge_fruits(IntermediateRangeBucketEntry other) {
  doc_count += other.doc_count;
  return sub_results.merge_fruits(std::move(other.sub_results));
}

// Matched entries are erased from other, so the second loop moves over just the ranges this side
// lacks. An error stops the merge midway, leaving earlier entries already combined.
Result<void> IntermediateRangeBucketResult::merge_fruits(IntermediateRangeBucketResult other) {
  for (auto& [text, left] : buckets) {
    auto right = other.buckets.find(text);
    if (right == other.buckets.end()) continue;
    if (auto done = left.merge_fruits(std::move(right->second)); !done) return done;
    other.buckets.erase(right);
  }
  for (auto& [text, right] : other.buckets) buckets.try_emplace(text, std::move(right));
  return {};
}

// Turns merged buckets into the response. The request is parsed again here because the
// intermediate result does not carry the keyed flag.
Result<RangeBucketResult> into_final_range_result(IntermediateRangeBucketResult range,
                                                  const Aggregation& req,
                                                  AggregationLimitsGuard& limits) {
  auto request = bucket_detail::reread(req.agg, range_aggregation_from_json);
  if (!request) return std::unexpected(std::move(request.error()));
  std::vector<RangeBucketEntry> list;
  list.reserve(range.buckets.size());
  const bool is_date = range.column_type == ColumnType::DateTime;
  for (auto& [text, b] : range.buckets) {
    RangeBucketEntry entry{b.key.into_key(), b.doc_count, {}, b.from, b.to, {}, {}};
    auto sub = std::move(b.sub_results).into_final_result_internal(req.sub_aggregation, limits);
    if (!sub) return std::unexpected(std::move(sub.error()));
    entry.sub_results = std::move(*sub);
    if (is_date) {
      // Handles both bounds of a date bucket with the same code by pairing each number with its
      // text field; an open side has no number and gets no text.
      for (auto [edge, text_out] : {std::pair{&entry.to, &entry.to_as_string},
                                    std::pair{&entry.from, &entry.from_as_string}}) {
        if (!*edge) continue;
        auto date = format_date(saturating_cast<int64_t>(**edge));
        if (!date) return std::unexpected(TessivoError(std::move(date.error())));
        *text_out = std::move(*date);
      }
    }
    list.push_back(std::move(entry));
  }
  // A bucket without "from" sorts first by standing in as the lowest finite double. strong_order
  // yields a total order over doubles, which the sort requires, and stability keeps buckets with
  // equal starts in the order the map delivered them.
  std::ranges::stable_sort(list, [](const RangeBucketEntry& a, const RangeBucketEntry& b) {
    constexpr double lowest = std::numeric_limits<double>::lowest();
    return std::strong_order(a.from.value_or(lowest), b.from.value_or(lowest)) < 0;
  });
  return RangeBucketResult{bucket_detail::listed_or_keyed(std::move(list), request->keyed)};
}

}  // namespace tessivo::aggregation
